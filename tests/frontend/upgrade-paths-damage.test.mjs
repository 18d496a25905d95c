// The eDamage inputs against the game-data library and generated tool exports: each reading of
// the save, the not-open rules, the weapon stone charts, Amplify Bot, and the damage planner's
// use of the configuration; then the damage page's notes in jsdom.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { ResourceLoader } from "jsdom";
import { openPage, settle, FRONTEND_DIR } from "./support/page.mjs";
import { makeExport } from "./support/tool-export.mjs";

const require = createRequire(import.meta.url);
const lib = require(path.join(FRONTEND_DIR, "vendor/game-data.js"));
const Inputs = require(path.join(FRONTEND_DIR, "upgrade-paths-inputs.js"));

// ---- fixtures ----------------------------------------------------------------------------------

function rootOf(extra) {
  return lib.decodeInflatedSave(new TextEncoder().encode(JSON.stringify(makeExport({ extra }))));
}
const damage = (extra, overrides) => Inputs.buildDamage(lib, rootOf(extra), overrides || {});

const LAB_INDEX = new Map(lib.readLabsFromSaveRoot({}).researches.map((l) => [l.name, l.index]));
function labs(levels) {
  const out = Array(LAB_INDEX.size).fill(0);
  for (const name of Object.keys(levels)) {
    assert.ok(LAB_INDEX.has(name), `no lab ${name}`);
    out[LAB_INDEX.get(name)] = levels[name];
  }
  return { ResearchLevel: out };
}
// Tier bests high enough that no tier rule holds a lab back.
const ALL_TIERS_OPEN = { HighestWaveThisTier: Array(25).fill(9000) };

const CARD_SLOTS = 40;
const CARD_INDEX = new Map(lib.readCardsFromSaveRoot({ cardLevel: Array(CARD_SLOTS).fill(0) }).map((c) => [c.slug, c.index]));
// Cards by slug: { level, unlocked, active, mastery }.
function cards(given) {
  const n = CARD_SLOTS;
  const out = { CardLevel: Array(n).fill(0), CardUnlocked: Array(n).fill(false), CardActive: Array(n).fill(false), CardMasteryUnlocked: Array(n).fill(false) };
  for (const slug of Object.keys(given)) {
    const i = CARD_INDEX.get(slug);
    assert.ok(i !== undefined, `no card ${slug}`);
    const c = given[slug];
    out.CardLevel[i] = c.level === undefined ? 1 : c.level;
    out.CardUnlocked[i] = c.unlocked !== false;
    out.CardActive[i] = c.active !== false;
    out.CardMasteryUnlocked[i] = c.mastery === true;
  }
  return out;
}

const ATTACK = lib.getWorkshopStatDefinitions().filter((d) => d.category === "attack");
const DEFENSE = lib.getWorkshopStatDefinitions().filter((d) => d.category === "defense");
function workshop(levels) {
  const attack = Array(ATTACK.length).fill(0);
  const defense = Array(DEFENSE.length).fill(0);
  for (const name of Object.keys(levels)) {
    const d = ATTACK.find((x) => x.name === name) || DEFENSE.find((x) => x.name === name);
    assert.ok(d, `no workshop stat ${name}`);
    (d.category === "attack" ? attack : defense)[d.position] = levels[name];
  }
  return { UpgradeWorkshopLevel: attack, UpgradeWorkshopDefenseLevel: defense };
}
const wsValue = (name, level) => lib.workshopStatValue(lib.getWorkshopStatDefinitions().find((d) => d.name === name).key, level);

const UW = ["Chain Lightning", "Smart Missiles", "Death Wave", "Chrono Field", "Inner Land Mines", "Golden Tower", "Poison Swamp", "Black Hole", "Spotlight"];
// Weapons by name: { levels: [a, b, c], plus: level or undefined when the + is not owned }.
function weapons(given) {
  return {
    UltimateWeaponUnlocked: UW.map((n) => !!given[n]),
    UltimateWeaponLevel: UW.map((n) => (given[n] ? given[n].levels || [0, 0, 0] : [])),
    UltimateWeaponPlusUnlocked: UW.map((n) => !!(given[n] && given[n].plus !== undefined)),
    UltimateWeaponPlusLevel: UW.map((n) => (given[n] && given[n].plus !== undefined ? given[n].plus : 0)),
  };
}
const chartOf = (name) => lib.uwStoneChartData[name.toLowerCase().replace(/[^a-z0-9]/g, "_")];

const EFFECT_ID = new Map();
for (let id = 1; id < 500; id += 1) {
  const e = lib.findModuleEffect(id);
  if (e && !EFFECT_ID.has(`${e.category}:${e.label}`)) EFFECT_ID.set(`${e.category}:${e.label}`, id);
}
const effect = (category, label) => {
  assert.ok(EFFECT_ID.has(`${category}:${label}`), `no effect ${category}:${label}`);
  return EFFECT_ID.get(`${category}:${label}`);
};
const RARITY = { Epic: 3, Legendary: 5, "Legendary +": 6, Mythic: 7, Ancestral: 9, "Ancestral 3": 12, Common: 0 };
// Equipped primary modules in slot order Cannon, Armor, Generator, Core; null leaves a slot empty.
function modules(primary, extraModules = [], assist = []) {
  const list = [];
  const guids = primary.map((m, i) => {
    if (!m) return "";
    list.push({ Guid: `p-${i}`, InfoIndex: m.info, Rarity: RARITY[m.rarity || "Epic"], Level: m.level === undefined ? 50 : m.level, Effects: m.effects || [] });
    return `p-${i}`;
  });
  const slots = assist.map((a, i) => {
    list.push({ Guid: `a-${i}`, InfoIndex: a.info, Rarity: RARITY[a.rarity || "Epic"], Level: 40, Effects: a.effects || [] });
    return { Unlocked: a.unlocked !== false, Type: a.type, Level: 1, EquippedModule: { Guid: `a-${i}` }, MainEffectEfficiencyLevel: a.bonusStones || 0, SubstatEfficiencyLevel: a.substatStones || 0 };
  });
  return { Modules: list.concat(extraModules), EquippedModuleGuids: guids, AssistModuleSlots: slots };
}
const CANNON = 17, ARMOR = 18, GENERATOR = 19, CORE = 20;
const FOUR = [{ info: CANNON }, { info: ARMOR }, { info: GENERATOR }, { info: CORE }];

