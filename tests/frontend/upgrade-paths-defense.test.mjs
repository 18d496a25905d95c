// The eHP and eRegen inputs, the weighted planners and the module limits against the game-data
// library and generated tool exports: every input rule, the not-open rules, that the planners
// read what the inputs write, and the shard pool of real equipped modules.
import test from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { createRequire } from "node:module";
import { FRONTEND_DIR } from "./support/page.mjs";
import { makeExport } from "./support/tool-export.mjs";

const require = createRequire(import.meta.url);
const lib = require(path.join(FRONTEND_DIR, "vendor/game-data.js"));
const Inputs = require(path.join(FRONTEND_DIR, "upgrade-paths-inputs.js"));

const slug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_|_$/g, "");
// Research levels by lab name over the generated save's own; a lab's save position is its
// catalogue index.
function researchLevels(byName) {
  const out = makeExport().ResearchLevel.slice();
  for (const [name, level] of Object.entries(byName)) {
    const lab = lib.findToolLabBySlug(slug(name));
    assert.ok(lab, `no lab ${name}`);
    while (out.length <= lab.index) out.push(0);
    out[lab.index] = level;
  }
  return out;
}
function rootOf(extra) {
  return lib.decodeInflatedSave(new TextEncoder().encode(JSON.stringify(makeExport({ extra }))));
}
const defense = (extra, overrides) => Inputs.buildDefense(lib, rootOf(extra), overrides || {});
// Wall Health's position in the save's defense workshop levels.
const WALL_HEALTH = lib.getWorkshopStatDefinitions().find((d) => d.category === "defense" && d.name === "Wall Health").position;
const at = (obj, p) => p.split(".").reduce((o, k) => (o === undefined || o === null ? undefined : o[k]), obj);

// Assist modules of each type, and the generated save's own modules.
const ASSIST_MODULES = [
  { Guid: "a-can", InfoIndex: 4, Rarity: 5, Level: 40, Effects: [] },
  { Guid: "a-arm", InfoIndex: 6, Rarity: 5, Level: 80, Effects: [101, 101, 103] },
  { Guid: "a-gen", InfoIndex: 11, Rarity: 7, Level: 60, Effects: [115] },
];
const MODULES = makeExport().Modules.concat(ASSIST_MODULES);
const slot = (type, guid, extra) => Object.assign({ Type: type, Unlocked: true, Level: 3, EquippedModule: guid ? { Guid: guid } : null, SubstatEfficiencyLevel: 0, MainEffectEfficiencyLevel: 0 }, extra);
const WEAPONS_ALL = [true, true, true, true, true, true, true, true, true];

test("assist slots read as equipped assist modules: by guid, from the record the slot keeps, and never while locked", () => {
  const root = rootOf({
    Modules: MODULES,
    AssistModuleSlots: [
      slot(0, "a-can"),
      slot(1, null, { EquippedModule: { Guid: "not-in-inventory", ModuleIndex: 7, CurrentRarity: 3, Level: 12, Effects: [102] } }),
      slot(2, "a-gen", { Unlocked: false }),
      slot(3, null),
    ],
  });
  const assist = lib.readModulesFromSaveRoot(root).equipped.filter((m) => m.role === "assist");
  assert.deepEqual(
    assist.map((m) => [m.category, m.infoIndex, m.level, m.rarity]),
    [["Cannon", 4, 40, "Legendary"], ["Armor", 7, 12, "Epic"], ["Core", -1, undefined, undefined]],
  );
  assert.deepEqual(lib.readModulesFromSaveRoot(root).equipped.filter((m) => m.role === "primary").map((m) => m.category), ["Cannon", "Armor", "Generator", "Core"]);
});

