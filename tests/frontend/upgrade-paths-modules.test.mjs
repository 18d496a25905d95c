// The Upgrade Paths input and setup modules against the game-data library and a generated
// tool export: provenance, overrides, shard costs and limits, preset reading and wearing.
import test from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { createRequire } from "node:module";
import { FRONTEND_DIR } from "./support/page.mjs";
import { makeExport } from "./support/tool-export.mjs";

const require = createRequire(import.meta.url);
const lib = require(path.join(FRONTEND_DIR, "vendor/game-data.js"));
const Inputs = require(path.join(FRONTEND_DIR, "upgrade-paths-inputs.js"));
const Setup = require(path.join(FRONTEND_DIR, "upgrade-paths-setup.js"));

function rootOf(extra, options = {}) {
  return lib.decodeInflatedSave(new TextEncoder().encode(JSON.stringify(makeExport(Object.assign({ extra }, options)))));
}

test("shard cost rounds each level half up after the discount, and a level past the table costs without limit", () => {
  const base = lib.MODULE_SHARD_COSTS;
  const cases = [
    // from, to, discount, expected
    [1, 2, 10, 5], // base 5 at 10% off is 4.5, which rounds to 5
    [1, 2, 0, base[0]],
    [1, 3, 50, Math.floor((base[0] * 50 * 2 + 100) / 200) + Math.floor((base[1] * 50 * 2 + 100) / 200)],
    [5, 5, 0, 0],
    [1, 2, 150, 0], // clamped to 100% off
    [1, base.length + 2, 0, Infinity],
  ];
  for (const [from, to, discount, want] of cases) assert.equal(Inputs.moduleShardCost(lib, from, to, discount), want, `${from}→${to} at ${discount}%`);
});

test("module limits: the shard maximum stops where the pool runs out, an unknown rarity holds the level, the user's maximum is clamped", () => {
  const root = rootOf({ ModuleGeneratorShards_v2: 100 });
  const gen = Inputs.moduleLimits(lib, root, {}).find((m) => m.category === "Generator");
  assert.equal(gen.id, "time.primaryModuleGenerator");
  assert.ok(Inputs.moduleShardCost(lib, gen.level, gen.shardMax, 0) <= 100);
  assert.ok(gen.shardMax === gen.rarityCap || Inputs.moduleShardCost(lib, gen.level, gen.shardMax + 1, 0) > 100);
  assert.equal(gen.max, gen.shardMax);
  const custom = Inputs.moduleLimits(lib, root, { "primary:Generator": 99999 }).find((m) => m.category === "Generator");
  assert.deepEqual([custom.custom, custom.max], [custom.rarityCap, custom.rarityCap]);
  const low = Inputs.moduleLimits(lib, root, { "primary:Generator": 1 }).find((m) => m.category === "Generator");
  assert.equal(low.custom, low.level);

  const odd = rootOf({ Modules: makeExport().Modules.map((m) => (m.Guid === "m-1" ? Object.assign({}, m, { Rarity: 99 }) : m)) });
  const unknown = Inputs.moduleLimits(lib, odd, {}).find((m) => m.category === "Generator");
  assert.deepEqual([unknown.rarityKnown, unknown.rarityCap, unknown.max], [false, unknown.level, unknown.level]);
});

test("eEcon inputs from a generated export record where each value came from", () => {
  const root = rootOf();
  const built = Inputs.build(lib, root, {});
  const source = (p) => built.provenance[p] && built.provenance[p].source;
  assert.equal(source("options.coinsPerHour"), "save");
  assert.equal(built.provenance["options.coinsPerHour"].note, "battle history");
  assert.ok(built.options.coinsPerHour > 0);
  assert.equal(source("config.estimates.blackHoleKillShare"), "default");
  // Recent farming runs on the current tier answer kills per second and the boss spacing.
  assert.equal(source("config.estimates.killsPerSecond"), "save");
  assert.match(built.provenance["config.estimates.killsPerSecond"].note, /recent Tier 10 run/);
  assert.equal(built.options.labModifiers.labSpeedRelicPct, 0.02);
  // Auto-pick is on: a perk in the ranking is on, one that is banned is off.
  assert.deepEqual([built.config.perks.coins, built.provenance["config.perks.coins"].note], [false, "auto-pick"]);
  const banned = Inputs.build(lib, rootOf({ AutoPickOrder: [3, 8], BannedPerksIndex: [3] }), {});
  assert.deepEqual([banned.config.perks.coins, banned.provenance["config.perks.coins"].note, banned.config.perks.freeUpgrades], [false, "banned", true]);
  // Only primary slots are equipped, so the assist Generator is left out with its reason.
  assert.equal(built.options.excludeReasons["time.assistModuleGenerator"], "no Generator module");
  assert.equal(built.options.excludeReasons["time.primaryModuleGenerator"], undefined);
  // Every value written is a finite number, a boolean, text or an object.
  for (const p of Object.keys(built.provenance)) {
    const v = p.split(".").reduce((o, k) => (o ? o[k] : undefined), built);
    assert.ok(v !== undefined && v !== null && !(typeof v === "number" && !Number.isFinite(v)), p);
  }
});