// ---- steps 1 and 2: run settings and workshop stats -------------------------------------------------

test("run settings: tier as text, game speed from its lab, the sheet's wave and cash", () => {
  const cases = [
    // extra, gameSpeed, lightSpeedShots, simulatedTier
    [labs({ "Game Speed": 7, "Light Speed Shots": 1 }), 5, true, "10"],
    [Object.assign(labs({ "Game Speed": 0 }), { CurrentTier: 0 }), 1.5, false, "1"],
  ];
  for (const [extra, speed, light, tier] of cases) {
    const d = damage(extra);
    assert.deepEqual([d.config.gameSpeed, d.config.lightSpeedShots, d.config.simulatedTier], [speed, light, tier]);
    assert.deepEqual([d.config.runType, d.config.framesPerSecond, d.config.enemySpawnsPerSecond, d.config.cash], ["Regular", 120, 4.48, 100000000]);
    assert.equal(d.provenance["config.runType"].source, "default");
  }
  // A library that does not know the Game Speed lab leaves the zero configuration's speed.
  const noSpeed = Object.assign({}, lib, { readLabsFromSaveRoot: (r) => { const l = lib.readLabsFromSaveRoot(r); return Object.assign({}, l, { researches: l.researches.filter((x) => x.name !== "Game Speed") }); } });
  assert.equal(Inputs.buildDamage(noSpeed, rootOf(labs({ "Game Speed": 7 })), {}).config.gameSpeed, lib.zeroEffectiveDamageConfig().gameSpeed);
});

test("workshop stats carry level, value, enhancement, relic and no vault bonus; the bases follow them", () => {
  const relicState = Array(70).fill(0);
  const relicIndex = (label) => lib.RELIC_ENUM.find((e) => e.label === label).value;
  for (const label of ["Storm Core", "Ember Heart", "Hunter's Mark", "Nova Shard", "Ultimate Spark"]) relicState[relicIndex(label)] = 1;
  const enh = { EnhancementLevel: [10, 4, 6, 0, 9, 3], EnhancementUtilityLevel: [0, 0, 12] };
  const ws = workshop({ Damage: 40, "Critical Chance": 12, "Critical Factor": 20, "Super Crit Chance": 5, "Super Crit Mult": 8, "Rend Armor Chance": 1, "Rend Armor Mult": 3, "Shockwave Size": 4, "Shockwave Frequency": 6 });
  const d = damage(Object.assign({ RelicsUnlocked: relicState }, ws, enh, labs({ "Workshop Enhancements": 1, "Shockwave Size": 2 })));
  const cases = [
    // config name, workshop level, enhancement level, relic
    ["Damage", 40, 10, 0.08],
    ["Attack Speed", 0, 4, 0],
    ["Critical Chance", 12, 0, 0.02],
    ["Critical Factor", 20, 6, 0],
    ["Super Critical Chance", 5, 0, 0.01],
    ["Super Critical Mult", 8, 9, 0],
    ["Max Rend Armor Multiplier", 3, 3, 0],
    ["Range", 0, 0, 0],
  ];
  for (const [name, level, elevel, relic] of cases) {
    const s = d.config.stats[name];
    assert.ok(s, name);
    const wname = { "Super Critical Chance": "Super Crit Chance", "Super Critical Mult": "Super Crit Mult", "Max Rend Armor Multiplier": "Rend Armor Mult" }[name] || name;
    assert.deepEqual(s, { workshopLevel: level, workshopValue: wsValue(wname, level), enhancementLevel: elevel, enhancementMultiplier: 1 + elevel * 0.01, relicPct: relic, vaultPct: 0 }, name);
  }
  assert.equal(d.config.towerDamageBase, Math.round(wsValue("Damage", 40) * 1.08 * 1e9) / 1e9);
  assert.equal(d.config.criticalFactorBase, wsValue("Critical Factor", 20));
  assert.equal(d.config.superCritMultiBase, wsValue("Super Crit Mult", 8));
  assert.equal(d.config.superCritChanceBase, Math.round((wsValue("Super Crit Chance", 5) + 0.01) * 1e9) / 1e9, "the flat relic chance joins the base");
  assert.equal(d.config.cashBonusEnhancementLevel, 12);
  assert.equal(d.config.hasRendArmour, true);
  assert.deepEqual(d.config.shockwave, { sizeWorkshopLevel: 4, sizeLabLevel: 2, frequencyWorkshopLevel: 6, frequencyVaultLevel: 0 });
  // Without the Workshop Enhancements lab the multiplier stays 1 and the enhancement rows are not open.
  const closed = damage(Object.assign({}, ws, enh, labs({})));
  assert.equal(closed.config.stats.Damage.enhancementMultiplier, 1);
  assert.equal(closed.config.hasRendArmour, true);
  assert.equal(closed.excludeReasons["coin.enhancementDamage"], "needs the Workshop Enhancements lab");
  assert.equal(damage(workshop({})).config.hasRendArmour, false);
});

// ---- step 3: modules, substats, uniques ---------------------------------------------------------

test("modules: slots with a level, coin levels, substats from the Cannon, Defense and Core charts", () => {
  const cannon = { info: CANNON, rarity: "Legendary", level: 120, effects: [effect("Cannon", "Critical Factor"), effect("Cannon", "Multishot Chance"), effect("Cannon", "Critical Factor")] };
  const armor = { info: ARMOR, rarity: "Mythic", effects: [effect("Armor", "Shockwave Frequency")] };
  const core = { info: CORE, rarity: "Ancestral 3", level: 90, effects: [effect("Core", "Death Wave - Damage"), effect("Core", "Spotlight - Angle")] };
  const d = damage(modules([cannon, armor, null, core], [], [{ info: CANNON, type: 0, rarity: "Epic", effects: [effect("Cannon", "Critical Factor")], bonusStones: 3, substatStones: 2 }]));
  const chart = lib.MODULE_SUBSTAT_CANONICAL_DATA;
  const parse = Inputs.parseSubstat;
  const cases = [
    // substat row, primary, assist
    ["Critical Factor", 2 * parse(chart.Cannon["Critical Factor"].Legendary), parse(chart.Cannon["Critical Factor"].Epic)],
    ["MultiShot Chance", parse(chart.Cannon["Multishot Chance"].Legendary), 0],
    ["Shockwave Frequency", parse(chart.Defense["Shockwave Frequency"].Mythic), 0],
    ["Death Wave - Damage", parse(chart.Core["Death Wave - Damage"].Ancestral), 0],
    ["Spotlight - Angle", parse(chart.Core["Spotlight - Angle"].Ancestral), 0],
    ["Land Mine Chance", 0, 0],
  ];
  for (const [name, primary, assist] of cases) assert.deepEqual(d.config.substats[name], { primary, assist }, name);
  assert.deepEqual(d.config.modules.cannon, { primaryBonus: 1, hasAssist: true, assistBonus: 1, bonusStoneLevel: 0, substatStoneLevel: 0, primaryRarity: "Legendary", assistRarity: "Epic" });
  assert.equal(d.config.modules.generator.primaryRarity, undefined);
  assert.deepEqual([d.levels.coin.primaryModuleCannon, d.levels.coin.assistModuleCannon, d.levels.coin.primaryModuleCore, d.levels.coin.assistModuleCore], [120, 40, 90, 0]);
  assert.deepEqual([d.levels.stone.assistBonusCannonStone, d.levels.stone.assistSubstatCannonStone], [3, 2]);
  // A closed assist slot holds nothing.
  const closed = damage(modules(FOUR, [], [{ info: CANNON, type: 0, unlocked: false }]));
  assert.equal(closed.config.modules.cannon.hasAssist, false);
});