test("eHP and eRegen lab levels are read by lab name; the Chrono Field lab is one lab", () => {
  const cases = [
    ["health", "Health"], ["defenseAbsolute", "Defense Absolute"], ["defensePercent", "Defense %"], ["wallHealth", "Wall Health"],
    ["wallFortification", "Wall Fortification"], ["recoveryPackageMax", "Recovery Package Max"], ["standardPerksBonus", "Standard Perks Bonus"],
    ["improveTradeOffPerks", "Improve Trade-off Perks"], ["chronoFieldReduction", "Chrono Field Reduction %"], ["deathWaveHealth", "Death Wave Health"],
    ["chainThunder", "Chain Thunder"], ["healthMastery", "Health Mastery"], ["extraDefenseMastery", "Extra Defense Mastery"],
    ["assistSubstatArmorLab", "Assist Module Substats - Armor"], ["assistSubstatGeneratorLab", "Assist Module Substats - Generator"],
    ["assistBonusArmorLab", "Assist Module Bonus - Armor"], ["primaryModuleBonusArmor", "Primary Module Bonus - Armor"],
    ["dissonantEchoDefense", "Dissonant Echo - Defense"], ["healthRegen", "Health Regen"], ["wallRegen", "Wall Regen"],
    ["healthRegenMastery", "Health Regen Mastery"], ["secondWindMastery", "Second Wind Mastery"],
  ];
  const byName = {};
  cases.forEach(([, name], i) => (byName[name] = 2 + i));
  const out = defense({ ResearchLevel: researchLevels(byName) });
  for (const [key, name] of cases) {
    assert.equal(out.levels[key], byName[name], key);
    assert.deepEqual(out.provenance[`levels.${key}`], { source: "save", note: "lab" }, key);
  }
  // The Chrono Field lab also opens the weapon's reduction for an owner of Chrono Field.
  const chrono = [
    [{ "Chrono Field Reduction %": 1 }, WEAPONS_ALL, true],
    [{ "Chrono Field Reduction %": 0 }, WEAPONS_ALL, false],
    [{ "Chrono Field Reduction %": 3 }, makeExport().UltimateWeaponUnlocked, false], // Chrono Field not owned
  ];
  for (const [labs, weapons, unlocked] of chrono) assert.equal(defense({ ResearchLevel: researchLevels(labs), UltimateWeaponUnlocked: weapons }).config.chronoField.unlocked, unlocked, JSON.stringify(labs));
});

test("enhancements by code, Armor module levels and the assist capacities bought with stones", () => {
  const out = defense({
    EnhancementDefenseLevel: [7, 2, 5, 6, 9],
    Modules: MODULES,
    AssistModuleSlots: [slot(0, "a-can"), slot(1, "a-arm", { SubstatEfficiencyLevel: 4, MainEffectEfficiencyLevel: 2 }), slot(2, "a-gen", { SubstatEfficiencyLevel: 3 })],
  });
  const want = {
    enhancementHealth: 7, enhancementDefenseAbsolute: 5, enhancementWallHealth: 6, enhancementRecoveryPackage: 9,
    primaryModuleArmor: 120, assistModuleArmor: 80, assistSubstatArmor: 4, assistBonusArmor: 2, assistSubstatGenerator: 3,
  };
  for (const key of Object.keys(want)) assert.equal(out.levels[key], want[key], key);
  assert.equal(out.regen.healthRegen.enhancementLevel, 2, "Health Regen is the second defense enhancement");
  // A locked slot of the type buys nothing yet.
  const locked = defense({ Modules: MODULES, AssistModuleSlots: [slot(1, "a-arm", { Unlocked: false, SubstatEfficiencyLevel: 4 })] });
  assert.deepEqual([locked.levels.assistSubstatArmor, locked.provenance["levels.assistSubstatArmor"].note], [0, "no assist slot open"]);
});