test("eEcon uniques: the equipped unique of each role at its base rarity, Black Hole Digestor as a fraction", () => {
  const bonus = (name, rarity) => lib.UNIQUE_MODULE_TEMPLATES[name].bonuses.find((b) => b.rarity === rarity).value;
  // Slots in order Cannon, Armor, Generator, Core; rarity 12 reads "Ancestral 3", 5 "Legendary".
  const equip = (generator, core) => ({
    Modules: [
      { Guid: "c", InfoIndex: 17, Rarity: 3, Level: 10, Effects: [] },
      { Guid: "a", InfoIndex: 18, Rarity: 3, Level: 10, Effects: [] },
      { Guid: "g", InfoIndex: generator, Rarity: 12, Level: 10, Effects: [] },
      { Guid: "k", InfoIndex: core, Rarity: 5, Level: 10, Effects: [] },
    ],
    EquippedModuleGuids: ["c", "a", "g", "k"],
  });
  const cases = [
    // generator, core, expected uniques (primary)
    [10, 24, { blackHoleDigestor: bonus("Black Hole Digestor", "Legendary") / 100, galaxyCompressor: bonus("Galaxy Compressor", "Ancestral"), multiverseNexus: 0 }],
    [19, 16, { blackHoleDigestor: 0, galaxyCompressor: 0, multiverseNexus: bonus("Multiverse Nexus", "Legendary") }],
  ];
  for (const [generator, core, want] of cases) {
    const built = Inputs.build(lib, rootOf(equip(generator, core)), {});
    for (const [row, value] of Object.entries(want)) {
      assert.deepEqual(built.config.uniques[row], { primary: value, assist: 0 }, `${generator}/${core} ${row}`);
    }
  }
});

test("a lab counts as locked only at level 0 below its unlock wave", () => {
  const cases = [
    // Golden Tower Bonus opens at wave 200 on Tier 4
    [{ 4: 150 }, 0, true],
    [{ 4: 250 }, 0, false],
    [{ 4: 150 }, 3, false], // a started lab is open whatever the bests say
  ];
  for (const [bests, level, locked] of cases) {
    const highest = Array(12).fill(0);
    for (const [t, w] of Object.entries(bests)) highest[t] = w;
    const names = Inputs.lockedLabs({ highestWaveThisTier: highest }, (name) => (name === "Golden Tower Bonus" ? level : 0)).map((l) => l.name);
    assert.equal(names.includes("Golden Tower Bonus"), locked, JSON.stringify([bests, level]));
  }
  const gt = Inputs.lockedLabs({ highestWaveThisTier: [] }, () => 0).find((l) => l.name === "Golden Tower Bonus");
  assert.deepEqual([gt.reason, gt.ids], ["unlocks at wave 200 on Tier 4", ["time.goldenTowerBonus"]]);
});

test("overrides are applied last as the user's, refuse prototype path segments and ignore unknown paths", () => {
  const root = rootOf();
  const before = Inputs.build(lib, root, {});
  const overrides = {
    "options.coinsPerHour": 1234,
    "config.perksEquipped": false,
    "config.nothing.here": 5,
    "config.estimates.killsPerSecond": Infinity,
    "__proto__.polluted": 1,
    "config.__proto__.polluted": 1,
    "config.constructor.prototype.polluted": 1,
    "options.prototype": 1,
  };
  for (const build of [Inputs.build, Inputs.buildDefense, Inputs.buildDamage]) {
    const out = build(lib, root, overrides);
    assert.equal({}.polluted, undefined, "the object prototype stays clean");
    assert.equal(Object.prototype.hasOwnProperty.call(out.provenance, "config.__proto__.polluted"), false);
    assert.equal(out.provenance["config.nothing.here"], undefined);
  }
  const out = Inputs.build(lib, root, overrides);
  assert.equal(out.options.coinsPerHour, 1234);
  assert.deepEqual(out.provenance["options.coinsPerHour"], { source: "user", saved: before.provenance["options.coinsPerHour"] });
  assert.deepEqual([out.config.perksEquipped, out.provenance["config.perksEquipped"].source], [false, "user"]);
  assert.equal(out.config.estimates.killsPerSecond, before.config.estimates.killsPerSecond);
  for (const bad of ["__proto__.x", "a.constructor", "a.prototype.b", "", "a..b"]) assert.equal(Inputs.safePath(bad), null, bad);
});