test("uniques of primary modules: percent effects as fractions, the rest as read, assist uniques not read", () => {
  const bonus = (name, rarity) => lib.UNIQUE_MODULE_TEMPLATES[name].bonuses.find((b) => b.rarity === rarity).value;
  const cases = [
    // slot position, module index, rarity, unique, primary value
    [0, 1, "Ancestral 3", "Astral Deliverance", bonus("Astral Deliverance", "Ancestral") / 100],
    [0, 2, "Mythic", "Being Annihilator", bonus("Being Annihilator", "Mythic") / 100],
    [2, 12, "Legendary +", "Project Funding", bonus("Project Funding", "Legendary") / 100],
    [1, 22, "Epic", "Space Displacer", bonus("Space Displacer", "Epic") / 100],
    [3, 15, "Legendary", "Dimension Core", bonus("Dimension Core", "Legendary")],
    [3, 21, "Mythic", "Amplifying Strike", bonus("Amplifying Strike", "Mythic")],
    [2, 10, "Ancestral", "Galaxy Compressor", bonus("Galaxy Compressor", "Ancestral")],
    [1, 5, "Epic", "Anti-Cube Portal", bonus("Anti-Cube Portal", "Epic")],
    [0, 23, "Legendary", "Tactical Barrage", bonus("Tactical Barrage", "Legendary")],
    [0, 1, "Common", "Astral Deliverance", 0], // no bonus at that rarity
  ];
  for (const [slot, info, rarity, name, want] of cases) {
    const primary = FOUR.slice();
    primary[slot] = { info, rarity };
    const d = damage(modules(primary));
    assert.deepEqual(d.config.uniques[name], { primary: Math.round(want * 1e9) / 1e9, assist: 0 }, `${name} ${rarity}`);
  }
  const assisted = damage(modules(FOUR, [], [{ info: 1, type: 0, rarity: "Mythic" }]));
  assert.deepEqual(assisted.config.uniques["Astral Deliverance"], { primary: 0, assist: 0 });
});

// ---- step 4: cards and masteries -----------------------------------------------------------------

test("cards: level held at the template's length (7 without one), percent cards as fractions, locked cards at the zero row", () => {
  const tpl = (id) => lib.CARD_TEMPLATES.find((t) => t.id === id);
  const zero = lib.zeroEffectiveDamageConfig().cards;
  const cases = [
    // slug, saved card, config name, level, value, active
    ["damage", { level: 9 }, "Damage", 7, tpl("dmg").values[6], true],
    ["enemy_balance", { level: 7 }, "Enemy Balance", 5, tpl("eb").values[4], true],
    ["critical_chance", { level: 3 }, "Critical Chance", 3, tpl("crit-chance").values[2] / 100, true],
    ["ultimate_crit", { level: 2, active: false }, "Ultimate Crit", 2, tpl("uwc").values[1] / 100, false],
    ["area_of_effect", { level: 4 }, "Area of Effect", 4, tpl("aoe").values[3] / 100, true],
    ["berserker", { level: 3, unlocked: false }, "Berserker", 3, zero.Berserker.value, false],
    ["range", { level: 0 }, "Range", 0, zero.Range.value, true],
  ];
  for (const [slug, card, name, level, value, active] of cases) {
    const c = damage(cards({ [slug]: card })).config.cards[name];
    assert.deepEqual([c.active, c.level, c.value], [active, level, Math.round(value * 1e9) / 1e9], name);
  }
  // A card the library has no template for is held at 7.
  const bare = Object.assign({}, lib, { CARD_TEMPLATES: lib.CARD_TEMPLATES.map((t) => (t.id === "eb" ? Object.assign({}, t, { values: [] }) : t)) });
  assert.equal(Inputs.buildDamage(bare, rootOf(cards({ enemy_balance: { level: 9 } })), {}).config.cards["Enemy Balance"].level, 7);
  assert.equal(damage(cards({ damage: { level: 1, active: false } })).config.cardsEquipped, false);
  assert.equal(damage(cards({ coins: { level: 1 } })).config.cardsEquipped, true, "any card in the preset counts");
});

test("mastery rows are the zero row, active only for an unlocked card in the preset with its mastery", () => {
  const zero = lib.zeroEffectiveDamageConfig().cards["Damage Mastery"];
  const cases = [
    // saved Damage card, active
    [{ level: 5, mastery: true }, true],
    [{ level: 5, mastery: false }, false],
    [{ level: 5, mastery: true, active: false }, false],
    [{ level: 5, mastery: true, unlocked: false }, false],
  ];
  for (const [card, active] of cases) {
    const d = damage(Object.assign(cards({ damage: card }), ALL_TIERS_OPEN));
    assert.deepEqual(d.config.cards["Damage Mastery"], Object.assign({}, zero, { active, level: 0 }), JSON.stringify(card));
    assert.equal(d.excludeReasons["lab.damageMastery"], card.mastery ? undefined : "card mastery locked");
  }
  // The other mastery rows read their own card.
  const d = damage(Object.assign(cards({ demon_mode: { mastery: true }, super_tower: { mastery: true, active: false } }), ALL_TIERS_OPEN));
  assert.deepEqual([d.config.cards["Demon Mode Mastery"].active, d.config.cards["Super Tower Mastery"].active], [true, false]);
  assert.deepEqual([d.excludeReasons["lab.demonModeMastery"], d.excludeReasons["lab.superTowerMastery"], d.excludeReasons["lab.rangeMastery"]], [undefined, undefined, "card mastery locked"]);
});