test("stat sources: workshop values, relics, vault nodes and substats from each category's chart", () => {
  const defenseList = Array.from({ length: WALL_HEALTH + 1 }, (_, i) => (i === WALL_HEALTH ? 20 : 10 + i));
  const relics = Array(25).fill(0);
  relics[20] = 1; // Health 4%
  relics[24] = 1; // Health 2%
  relics[22] = 1; // Defense % 2%
  const out = defense({
    UpgradeWorkshopDefenseLevel: defenseList,
    RelicsUnlocked: relics,
    Modules: MODULES,
    AssistModuleSlots: [slot(1, "a-arm"), slot(2, "a-gen")],
    Vault: { Levels: { "power/Defense/Health": 2 } },
  });
  const cases = [
    // path, value
    ["config.health.workshopValue", lib.workshopStatValue("health", 10)],
    ["config.wallHealth.workshopValue", lib.workshopStatValue("wall_health", 20)],
    ["config.health.relicPct", 0.06],
    ["config.defensePercent.relicPct", 0.02],
    ["config.wallHealth.relicPct", 0],
    // Legendary assist Armor with two Defense % substats and a Wall Health one, read from "Defense".
    ["config.defensePercent.assistSubstat", 0.06],
    ["config.wallHealth.assistSubstat", 0.18],
    ["config.defensePercent.primarySubstat", 0],
    // The primary Armor (Mythic) has a Health Regen substat.
    ["regen.healthRegen.primarySubstat", 0.18],
    // Max Recovery comes from the Generator chart: the Mythic assist Generator.
    ["config.maxRecovery.assistSubstat", 0.12],
    ["config.health.vaultPct", 0],
    ["config.maxRecovery.vaultPct", 0],
  ];
  for (const [p, want] of cases) assert.equal(at(out, p), want, p);
  assert.deepEqual(out.provenance["config.health.vaultPct"], { source: "default", note: "vault Health L2: enter its bonus" });
  assert.deepEqual(out.vault, [{ path: "config.health.vaultPct", name: "Health", level: 2 }]);
  assert.deepEqual(out.provenance["config.maxRecovery.vaultPct"], { source: "save", note: "no vault node" });
});

test("the wall: bought in the workshop or the lab, with Sharp Fortitude's factor for its rarity", () => {
  const workshop = (level) => Array.from({ length: WALL_HEALTH + 1 }, (_, i) => (i === WALL_HEALTH ? level : 10 + i));
  const cases = [
    // lab level, workshop level, has, note
    [0, 0, false, "no wall yet"],
    [3, 0, true, "Wall Health lab; Sharp Fortitude"],
    [0, 5, true, "workshop Wall Health; Sharp Fortitude"],
  ];
  for (const [lab, ws, has, note] of cases) {
    const out = defense({ ResearchLevel: researchLevels({ "Wall Health": lab }), UpgradeWorkshopDefenseLevel: workshop(ws) });
    assert.deepEqual([out.config.wall.has, out.provenance["config.wall"].note], [has, note], `lab ${lab}, workshop ${ws}`);
    assert.equal(out.excludeReasons.wallRegen === "no wall yet", !has);
  }
  // The primary Armor is a Mythic Sharp Fortitude; another Armor module gives no factor.
  const sf = lib.UNIQUE_MODULE_TEMPLATES["Sharp Fortitude"].bonuses.find((b) => b.rarity === "Mythic").value;
  assert.deepEqual(defense({}).config.wall, { has: false, primaryEffect: sf, assistEffect: 0 });
  const other = defense({ Modules: MODULES, EquippedModuleGuids: ["m-2", "a-arm", "m-1", "m-4"] });
  assert.equal(other.config.wall.primaryEffect, 0);
});

test("recovery packages, cards, perks and weapons", () => {
  const utility = (maxRecovery, packages) => Array.from({ length: 11 }, (_, i) => (i === 9 ? maxRecovery : i === 10 ? packages : 5 + i));
  const cases = [
    [utility(0, 0), false],
    [utility(3, 0), true],
    [utility(0, 2), true],
  ];
  for (const [list, has] of cases) assert.equal(defense({ UpgradeWorkshopUtilityLevel: list }).config.recovery.has, has, JSON.stringify(list));
  const out = defense({ CardMasteryUnlocked: Array(17).fill(false).map((_, i) => i === 2 || i === 13), CardActive: Array(17).fill(false).map((_, i) => i === 2 || i === 3 || i === 13) });
  // Health card L7 (×3) with its mastery; Health Regen card in play without it; Second Wind with it.
  assert.deepEqual(out.config.cards.health, { has: true, value: 3, hasMastery: true, masteryEquipped: true });
  assert.deepEqual(out.regen.card, { has: true, value: 3, hasMastery: false });
  assert.equal(out.regen.hasSecondWindMastery, true);
  assert.equal(out.config.perks.apply, true);
  // Auto-pick: perk 2 is ranked, 0 is ranked, 9 is not.
  assert.deepEqual([out.config.perks.healthRegen, out.config.perks.health, out.config.perks.extraDefense], [true, true, false]);
  assert.deepEqual(out.config.chainThunder, { has: true, damageShare: 0 });
  assert.equal(out.provenance["config.chainThunder"].source, "default");
  assert.deepEqual(out.config.deathWave, { hasHealth: true });
});