test("text parsers: substat chart values and weapon screen values", () => {
  const cases = [
    [Inputs.parseSubstat, "+0.6x", 0.6], [Inputs.parseSubstat, "+12%", 0.12], [Inputs.parseSubstat, "-12s", -12], [Inputs.parseSubstat, "+15°", 15], [Inputs.parseSubstat, "junk", 0],
    [Inputs.weaponValue, "x898", 898], [Inputs.weaponValue, "15.5%", 0.155], [Inputs.weaponValue, "140s", 140],
  ];
  for (const [f, text, want] of cases) assert.equal(f(text), want, text);
  assert.ok(Number.isNaN(Inputs.weaponValue("—")));
});

test("dissonance and tier bests read each track by tier number", () => {
  const root = rootOf();
  assert.equal(Inputs.tierBests(root)[1], 6000);
  const attack = Inputs.dissonance(Object.assign({}, root, { currentTier: 2 }), "attack");
  assert.deepEqual([attack.active, attack.tierPersonalBest, attack.allTierPersonalBests.length, attack.note], [true, 4999, 21, "attack track, Tier 2 best 4999"]);
  assert.deepEqual([Inputs.dissonance(root, "utility").active, Inputs.dissonance(root, "utility").note], [false, "no dissonance waves yet"]);
});

// A save with two workshop presets, three card presets and two bot presets.
function presetRoot(extra) {
  const w = (n) => Array.from({ length: n }, (_, i) => i + 1);
  return rootOf(
    Object.assign(
      {
        UpgradeWorkshopLevel: w(4), UpgradeWorkshopDefenseLevel: w(4), UpgradeWorkshopUtilityLevel: w(4),
        EnhancementLevel: [1, 1], EnhancementDefenseLevel: [1, 1], EnhancementUtilityLevel: [1, 1],
        PresetUpgradeWorkshopLevel: [1, 2, 3, 4, 9, 9, 9, 9], PresetUpgradeWorkshopDefenseLevel: [1, 2, 3, 4, 8, 8, 8, 8], PresetUpgradeWorkshopUtilityLevel: [1, 2, 3, 4, 7, 7, 7, 7],
        PresetEnhancementLevel: [1, 1, 5, 5], PresetEnhancementDefenseLevel: [1, 1, 5, 5], PresetEnhancementUtilityLevel: [1, 1, 5, 5],
        WorkshopPresetName: ["Main", "Tour"], CurrentWorkshopPreset: 0,
        PresetName: ["Farm", "Tour", ""], SlotPresetCardInt: [0, 1, 2, 4, 10, 13, 0, 0, 0], SlotPresetCardAssignedBool: [true, true, false, true, true, true, false, false, false], CurrentPreset: 0,
        FlameBotPresets: [{ Unlocked: true, Active: true, Levels: [5, 5, 5, 5] }, { Unlocked: true, Active: true, Levels: [1, 1, 1, 1] }],
        GoldenBotPresets: [{ Unlocked: true, Active: true, Levels: [4, 4, 4, 4] }],
        BotPresetName: ["Main", "Alt"], CurrentBotPreset: 0,
        GlobalPresets: [
          { Name: "", WorkshopIndex: 1, CardsIndex: 1, ModulesIndex: 0, BotsIndex: 0 },
          { Name: "Tournament", WorkshopIndex: 1, CardsIndex: 1, ModulesIndex: 0, BotsIndex: 0 },
          { Name: "Farming", WorkshopIndex: 0, CardsIndex: 0, ModulesIndex: 0, BotsIndex: 0 },
        ],
        CurrentGlobalPreset: 2,
      },
      extra,
    ),
  );
}