// ---- step 5: perks -----------------------------------------------------------------------------

test("damage perks: auto-pick takes every unbanned perk in its order, by hand the last run's picks", () => {
  const cases = [
    // choices, perk, on, note
    [{ AutoPickPerk: true, AutoPickOrder: [1, 4, 40], BannedPerksIndex: [1] }, "Damage", false, "banned"],
    [{ AutoPickPerk: true, AutoPickOrder: [1, 4, 40], BannedPerksIndex: [1] }, "Bounce Shot", true, "auto-pick"],
    [{ AutoPickPerk: true, AutoPickOrder: [1, 4, 40], BannedPerksIndex: [] }, "Boss Health Trade-off", true, "auto-pick"],
    [{ AutoPickPerk: true, AutoPickOrder: [1, 4, 40], BannedPerksIndex: [] }, "Enemy Damage Trade-off", false, "auto-pick"],
    [{ AutoPickPerk: true, AutoPickOrder: [28, 20, 25, 23, 22, 43], BannedPerksIndex: [25] }, "Chain Lightning Damage", false, "banned"],
    [{ AutoPickPerk: true, AutoPickOrder: [28, 20, 25, 23, 22, 43], BannedPerksIndex: [25] }, "Spotlight Damage Bonus", true, "auto-pick"],
    [{ AutoPickPerk: false, PerksPicked: [{ Wave: 3, Perk: 4 }, { Wave: 9, Perk: 22 }] }, "Bounce Shot", true, "last run"],
    [{ AutoPickPerk: false, PerksPicked: [{ Wave: 3, Perk: 4 }, { Wave: 9, Perk: 22 }] }, "Death Wave Quantity", true, "last run"],
    [{ AutoPickPerk: false, PerksPicked: [{ Wave: 3, Perk: 4 }] }, "Extra Inner Mines", false, "last run"],
    [{ AutoPickPerk: false, PerksPicked: [{ Wave: 3, Perk: 20 }] }, "More Smart Missiles", true, "last run"],
  ];
  for (const [choices, name, on, note] of cases) {
    const d = damage(choices);
    assert.deepEqual([d.config.perks[name], d.provenance[`config.perks.${name}`].note], [on, note], `${name} with ${JSON.stringify(choices)}`);
  }
  const d = damage(labs({ "Unlock Perks": 1 }));
  assert.deepEqual([d.config.perksEquipped, d.config.perkQuantity, d.config.bounceShotPerkTargets], [true, { damage: 5, bounceShot: 3 }, 2]);
  assert.equal(damage(labs({})).config.perksEquipped, false);
});

// ---- step 6: ultimate weapons ---------------------------------------------------------------------

test("weapon values: the stone chart at the save's level, held at its last row, then the screen's text, then the zero row", () => {
  const dw = chartOf("Death Wave").stats;
  const last = dw[0].levels[dw[0].levels.length - 1];
  const beyond = last.level + 7;
  const d = damage(weapons({ "Death Wave": { levels: [beyond, 2, 3] } }));
  const row = d.config.ultimateWeapons.deathWave;
  assert.deepEqual([row.unlocked, row.damage, row.quantity, row.cooldown, row.vaultPct], [true, Inputs.weaponValue(last.value), Inputs.weaponValue(dw[1].levels[2].value), Inputs.weaponValue(dw[2].levels[3].value), 0]);
  assert.match(d.provenance["config.ultimateWeapons.deathWave"].note, /last row/);
  assert.equal(d.levels.stone.deathWaveDamage, beyond, "the stone level stays the save's");
  // Percent stats as fractions; Spotlight's angle keeps its degrees.
  const cl = damage(weapons({ "Chain Lightning": { levels: [0, 0, 4] }, Spotlight: { levels: [0, 3, 2] } })).config;
  assert.equal(cl.ultimateWeapons.chainLightning.chance, Inputs.weaponValue(chartOf("Chain Lightning").stats[2].levels[4].value));
  assert.ok(cl.ultimateWeapons.chainLightning.chance < 1);
  assert.equal(cl.ultimateWeapons.spotlight.angle, Inputs.weaponValue(chartOf("Spotlight").stats[1].levels[3].value));
  assert.equal(cl.spotlightQuantity, Inputs.weaponValue(chartOf("Spotlight").stats[2].levels[2].value));
  assert.equal(damage(weapons({})).config.spotlightQuantity, 1);

  // Without a chart for the weapon: the screen's text, and with a dash there the zero row.
  const noChart = (display) => {
    const charts = Object.assign({}, lib.uwStoneChartData);
    delete charts.death_wave;
    return Object.assign({}, lib, {
      uwStoneChartData: charts,
      buildUltimateWeaponSaveRows: (reading) => lib.buildUltimateWeaponSaveRows(reading).map((w) => (w.name === "Death Wave" ? Object.assign({}, w, { stats: w.stats.map((s, i) => Object.assign({}, s, { display: i === 0 ? display : "—" })) }) : w)),
    });
  };
  const root = rootOf(weapons({ "Death Wave": { levels: [4, 1, 1] } }));
  const zero = lib.zeroEffectiveDamageConfig().ultimateWeapons.deathWave;
  const shown = Inputs.buildDamage(noChart("x898"), root, {}).config.ultimateWeapons.deathWave;
  assert.deepEqual([shown.damage, shown.quantity], [898, zero.quantity]);
  assert.equal(Inputs.buildDamage(noChart("—"), root, {}).config.ultimateWeapons.deathWave.damage, zero.damage);
});