test("not open: each rule's keys and reasons, the first reason kept, and lab names mapped", () => {
  const lowBests = [0, 6000, 5500, 5000, 4800, 4500, 4200, 4000, 50, 3500, 2500, 900];
  const cases = [
    // save changes, key, reason (undefined: open)
    [{}, "chronoFieldReduction", "needs Chrono Field"],
    [{ UltimateWeaponUnlocked: WEAPONS_ALL }, "chronoFieldReduction", undefined],
    [{ UltimateWeaponUnlocked: [false, true, false, true, true, true, true, true, true] }, "chainThunder", "needs Chain Lightning"],
    [{ UltimateWeaponUnlocked: [true, true, false, true, true, true, true, true, true] }, "deathWaveHealth", "needs Death Wave"],
    // A weapon lab already started is open.
    [{ ResearchLevel: researchLevels({ "Chrono Field Reduction %": 2 }) }, "chronoFieldReduction", undefined],
    [{}, "healthMastery", "unlocks at wave 100 on Tier 16"],
    [{ HighestWaveThisTier: [...lowBests.slice(0, 11), 900, 0, 0, 0, 0, 100], CardMasteryUnlocked: Array(17).fill(false) }, "healthMastery", "Health card mastery locked"],
    [{ HighestWaveThisTier: [...lowBests.slice(0, 11), 900, 0, 0, 0, 0, 100] }, "healthMastery", undefined],
    [{ HighestWaveThisTier: [...lowBests.slice(0, 11), 900, 0, 0, 0, 0, 100] }, "extraDefenseMastery", "Extra Defense card mastery locked"],
    [{ ResearchLevel: researchLevels({ "Health Regen Mastery": 1 }) }, "healthRegenMastery", "Health Regen card mastery locked"],
    [{ ResearchLevel: researchLevels({ "Second Wind Mastery": 1 }), CardMasteryUnlocked: Array(17).fill(true) }, "secondWindMastery", "Second Wind card mastery locked"], // not in the preset
    [{ ResearchLevel: researchLevels({ "Second Wind Mastery": 1 }), CardMasteryUnlocked: Array(17).fill(true), CardActive: Array(17).fill(true) }, "secondWindMastery", undefined],
    [{}, "enhancementWallHealth", "needs the Workshop Enhancements lab"],
    [{ ResearchLevel: researchLevels({ "Workshop Enhancements": 1 }) }, "enhancementWallHealth", undefined],
    [{}, "assistBonusArmorLab", "unlocks at wave 50 on Tier 19"],
    [{ ResearchLevel: researchLevels({ "Assist Module Bonus - Armor": 1 }) }, "assistBonusArmorLab", "no assist Armor module"],
    [{}, "assistBonusArmor", "no assist Armor module"],
    [{ Modules: MODULES, AssistModuleSlots: [slot(1, "a-arm")] }, "assistBonusArmor", undefined],
    [{}, "assistSubstatGenerator", "no assist Generator module"],
    [{ Modules: MODULES, AssistModuleSlots: [slot(2, "a-gen")] }, "assistSubstatGenerator", undefined],
    [{}, "wallFortification", "no wall yet"],
    // The unlock wave is found first and kept over the wall rule.
    [{ HighestWaveThisTier: lowBests }, "wallRegen", "unlocks at wave 100 on Tier 8"],
    [{ HighestWaveThisTier: lowBests, ResearchLevel: researchLevels({ "Wall Regen": 1 }) }, "wallRegen", "no wall yet"],
  ];
  for (const [extra, key, reason] of cases) {
    const out = defense(extra);
    assert.equal(out.excludeReasons[key], reason, `${key} with ${JSON.stringify(extra).slice(0, 90)}`);
    assert.equal(out.options.excludeKeys.includes(key), reason !== undefined, key);
    assert.equal(out.options.excludeReasons[key], reason, key);
  }
  const out = defense({});
  assert.equal(out.reasonsByName["Wall Fortification"], "no wall yet");
  assert.equal(out.reasonsByName["Chrono Field Reduction %"], "needs Chrono Field");
  assert.equal(out.reasonsByName["Enhancement - Wall Health"], undefined, "enhancements are not labs");
});