test("preset information: offered presets, names, and globals naming the same presets folded into the named one", () => {
  const info = Setup.presets(presetRoot());
  assert.deepEqual(info.kinds.workshop.map((p) => [p.index, p.name]), [[0, "Main"], [1, "Tour"]]);
  assert.deepEqual(info.kinds.cards.map((p) => [p.index, p.name, p.count]), [[0, "Farm", 2], [1, "Tour", 3]]);
  assert.deepEqual(info.globals.map((g) => [g.index, g.name, g.inGame]), [[1, "Tournament", false], [2, "Farming", true]]);
  assert.equal(info.currentGlobal, 2);
  assert.deepEqual(info.globals[0].setup, { workshop: 1, cards: 1, modules: null, bots: null });
});

test("setup keys: the in-game setup, set kinds, and marks filed under the picked numbers", () => {
  const cases = [
    [{}, "game", "game", true],
    [{ workshop: null, cards: null }, "game", "game", true],
    [{ workshop: 2 }, "w2", "w2.c-.m-.b-", false],
    [{ workshop: 2, cards: 1 }, "w2.c1", "w2.c1.m-.b-", false],
    [{ workshop: 0, cards: 0, modules: 0, bots: 0 }, "w0.c0.m0.b0", "w0.c0.m0.b0", false],
  ];
  for (const [setup, key, marks, stored] of cases) {
    assert.deepEqual([Setup.key(setup), Setup.marksKey(setup), Setup.isStoredInGame(setup)], [key, marks, stored], JSON.stringify(setup));
  }
  const info = Setup.presets(presetRoot());
  // Normalised against the save, a stored in-game number is no change at all.
  assert.equal(Setup.key(Setup.normalize({ workshop: 0, cards: 0, modules: 0, bots: 0 }, info)), "game");
  assert.equal(Setup.matchGlobal({ workshop: 1, cards: 1 }, info).name, "Tournament");
  assert.equal(Setup.matchGlobal({}, info), null);
  assert.equal(Setup.matchGlobal({ workshop: 1 }, info), null);
});

test("wearing a setup copies the root and rewrites its live fields; a preset the save lacks falls back with a warning", () => {
  const root = presetRoot();
  const frozen = JSON.stringify(root);
  const info = Setup.presets(root);
  const same = Setup.apply(root, {}, info);
  assert.equal(same.root, root, "the in-game setup is the root itself");

  const worn = Setup.apply(root, { workshop: 1, cards: 1 }, info);
  assert.notEqual(worn.root, root);
  assert.equal(JSON.stringify(root), frozen, "the given root is unchanged");
  assert.deepEqual(worn.root.upgradeWorkshopLevel, [9, 9, 9, 9]);
  assert.deepEqual(worn.root.enhancementLevel, [5, 5]);
  assert.equal(worn.root.currentWorkshopPreset, 1);
  const activeCards = worn.root.cardActive.map((a, i) => (a ? i : -1)).filter((i) => i >= 0);
  assert.deepEqual(activeCards, [4, 10, 13]);
  assert.deepEqual(worn.warnings, []);
  // The worn root reads through the library like any save.
  const w = lib.readWorkshopFromSaveRoot(worn.root);
  assert.deepEqual(w.active.attack, [9, 9, 9, 9]);

  const gone = Setup.apply(root, { cards: 4 }, info);
  assert.deepEqual(gone.warnings, ["The save has no card preset 5 any more; using the in-game cards."]);
  assert.equal(gone.setup.cards, null);
});

test("a bot preset other than the first is copied to the first position; bots it has no record of are switched off", () => {
  const root = presetRoot();
  const info = Setup.presets(root);
  const worn = Setup.apply(root, { bots: 1 }, info);
  assert.deepEqual(worn.root.flameBotPresets[0], { Unlocked: true, Active: true, Levels: [1, 1, 1, 1] });
  assert.equal(worn.root.goldenBotPresets[0].Active, false);
  assert.equal(worn.root.currentBotPreset, 0);
  assert.deepEqual(worn.root.botActive.slice(0, 3), [true, false, false]);
  assert.deepEqual(worn.root.botLevels.slice(0, 4), [1, 1, 1, 1]);
  assert.deepEqual(worn.warnings, ["Bot preset 2 has no record of the Golden Bot; it counts as switched off."]);
  assert.equal(root.flameBotPresets[0].Active, true, "the given root is unchanged");
});