test("weapon rows: + stat only when owned, stone levels in screen order with −1 for a + not owned, heat-up and area inside their weapons", () => {
  const sm = chartOf("Smart Missiles").stats;
  const owned = damage(weapons({ "Smart Missiles": { levels: [5, 2, 1], plus: 3 }, "Chrono Field": { levels: [1, 4, 2] } }));
  assert.equal(owned.config.ultimateWeapons.smartMissiles.plus, Inputs.weaponValue(sm[3].levels[3].value));
  assert.deepEqual(["smartMissileDamage", "smartMissileQuantity", "smartMissileCooldown", "smartMissileCoverFire"].map((k) => owned.levels.stone[k]), [5, 2, 1, 3]);
  assert.deepEqual([owned.levels.stone.chronoFieldSlow, owned.levels.stone.chronoFieldChronoLoop], [4, -1]);
  assert.equal(owned.options.uwPlusOwnedCount, 1);
  const without = damage(weapons({ "Smart Missiles": { levels: [5, 2, 1] } }));
  assert.equal("plus" in without.config.ultimateWeapons.smartMissiles, false);
  assert.equal(without.levels.stone.smartMissileCoverFire, -1);
  for (const key of ["smartMissiles", "poisonSwamp", "innerLandMines"]) assert.deepEqual([without.config.ultimateWeapons[key].heatUpHits, without.config.ultimateWeapons[key].areaOfEffect], [1, 1], key);
  assert.equal("heatUpHits" in without.config, false);
  assert.equal("heatUpHits" in without.config.ultimateWeapons.deathWave, false);
  // Stone keys of a weapon not owned are not open.
  assert.equal(without.excludeReasons["stone.poisonSwampDamage"], "needs Poison Swamp");
  assert.equal(without.excludeReasons["stone.smartMissileDamage"], undefined);
});

test("the + stat at −1 stays off the stone path and out of the value; owned, it is ranked", () => {
  const plan = (d) => lib.planEffectiveDamagePath(d.config, d.levels, "stone", 400, d.options);
  const without = damage(weapons({ "Smart Missiles": { levels: [5, 2, 1] } }));
  const p = plan(without);
  assert.equal(p.steps.some((s) => s.id === "stone.smartMissileCoverFire"), false);
  assert.ok(p.excluded.some((e) => e.sheetName === "Smart Missiles Cover Fire" && e.reason === "no + stat yet"));
  assert.ok(p.startingEffectiveDamage > 0);
  // The value does not shrink for the −1 level.
  const zeroed = JSON.parse(JSON.stringify(without));
  zeroed.levels.stone.smartMissileCoverFire = 0;
  assert.equal(p.startingEffectiveDamage, lib.planEffectiveDamagePath(zeroed.config, zeroed.levels, "stone", 1, zeroed.options).startingEffectiveDamage);
  const owned = damage(weapons({ "Smart Missiles": { levels: [5, 2, 1], plus: 0 } }));
  assert.ok(plan(owned).steps.some((s) => s.id === "stone.smartMissileCoverFire"));
});

test("weapon switches: Chrono Field, the shock multiplier with its lab, and the Ultimate Damage relic", () => {
  const relicState = Array(70).fill(0);
  relicState[lib.RELIC_ENUM.find((e) => e.label === "Ultimate Spark").value] = 1;
  const cases = [
    // extra, chronoFieldEnabled, shockMultiplierUnlocked, relic
    [Object.assign(weapons({ "Chain Lightning": {}, "Chrono Field": {} }), labs({ "Chain Lightning - Shock": 1 }), { RelicsUnlocked: relicState }), true, true, 0.1],
    [Object.assign(weapons({ "Chain Lightning": {} }), labs({})), false, false, 0],
    [Object.assign(weapons({}), labs({ "Chain Lightning - Shock": 1 })), false, false, 0],
  ];
  for (const [extra, chrono, shock, relic] of cases) {
    const c = damage(extra).config;
    assert.deepEqual([c.chronoFieldEnabled, c.shockMultiplierUnlocked, c.ultimateWeaponDamageRelicPct, c.ultimateWeaponDamageVaultPct, c.ultimateWeaponAdditionalDamage], [chrono, shock, relic, 0, 1 + relic]);
  }
});

// ---- step 7: Amplify Bot --------------------------------------------------------------------------

test("Amplify Bot: stats with its labs, cooldown at least 1 second, the zero row when off or missing", () => {
  const def = lib.BOT_UPGRADES_DATA.find((d) => d.name === "Amplify Bot");
  const stat = (key, level) => {
    const s = def.stats.find((x) => x.key === key);
    return s.base + s.perLevel * level;
  };
  // Levels in the bot's stat order: bonus, cooldown, duration, range.
  const bots = (unlocked, active, levels, plus) => ({
    BotUnlocked: [true, true, true, unlocked], BotActive: [true, false, true, active],
    BotLevels: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0].concat(levels), BotPlusUnlocked: [false, false, false, plus !== undefined], BotPlusLevel: [0, 0, 0, plus || 0],
  });
  assert.deepEqual(def.statOrder, ["bonus", "cooldown", "duration", "range"]);
  const cases = [
    // bots, labs, expected row (null: the zero row) and note
    [bots(true, true, [4, 10, 6, 2], 3), { "Amplify Bot - Duration": 4, "Amplify Bot - Cooldown": 5 }, { unlocked: true, durationSeconds: stat("duration", 6) + 2, cooldownSeconds: stat("cooldown", 10) - 5, bonus: stat("bonus", 4), rangeMetres: stat("range", 2), echoingShotLevel: 3, allBotsOwned: true }, "bot stats and labs"],
    [bots(true, true, [0, 20, 0, 0]), { "Amplify Bot - Cooldown": 60 }, { unlocked: true, durationSeconds: stat("duration", 0), cooldownSeconds: 1, bonus: stat("bonus", 0), rangeMetres: stat("range", 0), echoingShotLevel: -1, allBotsOwned: true }, "bot stats and labs"],
    [bots(true, false, [4, 10, 6, 2]), {}, null, "Amplify Bot off in the bot preset"],
    [bots(false, false, [0, 0, 0, 0]), {}, null, "no Amplify Bot"],
  ];
  for (const [extra, labLevels, want, note] of cases) {
    const d = damage(Object.assign(extra, labs(labLevels)));
    assert.deepEqual(d.config.amplifyBot, want || lib.zeroEffectiveDamageConfig().amplifyBot, note);
    assert.equal(d.provenance["config.amplifyBot"].note, note);
  }
  const notAll = damage(Object.assign(bots(true, true, [0, 0, 0, 0]), { BotUnlocked: [true, false, true, true] }));
  assert.equal(notAll.config.amplifyBot.allBotsOwned, false);
});