// A save where every defense row can be bought: a wall, assist modules, every weapon, the
// enhancements lab and open unlock waves.
const OPEN = {
  ResearchLevel: researchLevels({ "Wall Health": 2, "Wall Regen": 1, "Workshop Enhancements": 1 }),
  UltimateWeaponUnlocked: WEAPONS_ALL,
  HighestWaveThisTier: [0, 6000, 5500, 5000, 4800, 4500, 4200, 4000, 3800, 3500, 2500, 900, 800, 700, 600, 500, 400, 300, 200, 100, 90, 80, 70, 600],
  Modules: MODULES,
  AssistModuleSlots: [slot(0, "a-can"), slot(1, "a-arm"), slot(2, "a-gen")],
};
const plan = {
  ehp: (d, variant, steps, extra) => lib.planEffectiveHealthPath(d.config, d.levels, variant, steps || 145, Object.assign({}, d.options, { excludeReasons: d.excludeReasons }, extra)),
  regen: (d, variant, steps, extra) => lib.planEffectiveRegenPath(d.regen, d.levels, variant, steps || 145, Object.assign({}, d.options, { excludeReasons: d.excludeReasons, eHealth: d.config }, extra)),
};
const ids = (p) => p.steps.map((s) => s.id);
const reasonOf = (p, name) => (p.excluded.find((e) => e.sheetName === name) || {}).reason;

test("the eHP and eRegen planners read the inputs: a changed input changes the plan", () => {
  const base = defense(OPEN);
  const cases = [
    // override, variant, what changes
    [{ "config.chainThunder.damageShare": 0.3 }, "lab-time", (a, b) => !ids(a).includes("chainThunder") && ids(b).includes("chainThunder")],
    [{ "config.health.relicPct": 2 }, "lab-time", (a, b) => b.startingEffectiveHealth > a.startingEffectiveHealth * 2.9],
    [{ "config.wall.has": false }, "lab-time", (a, b) => ids(a).includes("wallHealth") && reasonOf(b, "Wall Health") === "adds nothing: no wall yet"],
    [{ "config.armor.hasAssist": false }, "stone", (a, b) => ids(a).includes("assistBonusArmor") && !ids(b).includes("assistBonusArmor")],
    [{ "config.enemiesAttackingTogether": 4 }, "lab-time", (a, b) => b.startingEffectiveHealth < a.startingEffectiveHealth],
  ];
  for (const [overrides, variant, changed] of cases) {
    const after = Inputs.buildDefense(lib, rootOf(OPEN), overrides);
    assert.equal(after.provenance[Object.keys(overrides)[0]].source, "user");
    assert.ok(changed(plan.ehp(base, variant), plan.ehp(after, variant)), `${JSON.stringify(overrides)} on ${variant}`);
  }
  // eRegen reads the health configuration's wall and its own card.
  const regen = plan.regen(base, "lab-time");
  assert.ok(regen.startingEffectiveRegen > 0 && regen.steps.length > 0);
  assert.equal(plan.regen(Inputs.buildDefense(lib, rootOf(OPEN), { "config.wall.has": false }), "lab-time").steps.length, 0);
  const card = Inputs.buildDefense(lib, rootOf(OPEN), { "regen.card.has": true, "regen.card.value": 5 });
  assert.ok(plan.regen(card, "lab-time").startingEffectiveRegen > regen.startingEffectiveRegen);
});