test("dissonance: the attack track with the ultimate weapon track inside", () => {
  const d = damage({ CurrentTier: 2, DissonanceDamageBoost: [0, 10, 700], DissonanceUltDamageBoost: [0, 0, 0] });
  assert.deepEqual([d.config.dissonance.active, d.config.dissonance.tierPersonalBest, d.config.dissonance.ultimateWeapon.active], [true, 700, false]);
  const uw = damage({ CurrentTier: 2, DissonanceDamageBoost: [], DissonanceUltDamageBoost: [0, 0, 40] });
  assert.deepEqual([uw.config.dissonance.active, uw.config.dissonance.ultimateWeapon.tierPersonalBest], [false, 40]);
});

// ---- steps 8 and 9: levels and switches ----------------------------------------------------------

test("levels: every damage lab by its name, enhancements by code, vault keys listed and never priced as bonus", () => {
  const names = {
    damage: "Damage", damageMastery: "Damage Mastery", standardPerksBonus: "Standard Perks Bonus", improveTradeOffPerks: "Improve Trade-off Perks", shockMultiplier: "Shock Multiplier",
    demonModeMastery: "Demon Mode Mastery", startingCash: "Starting Cash", criticalChanceMastery: "Critical Chance Mastery", criticalFactor: "Critical Factor", superCritChance: "Super Crit Chance",
    superCritMulti: "Super Crit Mult", attackSpeed: "Attack Speed", attackSpeedMastery: "Attack Speed Mastery", range: "Range", damagePerMeter: "Damage / Meter", rangeMastery: "Range Mastery",
    superTowerBonus: "Super Tower Bonus", superTowerMastery: "Super Tower Mastery", maxRendArmorMultiplier: "Max Rend Armor Multiplier", spotlightMissiles: "Spotlight Missiles",
    swampRend: "Swamp Rend - Basic Enemies", deathWaveDamageAmplifier: "Death Wave Damage Amplifier", missileAmplifier: "Missile Amplifier", innerLandMineChronoJump: "Inner Land Mine - Chrono Jump",
    ultimateCritMastery: "Ultimate Crit Mastery", assistBonusCannon: "Assist Module Bonus - Cannon", assistSubstatCannon: "Assist Module Substats - Cannon", assistSubstatArmor: "Assist Module Substats - Armor",
    assistBonusCore: "Assist Module Bonus - Core", assistSubstatCore: "Assist Module Substats - Core", primaryModuleBonusCannon: "Primary Module Bonus - Cannon", primaryModuleBonusCore: "Primary Module Bonus - Core",
    dissonantEchoAttack: "Dissonant Echo - Attack", dissonantEchoUltimateWeapons: "Dissonant Echo - Ultimate Weapons",
  };
  const levels = {};
  Object.values(names).forEach((n, i) => (levels[n] = i + 1));
  const d = damage(Object.assign(labs(levels), { EnhancementLevel: [1, 2, 3, 4, 5, 6], EnhancementUtilityLevel: [0, 0, 7] }));
  for (const key of Object.keys(names)) assert.equal(d.levels.lab[key], levels[names[key]], key);
  assert.deepEqual(Object.keys(d.levels.lab).sort(), Object.keys(names).sort(), "the planner's lab band is the damage labs");
  const coin = { enhancementDamage: 1, enhancementAttackSpeed: 2, enhancementCriticalFactor: 3, enhancementDamagePerMeter: 4, enhancementSuperCritMult: 5, enhancementRendArmor: 6, enhancementCashBonus: 7 };
  for (const key of Object.keys(coin)) assert.equal(d.levels.coin[key], coin[key], key);

  const vault = damage({ Vault: { Levels: { "power/Attack/Damage": 2, "power/Attack/Crit Factor": 0, "power/Attack/Bounce Shot Chance": 4, "power/Ultimate Weapons/Ultimate Damage": 1 } } });
  assert.deepEqual([vault.levels.keys.damage, vault.levels.keys.criticalFactor, vault.levels.keys.bounceShotChance, vault.levels.keys.ultimateWeaponDamage], [2, 0, 4, 1]);
  assert.deepEqual(vault.vault, [{ path: "levels.keys.damage", name: "Damage", level: 2 }, { path: "levels.keys.bounceShotChance", name: "Bounce Shot Chance", level: 4 }, { path: "levels.keys.ultimateWeaponDamage", name: "Ultimate Damage", level: 1 }]);
  for (const name of Object.keys(vault.config.stats)) assert.equal(vault.config.stats[name].vaultPct, 0, name);
  const none = damage({ Vault: null });
  assert.deepEqual([none.levels.keys.damage, none.provenance["levels.keys.damage"].note, none.vault], [0, "no vault in this save", []]);
});

test("switches: all weapons owned, owned + stats, coins per hour from recent runs", () => {
  const all = {};
  for (const n of UW) all[n] = { plus: n === "Spotlight" || n === "Golden Tower" ? 1 : undefined };
  const cases = [
    // weapons, allUltimateWeaponsOwned, uwPlusOwnedCount
    [all, true, 2],
    [Object.assign({}, all, { "Black Hole": undefined }), false, 2],
    [{}, false, 0],
  ];
  for (const [given, allOwned, plus] of cases) {
    const d = damage(weapons(given));
    assert.deepEqual([d.options.allUltimateWeaponsOwned, d.options.uwPlusOwnedCount], [allOwned, plus]);
  }
  const d = damage({});
  assert.equal(d.options.coinsPerHour, lib.computeCoinsPerHourFromSaveRoot(rootOf({})));
  assert.equal(d.provenance["options.coinsPerHour"].note, "battle history");
  assert.equal(damage({ BattleHistory: [] }).provenance["options.coinsPerHour"], undefined);
});

// ---- step 10: not open ------------------------------------------------------------------------------

test("not open: weapon labs, card masteries, tier unlocks, assist and primary modules", () => {
  const open = (extra) => Object.assign({}, ALL_TIERS_OPEN, extra);
  const cases = [
    // what, extra, planner id, reason (undefined: open)
    ["weapon lab without its weapon", open(weapons({})), "lab.spotlightMissiles", "needs Spotlight"],
    ["weapon lab with its weapon", open(weapons({ Spotlight: {} })), "lab.spotlightMissiles", undefined],
    ["started weapon lab without its weapon", open(Object.assign(weapons({}), labs({ "Missile Amplifier": 2 }))), "lab.missileAmplifier", undefined],
    ["shock multiplier", open(weapons({ "Death Wave": {} })), "lab.shockMultiplier", "needs Chain Lightning"],
    ["mastery lab, mastery locked", open(cards({ attack_speed: { level: 3 } })), "lab.attackSpeedMastery", "card mastery locked"],
    ["started mastery lab, mastery locked", open(Object.assign(cards({}), labs({ "Range Mastery": 3 }))), "lab.rangeMastery", "card mastery locked"],
    ["mastery lab below its tier", Object.assign(cards({ attack_speed: { mastery: true } }), { HighestWaveThisTier: Array(25).fill(50) }), "lab.attackSpeedMastery", "unlocks at wave 100 on Tier 16"],
    ["mastery lab open", open(cards({ attack_speed: { mastery: true } })), "lab.attackSpeedMastery", undefined],
    ["lab below its tier", Object.assign(labs({}), { HighestWaveThisTier: Array(25).fill(50) }), "lab.superCritChance", "unlocks at wave 100 on Tier 11"],
    ["started lab below its tier", Object.assign(labs({ "Super Crit Chance": 1 }), { HighestWaveThisTier: Array(25).fill(50) }), "lab.superCritChance", undefined],
    ["echo below its tier", Object.assign(labs({}), { HighestWaveThisTier: Array(25).fill(50) }), "lab.dissonantEchoUltimateWeapons", "unlocks at wave 60 on Tier 17"],
    ["stone key of a weapon not owned", open(weapons({})), "stone.innerLandMineCooldown", "needs Inner Land Mines"],
    ["no assist Cannon: lab", open(modules(FOUR)), "lab.assistBonusCannon", "no assist Cannon module"],
    ["no assist Cannon: coin row", open(modules(FOUR)), "coin.assistModuleCannon", "no assist Cannon module"],
    ["no assist Cannon: stones", open(modules(FOUR)), "stone.assistSubstatCannonStone", "no assist Cannon module"],
    ["no assist Armor", open(modules(FOUR)), "lab.assistSubstatArmor", "no assist Armor module"],
    ["no assist Core", open(modules(FOUR)), "stone.assistBonusCoreStone", "no assist Core module"],
    ["assist Cannon present", open(modules(FOUR, [], [{ info: CANNON, type: 0 }])), "coin.assistModuleCannon", undefined],
    ["assist Cannon present: lab", open(modules(FOUR, [], [{ info: CANNON, type: 0 }])), "lab.assistSubstatCannon", undefined],
    ["no primary Cannon", open(modules([null, { info: ARMOR }, { info: GENERATOR }, { info: CORE }])), "coin.primaryModuleCannon", "no Cannon module"],
    ["no primary Cannon: its bonus lab", open(modules([null, { info: ARMOR }, { info: GENERATOR }, { info: CORE }])), "lab.primaryModuleBonusCannon", "no Cannon module"],
    ["primary Core at level 0", open(modules([{ info: CANNON }, { info: ARMOR }, { info: GENERATOR }, { info: CORE, level: 0 }])), "coin.primaryModuleCore", "no Core module"],
    ["primary Core present", open(modules(FOUR)), "lab.primaryModuleBonusCore", undefined],
  ];
  for (const [what, extra, id, reason] of cases) {
    const d = damage(extra);
    assert.equal(d.excludeReasons[id], reason, what);
    assert.equal(d.options.excludeReasons[id], reason, what);
    assert.equal(d.options.excludeIds.includes(id), reason !== undefined, what);
  }
  const d = damage({});
  assert.deepEqual(d.options.excludeIds.slice().sort(), Object.keys(d.excludeReasons).sort());
});

test("mastery and echo coin rows share their lab's reason when the planner has them", () => {
  const withCoin = Object.assign({}, lib, { ZERO_EFFECTIVE_DAMAGE_LEVELS: JSON.parse(JSON.stringify(lib.ZERO_EFFECTIVE_DAMAGE_LEVELS)) });
  Object.assign(withCoin.ZERO_EFFECTIVE_DAMAGE_LEVELS.coin, { damageMastery: 0, dissonantEchoAttack: 0 });
  const root = rootOf(Object.assign(cards({}), { HighestWaveThisTier: Array(25).fill(10) }));
  const d = Inputs.buildDamage(withCoin, root, {});
  assert.deepEqual([d.excludeReasons["lab.damageMastery"], d.excludeReasons["coin.damageMastery"]], ["card mastery locked", "card mastery locked"]);
  assert.deepEqual([d.excludeReasons["lab.dissonantEchoAttack"], d.excludeReasons["coin.dissonantEchoAttack"]], ["unlocks at wave 60 on Tier 17", "unlocks at wave 60 on Tier 17"]);
  // The library's own planner has no such coin rows, so only the labs carry it.
  assert.equal(Inputs.buildDamage(lib, root, {}).excludeReasons["coin.damageMastery"], undefined);
});

test("the planner reports a not-open row with the inputs' reason and never buys it", () => {
  const d = damage(Object.assign(weapons({}), ALL_TIERS_OPEN));
  const p = lib.planEffectiveDamagePath(d.config, d.levels, "lab-time", 400, d.options);
  assert.equal(p.steps.some((s) => s.id === "lab.spotlightMissiles"), false);
  assert.ok(p.excluded.some((e) => e.sheetName === "Spotlight Missiles" && e.reason === "needs Spotlight"));
});

// ---- the planner reads the configuration -----------------------------------------------------------