test("a row tied to something the account lacks adds nothing and says what it lacks", () => {
  const zero = lib.zeroEffectiveHealthConfig();
  const levels = Object.assign({}, lib.ZERO_EFFECTIVE_HEALTH_LEVELS);
  const lacks = [
    // config change (none: the zero configuration), variant, row, reason
    [{}, "lab-time", "Dissonant Echo - Defense", "adds nothing: no dissonance defense waves on this tier"],
    [{}, "stone", "Assist Bonus Capacity - Armor", "adds nothing: no assist Armor module"],
    [{}, "lab-time", "Death Wave Health", "adds nothing: needs Death Wave"],
    [{}, "lab-time", "Wall Fortification", "adds nothing: no wall yet"],
  ];
  for (const [, variant, name, reason] of lacks) assert.equal(reasonOf(lib.planEffectiveHealthPath(zero, levels, variant, 145, {}), name), reason, name);
  const owning = [
    [{ dissonance: { active: true, tierPersonalBest: 4000, allTierPersonalBests: [] } }, {}, "lab-time", "dissonantEchoDefense"],
    [{ armor: { primaryBonus: 1, hasAssist: true, assistBonus: 1, assistRarity: "Epic" } }, { assistModuleArmor: 50 }, "stone", "assistBonusArmor"],
    [{ deathWave: { hasHealth: true } }, {}, "lab-time", "deathWaveHealth"],
    [{ wall: { has: true, primaryEffect: 0, assistEffect: 0 } }, {}, "lab-time", "wallFortification"],
  ];
  for (const [change, moreLevels, variant, id] of owning) {
    const p = lib.planEffectiveHealthPath(Object.assign({}, zero, change), Object.assign({}, levels, moreLevels), variant, 145, {});
    assert.ok(ids(p).includes(id), `${id} once the account has it`);
  }
  // eRegen stays at 0 until the Wall Regen lab has a level: that lab comes first.
  const regen = lib.planEffectiveRegenPath(lib.zeroEffectiveRegenConfigSource(), Object.assign({}, levels, lib.ZERO_EFFECTIVE_REGEN_LEVELS), "lab-time", 5, { eHealth: Object.assign({}, zero, { wall: { has: true } }) });
  assert.deepEqual([regen.startingEffectiveRegen, regen.steps[0].id], [0, "wallRegen"]);
});

test("the eEcon planner weights each row by the inputs", () => {
  const root = rootOf({});
  const econ = (overrides, variant = "time") => {
    const b = Inputs.build(lib, root, overrides);
    return lib.planEffectiveEconomyPath(b.config, b.levels, variant, 24, b.options);
  };
  const base = econ({});
  const count = (p, id) => ids(p).filter((x) => x === id).length;
  const cases = [
    [{ "config.weapons.goldBot.unlocked": false }, (b) => count(b, "time.goldBotDuration") === 0 && reasonOf(b, "Golden Bot Duration") === "adds nothing: Golden Bot off in the bot preset"],
    [{ "config.estimates.blackHoleKillShare": 0.9 }, (b) => ids(b).indexOf("time.blackHoleCoinBonus") < ids(base).indexOf("time.blackHoleCoinBonus") && count(b, "time.blackHoleCoinBonus") > count(base, "time.blackHoleCoinBonus")],
    [{ "config.estimates.blackHoleKillShare": 0 }, (b) => count(b, "time.blackHoleCoinBonus") === 0],
    [{ "config.perks.coins": true }, (b) => reasonOf(b, "Standard Perks Bonus") === undefined && reasonOf(base, "Standard Perks Bonus") === "adds nothing: no standard perk it improves is picked"],
  ];
  for (const [overrides, changed] of cases) assert.ok(changed(econ(overrides)), JSON.stringify(overrides));
  // A weapon the account lacks: its coin lab adds nothing.
  const noTower = Inputs.build(lib, rootOf({ UltimateWeaponUnlocked: [true, true, true, false, false, false, false, true, false] }), {});
  const p = lib.planEffectiveEconomyPath(noTower.config, noTower.levels, "time", 145, noTower.options);
  assert.equal(reasonOf(p, "Golden Tower Bonus"), "adds nothing: no Golden Tower");
  assert.equal(count(p, "time.goldenTowerBonus"), 0);
  // Assist Generator rows count only with an assist Generator.
  const withAssist = Inputs.build(lib, rootOf({ Modules: MODULES, AssistModuleSlots: [slot(2, "a-gen")], HighestWaveThisTier: OPEN.HighestWaveThisTier }), {});
  const stone = lib.planEffectiveEconomyPath(withAssist.config, withAssist.levels, "stone", 145, withAssist.options);
  assert.ok(ids(stone).includes("stone:stone.assistSubstatGeneratorStone"));
  const noAssist = Inputs.build(lib, rootOf({ HighestWaveThisTier: OPEN.HighestWaveThisTier }), {});
  assert.equal(reasonOf(lib.planEffectiveEconomyPath(noAssist.config, noAssist.levels, "stone", 145, noAssist.options), "Assist Substat Capacity - Generator"), "adds nothing: no assist Generator module");
});