test("the damage planner weighs rows by the configuration: a changed input changes the plan", () => {
  const base = { ...ALL_TIERS_OPEN, ...weapons({ "Death Wave": { levels: [3, 1, 1] }, "Chain Lightning": { levels: [3, 1, 1] } }), ...labs({ "Workshop Enhancements": 1, "Chain Lightning - Shock": 1 }) };
  const ids = (d, variant) => lib.planEffectiveDamagePath(d.config, d.levels, variant, 145, d.options).steps.map((s) => `${s.id}:${s.level}`);
  const first = (list, id) => list.findIndex((s) => s.startsWith(`${id}:`));
  const before = damage(base);
  const cases = [
    // override path, value, variant, row that must come earlier (or, with false, later or not at all)
    ["config.hasRendArmour", true, "lab-time", "lab.maxRendArmorMultiplier", true],
    ["config.cards.Super Tower.active", true, "lab-time", "lab.superTowerBonus", true],
    ["config.dissonance.active", false, "lab-time", "lab.dissonantEchoAttack", false],
    ["config.ultimateWeapons.deathWave.unlocked", false, "stone", "stone.deathWaveQuantity", false],
    ["config.shockMultiplierUnlocked", false, "lab-time", "lab.shockMultiplier", false],
    ["config.superCritChanceBase", 60, "coin", "coin.enhancementSuperCritMult", true],
  ];
  for (const [p, value, variant, row, earlier] of cases) {
    const after = damage(base, { [p]: value });
    assert.equal(after.provenance[p].source, "user", p);
    const a = ids(before, variant);
    const b = ids(after, variant);
    assert.notDeepEqual(b, a, p);
    if (earlier) assert.ok(first(b, row) >= 0 && (first(a, row) < 0 || first(b, row) < first(a, row)), `${p}: ${row} at ${first(a, row)} then ${first(b, row)}`);
    else assert.ok(first(a, row) >= 0 && (first(b, row) < 0 || first(b, row) > first(a, row)), `${p}: ${row} at ${first(a, row)} then ${first(b, row)}`);
  }
  // Inputs that change the tower's damage change the starting value.
  const start = (d) => lib.planEffectiveDamagePath(d.config, d.levels, "lab-time", 1, d.options).startingEffectiveDamage;
  for (const [p, value] of [["config.towerDamageBase", 500], ["config.amplifyBot.unlocked", true], ["config.perksEquipped", true]]) {
    const after = damage(Object.assign({ AutoPickPerk: true, AutoPickOrder: [1] }, base), Object.assign({ "config.amplifyBot.bonus": 3, "config.amplifyBot.durationSeconds": 20 }, { [p]: value }));
    assert.notEqual(start(after), start(damage(Object.assign({ AutoPickPerk: true, AutoPickOrder: [1] }, base), { "config.amplifyBot.bonus": 3, "config.amplifyBot.durationSeconds": 20 })), p);
  }
});

test("the zero configuration and levels cover every row the inputs write", () => {
  const zero = lib.zeroEffectiveDamageConfig();
  const d = damage({});
  // Every stat, substat, unique, card, perk and weapon the builder writes exists in the zero row.
  for (const group of ["stats", "substats", "uniques", "cards", "perks", "ultimateWeapons"]) {
    assert.deepEqual(Object.keys(d.config[group]).sort(), Object.keys(zero[group]).sort(), group);
  }
  for (const band of ["lab", "coin", "stone", "keys"]) assert.deepEqual(Object.keys(d.levels[band]).sort(), Object.keys(lib.ZERO_EFFECTIVE_DAMAGE_LEVELS[band]).sort(), band);
  assert.notEqual(lib.zeroEffectiveDamageConfig(), zero, "a fresh copy each call");
});

// ---- the damage page's notes ---------------------------------------------------------------------

class FrontendFiles extends ResourceLoader {
  fetch(url) {
    const p = new URL(url).pathname;
    if (!p.endsWith(".js")) return Promise.resolve(Buffer.from(""));
    const file = path.join(FRONTEND_DIR, p);
    if (!fs.existsSync(file)) return Promise.reject(new Error(`no ${p}`));
    return Promise.resolve(fs.readFileSync(file));
  }
}

async function damagePageNotes(extra) {
  const ex = Object.assign(makeExport(), extra);
  const text = JSON.stringify(ex);
  const p = await openPage({
    storage: { "mavrikon.activeRoute": "paths" },
    resources: new FrontendFiles(),
    before: (window) => {
      window.TextEncoder = TextEncoder;
      window.TextDecoder = TextDecoder;
    },
  });
  try {
    p.transport.answer("GET", "/api/game/profile", { refreshing: false, status: "ready", error: null, profile: { source: "tool_export", identity: { account_key: "playfab-" + "d".repeat(64) } } });
    p.transport.answer("GET", "/api/game/tool-export", { export: text, meta: { sha256: "d".repeat(64), bytes: text.length, export_version: 1, exported_at: ex.ExportedAt, acquired_at: ex.ExportedAt } });
    for (let i = 0; i < 3000 && p.eval("upgradePathsState.load.status") === "loading"; i += 1) {
      await new Promise((r) => setTimeout(r, 10));
      await settle(2);
    }
    await settle();
    const notes = {};
    for (const variant of ["lab-time", "stone"]) {
      for (const [k, v] of [["metric", "damage"], ["dvariant", variant]]) {
        const el = p.$(`[data-action="paths-set"][data-k="${k}"][data-v="${v}"]`);
        assert.ok(el, `no ${k} ${v}`);
        el.click();
        for (let i = 0; i < 3000 && p.eval("upgradePathsState.load.status") !== "ready" && p.eval("upgradePathsState.load.status") !== "error"; i += 1) await settle(2);
        await settle();
      }
      assert.equal(p.eval("upgradePathsState.load.status"), "ready", p.eval("upgradePathsState.load.error"));
      notes[variant] = p.$(".paths-lower").textContent;
    }
    assert.deepEqual(p.errors, []);
    return notes;
  } finally {
    p.close();
  }
}

const ASSIST_NOTE = "Unique effects on assist modules count for nothing here; only the primary module’s unique is read.";
const PLUS_NOTE = "Ultimate weapon + stats are ranked at their level; their value is the sheet’s.";

test("damage page: the assist-unique note with an assist module, the + stat note on the stone path with a + owned", async () => {
  const plain = await damagePageNotes({});
  assert.ok(plain["lab-time"].includes("Planned against the sheet’s default wave"));
  for (const v of ["lab-time", "stone"]) assert.ok(!plain[v].includes(ASSIST_NOTE) && !plain[v].includes(PLUS_NOTE), v);

  const m = makeExport();
  const extra = Object.assign(
    { Modules: m.Modules.concat([{ Guid: "m-assist", InfoIndex: 17, Rarity: 5, Level: 30, Effects: [] }]), AssistModuleSlots: [{ Unlocked: true, Type: 0, Level: 1, EquippedModule: { Guid: "m-assist" } }] },
    { UltimateWeaponPlusUnlocked: [false, true, false, false, false, false, false, false, false], UltimateWeaponPlusLevel: [0, 2, 0, 0, 0, 0, 0, 0, 0] },
  );
  const rich = await damagePageNotes(extra);
  assert.ok(rich["lab-time"].includes(ASSIST_NOTE));
  assert.ok(!rich["lab-time"].includes(PLUS_NOTE), "the + note belongs to the stone path");
  assert.ok(rich.stone.includes(PLUS_NOTE));
});