test("module limits: two Generators and two Cannons each share their type's pool", () => {
  const root = rootOf({ Modules: MODULES, AssistModuleSlots: [slot(0, "a-can"), slot(2, "a-gen")], ModuleGeneratorShards_v2: 2000, ModuleCannonShards_v2: 700 });
  const limits = Inputs.moduleLimits(lib, root, {});
  const rows = limits.filter((m) => m.category === "Generator" || m.category === "Cannon");
  assert.deepEqual(rows.map((m) => m.key).sort(), ["assist:Cannon", "assist:Generator", "primary:Cannon", "primary:Generator"]);
  for (const m of rows) {
    assert.equal(m.sharedPool, true, m.key);
    assert.equal(m.shards, m.category === "Generator" ? 2000 : 700, m.key);
    // The highest level the whole pool pays for from this slot's level, up to the cap.
    let top = m.level;
    while (top < m.rarityCap && Inputs.moduleShardCost(lib, m.level, top + 1, m.shardDiscount) <= m.shards) top += 1;
    assert.equal(m.shardMax, top, m.key);
    assert.ok(m.shardMax > m.level, `${m.key} can grow`);
  }
  assert.deepEqual(limits.filter((m) => m.category === "Armor" || m.category === "Core").map((m) => m.sharedPool), [false, false]);
  assert.equal(limits.find((m) => m.key === "assist:Generator").id, "time.assistModuleGenerator");
});

test("an empty Generator slot is left off the path with its reason", () => {
  const cases = [
    // primary guids, assist slots, excluded ids
    [["m-2", "m-3", "", "m-4"], [], ["time.primaryModuleGenerator", "time.assistModuleGenerator"]],
    [["m-2", "m-3", "m-1", "m-4"], [slot(2, null)], ["time.assistModuleGenerator"]],
    [["m-2", "m-3", "m-1", "m-4"], [slot(2, "a-gen")], []],
  ];
  for (const [guids, slots, excluded] of cases) {
    const built = Inputs.build(lib, rootOf({ Modules: MODULES, EquippedModuleGuids: guids, AssistModuleSlots: slots }), {});
    const reasons = built.options.excludeReasons || {};
    for (const role of ["primary", "assist"]) {
      const id = `time.${role}ModuleGenerator`;
      assert.equal(reasons[id], excluded.includes(id) ? "no Generator module" : undefined, `${id} with ${JSON.stringify(guids)}`);
      assert.equal(list(built.options.excludeIds).includes(id), excluded.includes(id), id);
    }
  }
});
const list = (v) => (Array.isArray(v) ? v : []);

test("the shard maximum stops at the end of a short cost table", () => {
  const short = Object.assign({}, lib, { MODULE_SHARD_COSTS: [5, 6, 7, 8] }); // levels 2 to 5
  const root = rootOf({ Modules: MODULES.concat([{ Guid: "low", InfoIndex: 10, Rarity: 9, Level: 2, Effects: [] }]), EquippedModuleGuids: ["m-2", "m-3", "low", "m-4"], ModuleGeneratorShards_v2: 1e9 });
  const gen = Inputs.moduleLimits(short, root, {}).find((m) => m.key === "primary:Generator");
  assert.deepEqual([gen.level, gen.shardMax, gen.limitedBy, gen.shardsToMax], [2, 5, "shards", 6 + 7 + 8]);
  assert.ok(gen.rarityCap > 5);
});
