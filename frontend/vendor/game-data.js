// Mavrikon game data: a small library of the game's catalogue tables and save readers for
// the profile pages. It reads the game's tool export (decoded to a camelCase root) and
// answers empty or partial readings for fields an export lacks, never throwing for them.
(function (root) {
  "use strict";

  const NAME = "Mavrikon game data";
  const VERSION = "0.1.0";
  const DATA_VERSION = "2026.12";
  const SDK_COMMIT = "mavrikon-local-0001";
  const SOURCE_URL = "https://mavrikon.example/game-data";
  const LICENSE_URL = "https://mavrikon.example/game-data/license";
  const CREDITS = {
    text: "Planner formulas follow the community's effective-stat planning sheet.",
    sheetUrl: "https://mavrikon.example/game-data/sheet",
  };

  // ---- reading helpers --------------------------------------------------------------------

  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const num = (v, d = 0) => {
    const n = typeof v === "number" ? v : Number(v);
    return Number.isFinite(n) ? n : d;
  };
  // A list as the export writes it, or a shaped array as the save decoder writes it.
  const list = (v) => (Array.isArray(v) ? v : isObj(v) && Array.isArray(v.values) ? v.values : []);
  const fold = (s) => String(s === null || s === undefined ? "" : s).toLowerCase().replace(/[^a-z0-9]/g, "");
  const slugOf = (s) => String(s || "").toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_|_$/g, "");
  const truthy = (v) => v === true || (typeof v === "number" && v > 0);

  // The save root's own fields are camelCase; nested records keep the export's names, and
  // the readers below take either spelling of a nested field.
  function camelRoot(value) {
    const out = {};
    for (const key of Object.keys(value)) out[key ? key[0].toLowerCase() + key.slice(1) : key] = value[key];
    return out;
  }
  function field(record, name) {
    if (!isObj(record)) return undefined;
    if (record[name] !== undefined) return record[name];
    return record[name[0].toUpperCase() + name.slice(1)];
  }

  function decodeInflatedSave(bytes) {
    const text = typeof bytes === "string" ? bytes : new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const parsed = JSON.parse(text.replace(/^\uFEFF/, ""));
    if (!isObj(parsed)) throw new Error("The export is not a JSON object");
    return camelRoot(parsed);
  }

  function readDurationSecondsFromSave(value) {
    if (typeof value === "number") return value;
    if (typeof value === "string") {
      const parts = value.split(":").map(Number);
      if (parts.length === 3 && parts.every(Number.isFinite)) return parts[0] * 3600 + parts[1] * 60 + parts[2];
      return num(value, NaN);
    }
    if (isObj(value) && value.$timespan_ticks !== undefined) return num(value.$timespan_ticks) / 1e7;
    return NaN;
  }

  const ENEMY_TYPES = ["Basic", "Fast", "Tank", "Ranged", "Boss", "Protector", "Elite", "Vampire", "Ray", "Scatter", "Saboteur", "Commander", "Overcharge"];
  function getKilledByFromSave(raw, fallback) {
    if (typeof raw === "string" && raw.trim()) return raw.trim();
    const n = Number(raw);
    if (Number.isInteger(n) && n >= 0 && n < ENEMY_TYPES.length) return ENEMY_TYPES[n];
    return fallback === undefined ? "Unknown" : fallback;
  }

  // ---- catalogue: labs ----------------------------------------------------------------------

  // Level tables grow geometrically from a first duration (seconds) and cost.
  function levelTable(count, firstSeconds, firstCost) {
    const rows = [];
    for (let level = 1; level <= count; level += 1) {
      const s = Math.round(firstSeconds * Math.pow(1.12, level - 1));
      const h = Math.floor(s / 3600);
      const m = Math.floor((s % 3600) / 60);
      rows.push({ level, duration: `${h}:${m}:${s % 60}`, cost: Math.round(firstCost * Math.pow(1.15, level - 1)) });
    }
    return rows;
  }

  const LAB_ROWS = [
    ["Game Speed", "Main", 7, 3600, 5000],
    ["Labs Speed", "Main", 99, 1800, 2000],
    ["Labs Coin Discount", "Main", 99, 1800, 2000],
    ["Workshop Attack Discount", "Main", 40, 1200, 1500],
    ["Damage", "Attack", 100, 600, 500],
    ["Attack Speed", "Attack", 100, 600, 500],
    ["Critical Factor", "Attack", 100, 600, 500],
    ["Health", "Defense", 100, 600, 500],
    ["Health Regen", "Defense", 100, 600, 500],
    ["Defense %", "Defense", 100, 600, 500],
    ["Cash Bonus", "Utility", 50, 900, 800],
    ["Coins Bonus", "Utility", 50, 900, 800],
    ["Unlock Perks", "Perks", 1, 7200, 20000],
    ["Perk Option Quantity", "Perks", 4, 7200, 20000],
    ["First Perk Choice", "Perks", 5, 7200, 20000],
    ["Auto Pick Perks", "Perks", 1, 7200, 20000],
    ["Ban Perks", "Perks", 5, 7200, 20000],
    ["Auto Pick Ranking", "Perks", 10, 7200, 20000],
    ["Standard Perks Bonus", "Perks", 10, 7200, 20000],
    ["Improve Trade-off Perks", "Perks", 10, 7200, 20000],
    ["Waves Required", "Perks", 10, 7200, 20000],
    ["Workshop Enhancements", "Main", 1, 36000, 100000],
    ["Coins Mastery", "Mastery", 9, 36000, 100000],
    ["Wave Skip Mastery", "Mastery", 9, 36000, 100000],
  ];
  // Damage labs, appended so the save's lab indices keep their meaning.
  LAB_ROWS.push(
    ["Light Speed Shots", "Attack", 1, 36000, 50000],
    ["Damage Mastery", "Mastery", 9, 36000, 100000],
    ["Shock Multiplier", "Ultimate Weapons", 30, 7200, 40000],
    ["Demon Mode Mastery", "Mastery", 9, 36000, 100000],
    ["Starting Cash", "Utility", 40, 1200, 1500],
    ["Critical Chance Mastery", "Mastery", 9, 36000, 100000],
    ["Super Crit Chance", "Attack", 30, 14400, 400000],
    ["Super Crit Mult", "Attack", 30, 14400, 400000],
    ["Attack Speed Mastery", "Mastery", 9, 36000, 100000],
    ["Range", "Attack", 60, 900, 800],
    ["Damage / Meter", "Attack", 60, 900, 800],
    ["Range Mastery", "Mastery", 9, 36000, 100000],
    ["Super Tower Bonus", "Attack", 20, 7200, 60000],
    ["Super Tower Mastery", "Mastery", 9, 36000, 100000],
    ["Max Rend Armor Multiplier", "Attack", 30, 7200, 60000],
    ["Spotlight Missiles", "Ultimate Weapons", 10, 14400, 300000],
    ["Swamp Rend - Basic Enemies", "Ultimate Weapons", 10, 14400, 300000],
    ["Death Wave Damage Amplifier", "Ultimate Weapons", 20, 14400, 300000],
    ["Missile Amplifier", "Ultimate Weapons", 20, 14400, 300000],
    ["Inner Land Mine - Chrono Jump", "Ultimate Weapons", 10, 14400, 300000],
    ["Ultimate Crit Mastery", "Mastery", 9, 36000, 100000],
    ["Assist Module Bonus - Cannon", "Modules", 20, 28800, 4000000],
    ["Assist Module Substats - Cannon", "Modules", 20, 28800, 4000000],
    ["Assist Module Substats - Armor", "Modules", 20, 28800, 4000000],
    ["Assist Module Bonus - Core", "Modules", 20, 28800, 4000000],
    ["Assist Module Substats - Core", "Modules", 20, 28800, 4000000],
    ["Primary Module Bonus - Cannon", "Modules", 20, 36000, 5000000],
    ["Primary Module Bonus - Core", "Modules", 20, 36000, 5000000],
    ["Dissonant Echo - Attack", "Dissonance", 20, 28800, 3000000],
    ["Dissonant Echo - Ultimate Weapons", "Dissonance", 20, 28800, 3000000],
    ["Shockwave Size", "Defense", 40, 1800, 2000],
    ["Amplify Bot - Duration", "Bots", 20, 7200, 50000],
    ["Amplify Bot - Cooldown", "Bots", 20, 7200, 50000],
    ["Chain Lightning - Shock", "Ultimate Weapons", 1, 36000, 500000],
  );
  const LAB_CATALOG = LAB_ROWS.map(([name, category, levels, seconds, cost], index) => ({
    index,
    name,
    slug: slugOf(name),
    category,
    levels: levelTable(levels, seconds, cost),
  }));
  const LAB_BY_SLUG = new Map(LAB_CATALOG.map((l) => [l.slug, l]));

  function findToolLabBySlug(slug) {
    return LAB_BY_SLUG.get(String(slug || "")) || null;
  }

  function readLabsFromSaveRoot(r) {
    const levels = list(r.researchLevel);
    const percent = list(r.researchPercentComplete);
    const count = Math.max(levels.length, LAB_CATALOG.length);
    const researches = [];
    for (let index = 0; index < count; index += 1) {
      const row = LAB_CATALOG[index];
      researches.push({
        index,
        name: row ? row.name : "",
        slug: row ? row.slug : "",
        category: row ? row.category : "",
        level: num(levels[index]),
        percentComplete: Math.round(num(percent[index]) * 1000) / 10,
      });
    }
    const slots = list(r.labResearchInt);
    const active = list(r.labActiveBool);
    const remaining = list(r.labTimeRemaining);
    const speed = list(r.labSpeedUpSpeed);
    const speedLeft = list(r.labSpeedUpRemainingSeconds);
    const activeQueue = [];
    slots.forEach((research, slotIndex) => {
      const index = num(research, -1);
      if (!truthy(active[slotIndex]) || index < 0) return;
      activeQueue.push({
        slotIndex,
        research: index,
        percentComplete: researches[index] ? researches[index].percentComplete : 0,
        remainingSeconds: num(remaining[slotIndex]),
        speedUp: num(speed[slotIndex], 1),
        speedRemainingSeconds: num(speedLeft[slotIndex]),
      });
    });
    return {
      researches,
      activeQueue,
      slots: slots.length,
      researchesComplete: levels.reduce((a, b) => a + num(b), 0),
      coinsSpent: num(r.totalCoinsSpentOnResearch),
    };
  }

  function labDurationDaysToReachLevel(slug, from, to, speed) {
    const lab = findToolLabBySlug(slug);
    if (!lab) return 0;
    let seconds = 0;
    for (const row of lab.levels) if (row.level > from && row.level <= to) seconds += readDurationSecondsFromSave(row.duration);
    return seconds / 86400 / Math.max(1, num(speed, 1));
  }

  function labCoinsRemainingDetailed(slug, level) {
    const lab = findToolLabBySlug(slug);
    if (!lab) return { coins: 0, levels: 0 };
    const rows = lab.levels.filter((row) => row.level > level);
    return { coins: rows.reduce((a, row) => a + row.cost, 0), levels: rows.length };
  }

  // ---- catalogue: cards ---------------------------------------------------------------------

  const CARD_LEVELS = [1, 2, 3, 4, 5, 6, 7];
  const CARD_MASTERY_LEVELS = [1, 2, 3, 4, 5, 6, 7, 8, 9];
  // Copies held at each star level (index = level).
  const CARD_SAVE_LEVEL_COPY_REQUIREMENTS = [0, 1, 4, 14, 34, 64, 114, 214];
  const CARD_TEMPLATES = [
    ["Damage", "Common", "Increases damage by x", [1.5, 1.75, 2, 2.25, 2.5, 2.75, 3], "multiplier", "Damage Mastery"],
    ["Attack Speed", "Common", "Increases attack speed by x", [1.25, 1.4, 1.55, 1.7, 1.85, 2, 2.15], "multiplier", ""],
    ["Health", "Common", "Increases max health by x", [1.5, 1.75, 2, 2.25, 2.5, 2.75, 3], "multiplier", "Health Mastery"],
    ["Health Regen", "Common", "Increases health regen by x", [2, 2.5, 3, 3.5, 4, 4.5, 5], "multiplier", "Health Regen Mastery"],
    ["Coins", "Rare", "Increases coins earned by x%", [15, 20, 25, 30, 35, 40, 45], "percent", "Coins Mastery"],
    ["Critical Chance", "Rare", "Adds x% critical chance", [5, 6, 7, 8, 9, 10, 11], "percent", ""],
    ["Range", "Rare", "Adds x meters of range", [10, 12, 14, 16, 18, 20, 22], "flat", ""],
    ["Cash", "Rare", "Increases cash earned by x", [1.5, 1.75, 2, 2.25, 2.5, 2.75, 3], "multiplier", ""],
    ["Extra Defense", "Epic", "Adds x% defense", [5, 6, 7, 8, 9, 10, 11], "percent", "Extra Defense Mastery"],
    ["Wave Skip", "Epic", "Gives a x% chance to skip a wave", [10, 12, 14, 16, 18, 20, 22], "percent", "Wave Skip Mastery"],
    ["Demon Mode", "Epic", "Demon Mode lasts x seconds", [10, 12, 14, 16, 18, 20, 22], "seconds", ""],
    ["Second Wind", "Epic", "Revives the tower with x% health", [10, 12, 14, 16, 18, 20, 22], "percent", "Second Wind Mastery"],
    ["Plasma Cannon", "Epic", "Fires a plasma beam every x seconds", [30, 28, 26, 24, 22, 20, 18], "seconds", ""],
    ["Extra Orb", "Rare", "Adds x extra orbs", [1, 1, 1, 2, 2, 2, 3], "flat", "Extra Orb Mastery"],
  ].map(([name, rarity, description, values, valueType, mastery]) => ({
    name,
    slug: slugOf(name),
    rarity,
    description,
    values,
    valueType,
    mastery: mastery ? { name: mastery, slug: slugOf(mastery) } : null,
  }));
  // Save slot index → card name; retired slots stay empty.
  const CARD_SAVE_NAMES = ["Damage", "Attack Speed", "Health", "Health Regen", "Coins", "", "Critical Chance", "Range", "Cash", "Extra Defense", "Wave Skip", "Demon Mode", "", "Second Wind", "Plasma Cannon", "Extra Orb"];
  // Damage cards: new save slots (20 on), short ids for every card, and the masteries of the
  // damage cards that have one.
  CARD_TEMPLATES.push(
    ...[
      ["Berserker", "Epic", "Damage rises by x for each 1% of health lost", [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2], "multiplier", ""],
      ["Enemy Balance", "Rare", "Bosses take x more damage", [1.1, 1.2, 1.3, 1.4, 1.5], "multiplier", ""],
      ["Super Tower", "Legendary", "Every x seconds the tower fires a super shot", [1.5, 1.75, 2, 2.25, 2.5, 2.75, 3], "multiplier", "Super Tower Mastery"],
      ["Ultimate Crit", "Legendary", "Ultimate weapons have x% critical chance", [4, 5, 6, 7, 8, 9, 10], "percent", "Ultimate Crit Mastery"],
      ["Area of Effect", "Epic", "Shots hit x% of the damage around their target", [5, 7, 9, 11, 13, 15, 17], "percent", ""],
    ].map(([name, rarity, description, values, valueType, mastery]) => ({ name, slug: slugOf(name), rarity, description, values, valueType, mastery: mastery ? { name: mastery, slug: slugOf(mastery) } : null })),
  );
  Object.assign(CARD_SAVE_NAMES, { 20: "Berserker", 21: "Enemy Balance", 22: "Super Tower", 23: "Ultimate Crit", 24: "Area of Effect" });
  const CARD_IDS = {
    damage: "dmg", attack_speed: "as", health: "hp", health_regen: "regen", coins: "coins", critical_chance: "crit-chance", range: "range", cash: "cash",
    extra_defense: "def", wave_skip: "ws", demon_mode: "dm", second_wind: "sw", plasma_cannon: "pc", extra_orb: "x-orb",
    berserker: "zerk", enemy_balance: "eb", super_tower: "st", ultimate_crit: "uwc", area_of_effect: "aoe",
  };
  const DAMAGE_CARD_MASTERIES = { attack_speed: "Attack Speed Mastery", critical_chance: "Critical Chance Mastery", range: "Range Mastery", demon_mode: "Demon Mode Mastery" };
  for (const t of CARD_TEMPLATES) {
    if (CARD_IDS[t.slug]) t.id = CARD_IDS[t.slug];
    if (!t.mastery && DAMAGE_CARD_MASTERIES[t.slug]) t.mastery = { name: DAMAGE_CARD_MASTERIES[t.slug], slug: slugOf(DAMAGE_CARD_MASTERIES[t.slug]) };
  }

  function readCardsFromSaveRoot(r) {
    const level = list(r.cardLevel);
    const count = list(r.cardCount);
    const unlocked = list(r.cardUnlocked);
    const active = list(r.cardActive);
    const mastery = list(r.cardMasteryUnlocked);
    const n = Math.max(level.length, count.length, unlocked.length);
    const out = [];
    for (let index = 0; index < n; index += 1) {
      out.push({
        index,
        name: CARD_SAVE_NAMES[index] || "",
        slug: slugOf(CARD_SAVE_NAMES[index] || ""),
        level: num(level[index]),
        count: num(count[index]),
        unlocked: truthy(unlocked[index]),
        active: truthy(active[index]),
        masteryUnlocked: truthy(mastery[index]),
      });
    }
    return out;
  }

  // ---- catalogue: modules -------------------------------------------------------------------

  const RARITY_LABELS = ["Common", "Rare", "Rare +", "Epic", "Epic +", "Legendary", "Legendary +", "Mythic", "Mythic +", "Ancestral", "Ancestral 1", "Ancestral 2", "Ancestral 3", "Ancestral 4", "Ancestral 5"];
  const MODULE_RARITY_LEVEL_CAPS = {
    Common: 20, Rare: 40, "Rare +": 60, Epic: 80, "Epic +": 100, Legendary: 120, "Legendary +": 140, Mythic: 160, "Mythic +": 180,
    Ancestral: 200, "Ancestral 1": 220, "Ancestral 2": 240, "Ancestral 3": 260, "Ancestral 4": 280, "Ancestral 5": 300,
  };
  // Shards per level from level 2 on (position = level − 2).
  const MODULE_SHARD_COSTS = Array.from({ length: 299 }, (_, i) => 5 + Math.floor(i * 1.5));
  const MODULE_INFO_CATALOG = [
    { index: 0, name: "", initials: "", type: "", unique: false },
    { index: 1, name: "Astral Deliverance", initials: "AD", type: "Cannon", unique: true },
    { index: 2, name: "Being Annihilator", initials: "BA", type: "Cannon", unique: true },
    { index: 3, name: "Death Penalty", initials: "DP", type: "Cannon", unique: true },
    { index: 4, name: "Havoc Bringer", initials: "HB", type: "Cannon", unique: true },
    { index: 5, name: "Anti-Cube Portal", initials: "ACP", type: "Armor", unique: true },
    { index: 6, name: "Wormhole Redirector", initials: "WR", type: "Armor", unique: true },
    { index: 7, name: "Negative Mass Projector", initials: "NMP", type: "Armor", unique: true },
    { index: 8, name: "Sharp Fortitude", initials: "SF", type: "Armor", unique: true },
    { index: 9, name: "Singularity Harness", initials: "SH", type: "Generator", unique: true },
    { index: 10, name: "Galaxy Compressor", initials: "GC", type: "Generator", unique: true },
    { index: 11, name: "Pulsar Harvester", initials: "PH", type: "Generator", unique: true },
    { index: 12, name: "Project Funding", initials: "PF", type: "Generator", unique: true },
    { index: 13, name: "Om Chip", initials: "OC", type: "Core", unique: true },
    { index: 14, name: "Harmony Conductor", initials: "HC", type: "Core", unique: true },
    { index: 15, name: "Dimension Core", initials: "DC", type: "Core", unique: true },
    { index: 16, name: "Multiverse Nexus", initials: "MN", type: "Core", unique: true },
    { index: 17, name: "Cannon", initials: "C", type: "Cannon", unique: false },
    { index: 18, name: "Armor", initials: "A", type: "Armor", unique: false },
    { index: 19, name: "Generator", initials: "G", type: "Generator", unique: false },
    { index: 20, name: "Core", initials: "C", type: "Core", unique: false },
  ];
  const UNIQUE_MODULE_TEMPLATES = {
    "Project Funding": { bonuses: [{ rarity: "Epic", value: 20 }, { rarity: "Legendary", value: 30 }, { rarity: "Mythic", value: 40 }, { rarity: "Ancestral", value: 50 }], description: (v) => `Coins earned rise by ${v}% of the cash held.` },
    "Death Penalty": { bonuses: [{ rarity: "Epic", value: 5 }, { rarity: "Legendary", value: 8 }, { rarity: "Mythic", value: 11 }, { rarity: "Ancestral", value: 15 }], description: (v) => `${v}% chance to destroy an enemy outright.` },
  };
  const MODULE_EFFECTS = [
    { id: 1, label: "Damage", category: "Cannon", benefitValue: 2 },
    { id: 2, label: "Attack Speed", category: "Cannon", benefitValue: 0.1 },
    { id: 3, label: "Critical Chance", category: "Cannon", benefitValue: 2 },
    { id: 4, label: "Health Regen", category: "Armor", benefitValue: 5 },
    { id: 5, label: "Defense Percent", category: "Armor", benefitValue: 1 },
    { id: 6, label: "Cash Bonus", category: "Generator", benefitValue: 0.1 },
    { id: 7, label: "Coins Bonus", category: "Generator", benefitValue: 0.1 },
    { id: 8, label: "Free Attack Upgrade", category: "Generator", benefitValue: 1 },
    { id: 9, label: "Wave Skip", category: "Core", benefitValue: 1 },
    { id: 10, label: "Death Wave Damage", category: "Core", benefitValue: 2 },
  ];
  const MODULE_SUBSTAT_CANONICAL_DATA = {
    Generator: { "Coins Bonus": { Common: "+0.1x", Rare: "+0.15x", Epic: "+0.2x", Legendary: "+0.3x", Mythic: "+0.4x", Ancestral: "+0.5x" } },
    Cannon: { "Critical Chance": { Common: "+2%", Rare: "+3%", Epic: "+4%", Legendary: "+6%", Mythic: "+8%", Ancestral: "+10%" } },
  };
  const MODULE_SUBSTATS_MISSING_FROM_CHART = {};
  // Damage modules: the damage uniques, the Cannon, Core and Armor ("Defense" chart) substats.
  MODULE_INFO_CATALOG.push(
    { index: 21, name: "Amplifying Strike", initials: "AS", type: "Core", unique: true },
    { index: 22, name: "Space Displacer", initials: "SD", type: "Armor", unique: true },
    { index: 23, name: "Tactical Barrage", initials: "TB", type: "Cannon", unique: true },
    { index: 24, name: "Black Hole Digestor", initials: "BD", type: "Core", unique: true },
  );
  const uniqueTemplate = (values, unit, text) => ({
    bonuses: ["Epic", "Legendary", "Mythic", "Ancestral"].map((rarity, i) => ({ rarity, value: values[i] })),
    unit,
    description: (v) => text.replace("{v}", v),
  });
  Object.assign(UNIQUE_MODULE_TEMPLATES, {
    "Astral Deliverance": uniqueTemplate([10, 15, 20, 30], "percent", "Bounce shots deal {v}% more damage per bounce."),
    "Being Annihilator": uniqueTemplate([5, 8, 12, 20], "percent", "{v}% of critical shots after a super crit are super crits."),
    "Amplifying Strike": uniqueTemplate([1.5, 2, 2.5, 3], "multiplier", "Ultimate weapon hits amplify tower damage by x{v}."),
    "Dimension Core": uniqueTemplate([2, 3, 4, 5], "stacks", "Chain Lightning strikes {v} more times in its centre."),
    "Galaxy Compressor": uniqueTemplate([10, 13, 17, 20], "seconds", "Recovery packages cut ultimate weapon cooldowns by {v}s."),
    "Anti-Cube Portal": uniqueTemplate([1.3, 1.5, 1.7, 2], "multiplier", "Enemies hit by a shockwave take x{v} damage."),
    "Space Displacer": uniqueTemplate([3, 5, 7, 10], "percent", "{v}% of shots leave a land mine."),
    "Tactical Barrage": uniqueTemplate([2, 3, 4, 5], "stacks", "Every fifth shot fires {v} extra missiles."),
    // The economy uniques the coin planner reads.
    "Black Hole Digestor": uniqueTemplate([2, 3, 4, 6], "percent", "Each enemy inside a Black Hole adds {v}% coins for the rest of the wave."),
    "Multiverse Nexus": uniqueTemplate([10, 15, 20, 25], "seconds", "Golden Tower, Black Hole and Death Wave line up; their cooldowns shift by {v}s."),
  });
  UNIQUE_MODULE_TEMPLATES["Project Funding"].unit = "percent";
  const substatRow = (values) => ({ Common: values[0], Rare: values[1], Epic: values[2], Legendary: values[3], Mythic: values[4], Ancestral: values[5] });
  const pct = (...v) => substatRow(v.map((x) => `+${x}%`));
  const flat = (unit, ...v) => substatRow(v.map((x) => `${x < 0 ? "" : "+"}${x}${unit}`));
  const DAMAGE_SUBSTATS = {
    Cannon: {
      "Attack Speed": flat("x", 0.1, 0.15, 0.2, 0.3, 0.4, 0.5), "Critical Factor": flat("x", 1, 2, 3, 4, 6, 8), "Attack Range": flat("m", 2, 4, 8, 12, 16, 20),
      "Damage / Meter": flat("x", 0.005, 0.01, 0.02, 0.03, 0.04, 0.05), "Super Crit Chance": pct(1, 2, 3, 5, 7, 10), "Super Crit Multi": flat("x", 1, 2, 3, 5, 7, 10),
      "Max Rend Armor Multi": flat("x", 0.5, 1, 1.5, 2, 3, 4), "Multishot Chance": pct(2, 3, 4, 6, 8, 10), "Multishot Targets": flat("", 1, 1, 1, 2, 2, 3),
      "Rapid Fire Chance": pct(2, 3, 4, 6, 8, 10), "Rapid Fire Duration": flat("s", 0.4, 0.6, 0.8, 1.2, 1.6, 2), "Bounce Shot Chance": pct(2, 3, 4, 6, 8, 10),
      "Bounce Shot Targets": flat("", 1, 1, 1, 2, 2, 3),
    },
    Defense: { "Shockwave Frequency": flat("s", -1, -2, -3, -4, -5, -6), "Land Mine Chance": pct(1, 2, 3, 4, 6, 8) },
    Core: {
      "Death Wave - Damage": flat("x", 2, 3, 5, 8, 12, 18), "Death Wave - Quantity": flat("", 1, 1, 1, 2, 2, 3), "Death Wave - Cooldown": flat("s", -2, -4, -6, -8, -10, -13),
      "Chain Lightning - Damage": flat("x", 2, 3, 5, 8, 12, 18), "Chain Lightning - Quantity": flat("", 1, 1, 1, 2, 2, 3), "Chain Lightning - Chance": pct(1, 2, 3, 4, 5, 6),
      "Smart Missiles - Damage": flat("x", 2, 3, 5, 8, 12, 18), "Smart Missiles - Quantity": flat("", 1, 1, 2, 2, 3, 4), "Smart Missiles - Cooldown": flat("s", -1, -2, -3, -4, -5, -6),
      "Spotlight - Angle": flat("°", 3, 6, 9, 12, 15, 20), "Spotlight - Quantity": flat("", 0, 0, 1, 1, 1, 2),
      "Poison Swamp - Damage": flat("x", 2, 3, 5, 8, 12, 18), "Poison Swamp - Duration": flat("s", 1, 2, 3, 4, 5, 7), "Poison Swamp - Cooldown": flat("s", -2, -3, -4, -6, -8, -10),
      "Chrono Field - Slow": pct(1, 2, 3, 4, 6, 8),
      "Inner Land Mines - Damage": flat("x", 2, 3, 5, 8, 12, 18), "Inner Land Mines - Quantity": flat("", 1, 1, 1, 2, 2, 3), "Inner Land Mines - Cooldown": flat("s", -1, -2, -3, -4, -5, -6),
    },
  };
  let damageEffectId = 201;
  for (const category of Object.keys(DAMAGE_SUBSTATS)) {
    MODULE_SUBSTAT_CANONICAL_DATA[category] = Object.assign(MODULE_SUBSTAT_CANONICAL_DATA[category] || {}, DAMAGE_SUBSTATS[category]);
    const type = category === "Defense" ? "Armor" : category;
    for (const label of Object.keys(DAMAGE_SUBSTATS[category])) {
      // One effect id per substat: a label the catalogue already has keeps its id.
      if (!MODULE_EFFECTS.some((e) => e.label === label && e.category === type)) MODULE_EFFECTS.push({ id: damageEffectId, label, category: type, benefitValue: 1 });
      damageEffectId += 1;
    }
  }

  function findModuleInfoCatalogRow(index) {
    const n = Number(index);
    return Number.isInteger(n) && n > 0 && n < MODULE_INFO_CATALOG.length ? MODULE_INFO_CATALOG[n] : null;
  }
  function findModuleEffect(id) {
    return MODULE_EFFECTS.find((e) => e.id === Number(id)) || null;
  }
  function findRarityLabel(value) {
    const n = Number(value);
    return Number.isInteger(n) && n >= 0 && n < RARITY_LABELS.length ? RARITY_LABELS[n] : null;
  }
  function getLevelCapForRarity(label) {
    return MODULE_RARITY_LEVEL_CAPS[label] || null;
  }

  const MODULE_TYPES = ["Cannon", "Armor", "Generator", "Core"];
  function moduleRow(m, extra) {
    if (!isObj(m)) return null;
    const f = (name) => field(m, name);
    const effects = list(f("effects")).map((e) => num(e));
    return Object.assign(
      {
        guid: typeof f("guid") === "string" ? f("guid") : "",
        infoIndex: num(f("infoIndex"), -1),
        rarity: findRarityLabel(f("rarity")) || "",
        rarityIndex: num(f("rarity")),
        level: num(f("level")),
        effects,
        coinsSpent: num(f("coinsSpent")),
        shardsSpent: num(f("shardsSpent")),
        favorite: f("favorite") === true,
        isNew: f("isNew") === true,
        category: (findModuleInfoCatalogRow(f("infoIndex")) || {}).type || "",
      },
      extra,
    );
  }

  function readModulesFromSaveRoot(r) {
    const inventory = list(r.modules).map((m, i) => moduleRow(m, { recordIndex: i })).filter(Boolean);
    const byGuid = new Map(inventory.map((m) => [m.guid, m]));
    const equipped = [];
    list(r.equippedModuleGuids).forEach((guid, slot) => {
      const m = byGuid.get(guid);
      equipped.push(Object.assign({}, m || { guid: typeof guid === "string" ? guid : "", infoIndex: -1 }, { slot, role: "primary", category: MODULE_TYPES[slot] || "" }));
    });
    // Assist slots hold a module of their own type; the save keeps either the module's guid or a
    // copy of the module record in the slot.
    list(r.assistModuleSlots).forEach((s, position) => {
      if (!isObj(s) || field(s, "unlocked") !== true) return;
      const type = Math.floor(num(field(s, "type"), position));
      const held = field(s, "equippedModule");
      const guid = isObj(held) && typeof field(held, "guid") === "string" ? field(held, "guid") : typeof held === "string" ? held : "";
      let m = guid ? byGuid.get(guid) : null;
      if (!m && isObj(held) && (field(held, "infoIndex") !== undefined || field(held, "moduleIndex") !== undefined)) {
        m = moduleRow({ guid, infoIndex: field(held, "infoIndex") !== undefined ? field(held, "infoIndex") : field(held, "moduleIndex"), rarity: field(held, "rarity") !== undefined ? field(held, "rarity") : field(held, "currentRarity"), level: field(held, "level"), effects: field(held, "effects") });
      }
      equipped.push(Object.assign({}, m || { guid, infoIndex: -1 }, {
        slot: type, role: "assist", category: MODULE_TYPES[type] || "",
        substatEfficiencyLevel: num(field(s, "substatEfficiencyLevel")), mainEffectEfficiencyLevel: num(field(s, "mainEffectEfficiencyLevel")),
      }));
    });
    const shards = {};
    for (const t of MODULE_TYPES) {
      const v = r[`module${t}Shards_v2`] !== undefined ? r[`module${t}Shards_v2`] : r[`module${t}Shards`];
      shards[t.toLowerCase()] = num(v);
    }
    // Assist slots that are open and hold a module, by the slot's type number.
    const assists = [];
    list(r.assistModuleSlots).forEach((slot, index) => {
      if (!isObj(slot) || field(slot, "unlocked") !== true) return;
      const held = field(slot, "equippedModule");
      const guid = isObj(held) ? field(held, "guid") : typeof held === "string" ? held : "";
      const m = (guid && byGuid.get(guid)) || (isObj(held) ? moduleRow(Object.assign({ infoIndex: field(held, "moduleIndex"), rarity: field(held, "currentRarity") }, held)) : null);
      if (!m || !(m.infoIndex > 0)) return;
      const type = Math.floor(num(field(slot, "type"), index));
      assists.push(Object.assign({}, m, { slot: index, role: "assist", category: MODULE_TYPES[type] || "", mainEffectEfficiencyLevel: num(field(slot, "mainEffectEfficiencyLevel")), substatEfficiencyLevel: num(field(slot, "substatEfficiencyLevel")) }));
    });
    return { equipped, inventory, shards, assists };
  }

  // ---- catalogue: ultimate weapons ---------------------------------------------------------

  const UW_NAMES = ["Chain Lightning", "Smart Missiles", "Death Wave", "Chrono Field", "Inner Land Mines", "Golden Tower", "Poison Swamp", "Black Hole", "Spotlight"];
  const chart = (names) => ({
    stats: names.map((name, i) => ({
      name,
      levels: Array.from({ length: 11 }, (_, level) => ({ level, value: `${(i + 1) * (level + 1) * 5}`, cost: level === 0 ? 0 : level * 10 + i * 5 })),
    })),
  });
  const uwStoneChartData = {};
  for (const name of UW_NAMES) uwStoneChartData[name.toLowerCase().replace(/[^a-z0-9]/g, "_")] = chart(["Damage", "Quantity", "Chance"]);
  // Ultimate weapon stats in screen order, the fourth being the + stat: [name, unit, value at
  // level 0, change per level, last level]. The stone charts below give the weapon screen's text.
  const UW_STATS = {
    "Chain Lightning": [["Damage", "x", 100, 60, 25], ["Quantity", "", 1, 1, 6], ["Chance", "%", 5, 1.5, 20], ["Smite", "%", 1, 0.5, 10]],
    "Smart Missiles": [["Damage", "x", 120, 70, 25], ["Quantity", "", 4, 1, 10], ["Cooldown", "s", 200, -8, 20], ["Cover Fire", "%", 5, 2, 10]],
    "Death Wave": [["Damage", "x", 150, 80, 25], ["Quantity", "", 1, 1, 5], ["Cooldown", "s", 300, -10, 20], ["Health Boost", "%", 2, 1, 10]],
    "Chrono Field": [["Duration", "s", 10, 1, 20], ["Slow", "%", 10, 2.5, 14], ["Cooldown", "s", 180, -6, 20], ["Chrono Loop", "", 0, 1, 5]],
    "Inner Land Mines": [["Damage", "x", 90, 55, 25], ["Quantity", "", 2, 1, 8], ["Cooldown", "s", 160, -5, 20], ["Charged Mines", "x", 1, 0.5, 10]],
    "Golden Tower": [["Bonus", "x", 2, 0.5, 25], ["Duration", "s", 15, 1, 20], ["Cooldown", "s", 300, -10, 20], ["Golden Combo", "%", 1, 0.5, 10]],
    "Poison Swamp": [["Damage", "x", 80, 50, 25], ["Duration", "s", 10, 1, 20], ["Cooldown", "s", 200, -7, 20], ["Death Creep", "%", 5, 2, 10]],
    "Black Hole": [["Size", "m", 20, 2, 20], ["Duration", "s", 12, 1, 20], ["Cooldown", "s", 200, -6, 20], ["Consume", "%", 1, 0.5, 10]],
    Spotlight: [["Damage", "x", 60, 40, 25], ["Angle", "°", 20, 2, 15], ["Quantity", "", 1, 1, 3], ["Light Range", "m", 10, 5, 10]],
  };
  const uwText = (unit, v) => {
    const n = Math.round(v * 100) / 100;
    return unit === "x" ? `x${n}` : `${n}${unit}`;
  };
  for (const name of UW_NAMES) {
    uwStoneChartData[name.toLowerCase().replace(/[^a-z0-9]/g, "_")] = {
      stats: UW_STATS[name].map(([stat, unit, base, step, last], i) => ({
        name: stat,
        isPlus: i === 3,
        levels: Array.from({ length: last + 1 }, (_, level) => ({ level, value: uwText(unit, base + step * level), cost: level === 0 ? 0 : level * (i === 3 ? 25 : 10) + i * 5 })),
      })),
    };
  }
  // The weapon screen's text for a stat level: a dash past the chart.
  function uwDisplay(weapon, index, level) {
    const chartRow = uwStoneChartData[String(weapon).toLowerCase().replace(/[^a-z0-9]/g, "_")];
    const stat = chartRow ? chartRow.stats[index] : null;
    const row = stat ? stat.levels.find((x) => x.level === level) : null;
    return row ? row.value : "—";
  }
  // The ultimate weapons the damage planner models, by configuration key.
  const UW_CONFIG_KEYS = { deathWave: "Death Wave", chainLightning: "Chain Lightning", smartMissiles: "Smart Missiles", spotlight: "Spotlight", poisonSwamp: "Poison Swamp", chronoField: "Chrono Field", innerLandMines: "Inner Land Mines" };
  const uwField = (stat) => stat.toLowerCase().replace(/\s+(.)/g, (_, ch) => ch.toUpperCase());

  function readUltimateWeaponsFromSaveRoot(r) {
    return {
      unlocked: list(r.ultimateWeaponUnlocked),
      levels: list(r.ultimateWeaponLevel),
      plusUnlocked: list(r.ultimateWeaponPlusUnlocked),
      plusLevels: list(r.ultimateWeaponPlusLevel),
    };
  }
  function buildUltimateWeaponSaveRows(reading) {
    const rd = isObj(reading) ? reading : {};
    const unlocked = list(rd.unlocked);
    const levels = list(rd.levels);
    const count = Math.max(UW_NAMES.length, unlocked.length);
    const rows = [];
    for (let slotIndex = 0; slotIndex < count; slotIndex += 1) {
      const name = UW_NAMES[slotIndex] || `Weapon ${slotIndex + 1}`;
      const lv = list(levels[slotIndex]);
      const plusUnlocked = truthy(list(rd.plusUnlocked)[slotIndex]);
      const names = UW_STATS[name] ? UW_STATS[name].map((s) => s[0]) : ["Damage", "Quantity", "Chance"];
      rows.push({
        slotIndex,
        name,
        label: name,
        unlocked: truthy(unlocked[slotIndex]),
        plusUnlocked,
        stats: names.map((stat, i) => {
          const isPlus = i === 3;
          const level = isPlus ? num(list(rd.plusLevels)[slotIndex]) : num(lv[i]);
          return { name: stat, level, isPlus, advancedLocked: isPlus && !plusUnlocked, display: uwDisplay(name, i, level) };
        }),
      });
    }
    return rows;
  }

  // ---- catalogue: relics, themes, perks ----------------------------------------------------

  const RELIC_ENUM = [
    { value: 0, label: "Golden Compass" },
    { value: 1, label: "Ancient Coin" },
    { value: 2, label: "Crystal Shield" },
    { value: 3, label: "Storm Core" },
    { value: 4, label: "Lab Notebook" },
    { value: 5, label: "Time Shard" },
    { value: 6, label: "Ember Heart" },
    { value: 7, label: "Void Lens" },
  ];
  const RELIC_TEMPLATES = {
    "Golden Compass": { bonusType: "Coins", value: "5%", rarity: "3-Epic", source: "Event", event: "Spring", requirement: "" },
    "Ancient Coin": { bonusType: "Coins", value: "3%", rarity: "2-Rare", source: "Tournament", event: "", requirement: "Gold league" },
    "Crystal Shield": { bonusType: "Health", value: "4%", rarity: "2-Rare", source: "Event", event: "Winter", requirement: "" },
    "Storm Core": { bonusType: "Damage", value: "5%", rarity: "3-Epic", source: "Event", event: "Summer", requirement: "" },
    "Lab Notebook": { bonusType: "Lab Speed", value: "2%", rarity: "1-Common", source: "Milestone", event: "", requirement: "Tier 5" },
    "Time Shard": { bonusType: "Ultimate Weapon Cooldown", value: "2s", rarity: "4-Legendary", source: "Event", event: "Autumn", requirement: "" },
    "Ember Heart": { bonusType: "Damage", value: "3%", rarity: "2-Rare", source: "Event", event: "Spring", requirement: "" },
    "Void Lens": { bonusType: "Critical Factor", value: "4%", rarity: "3-Epic", source: "Guild", event: "", requirement: "" },
  };

  // Damage relics (values 60 on, apart from the other relics).
  RELIC_ENUM.push(
    { value: 60, label: "Hunter's Mark" }, { value: 61, label: "Quick Trigger" }, { value: 62, label: "Keen Edge" }, { value: 63, label: "Far Sight" },
    { value: 64, label: "Nova Shard" }, { value: 65, label: "Titan Hammer" }, { value: 66, label: "Rending Claw" }, { value: 67, label: "Ultimate Spark" },
  );
  Object.assign(RELIC_TEMPLATES, {
    "Hunter's Mark": { bonusType: "Crit Chance", value: "2%", rarity: "2-Rare", source: "Event", event: "Autumn", requirement: "" },
    "Quick Trigger": { bonusType: "Attack Speed", value: "3%", rarity: "3-Epic", source: "Event", event: "Summer", requirement: "" },
    "Keen Edge": { bonusType: "Crit Factor", value: "5%", rarity: "3-Epic", source: "Tournament", event: "", requirement: "Platinum league" },
    "Far Sight": { bonusType: "Damage / Meter", value: "4%", rarity: "2-Rare", source: "Milestone", event: "", requirement: "Tier 8" },
    "Nova Shard": { bonusType: "Super Critical Chance", value: "1%", rarity: "4-Legendary", source: "Event", event: "Winter", requirement: "" },
    "Titan Hammer": { bonusType: "Super Crit Mult", value: "6%", rarity: "4-Legendary", source: "Guild", event: "", requirement: "" },
    "Rending Claw": { bonusType: "Rend Armor Mult", value: "5%", rarity: "3-Epic", source: "Event", event: "Spring", requirement: "" },
    "Ultimate Spark": { bonusType: "Ultimate Damage", value: "10%", rarity: "4-Legendary", source: "Tournament", event: "", requirement: "Champion league" },
  });

  const THEME_CATEGORY_DEFINITIONS = {
    tower: { label: "Towers", passiveCoinBonusPerOwnedPercent: 1 },
    background: { label: "Backgrounds", passiveCoinBonusPerOwnedPercent: 1 },
    menu: { label: "Menus", passiveCoinBonusPerOwnedPercent: 0.5 },
    profileBanner: { label: "Banners", passiveCoinBonusPerOwnedPercent: 0 },
    guardian: { label: "Guardians", passiveCoinBonusPerOwnedPercent: 0.5 },
    song: { label: "Songs", passiveCoinBonusPerOwnedPercent: 0 },
  };
  const THEME_NAMES = {
    tower: ["Classic", "Neon", "Crystal", "Lava", "Void", "Gold"],
    background: ["Space", "Nebula", "Grid", "Ocean", "Ember"],
    menu: ["Default", "Dark", "Aurora"],
    profileBanner: ["Plain", "Stars", "Waves"],
    guardian: ["Standard", "Ghost", "Ruby"],
    song: ["Theme", "Battle", "Calm", "Victory"],
  };
  function listThemeCatalogRowsByCategory(key) {
    const names = THEME_NAMES[key];
    if (!names) return [];
    const def = THEME_CATEGORY_DEFINITIONS[key];
    return names.map((name, catalogIndex) => ({ catalogIndex, name, passiveCoinBonusPerOwnedPercent: def.passiveCoinBonusPerOwnedPercent }));
  }
  function computeThemePassiveCoinBonus(owned, total) {
    const o = isObj(owned) ? owned : {};
    const t = isObj(total) ? total : {};
    let m = 1;
    let max = 1;
    for (const key of Object.keys(THEME_CATEGORY_DEFINITIONS)) {
      const each = THEME_CATEGORY_DEFINITIONS[key].passiveCoinBonusPerOwnedPercent / 100;
      m += each * num(o[key]);
      max += each * num(t[key]);
    }
    return { multiplier: Math.round(m * 1000) / 1000, maxMultiplier: Math.round(max * 1000) / 1000 };
  }

  const PERK_ROWS = [
    ["Max Health", "standard"], ["Damage", "standard"], ["Coins", "standard"], ["Defense Absolute", "standard"],
    ["Cash", "standard"], ["Health Regen", "standard"], ["Interest", "standard"], ["Land Mine Damage", "standard"],
    ["Free Upgrades", "standard"], ["Defense Percent", "standard"], ["Bounce Shot", "standard"], ["Orbs", "standard"],
    ["Chain Lightning", "ultimate_weapon"], ["Smart Missiles", "ultimate_weapon"], ["Death Wave", "ultimate_weapon"],
    ["Chrono Field", "ultimate_weapon"], ["Golden Tower", "ultimate_weapon"], ["Black Hole", "ultimate_weapon"],
    ["Glass Cannon", "trade_off"], ["Boss Health", "trade_off"], ["Enemy Speed", "trade_off"], ["Tower Regen", "trade_off"],
  ];
  const PERK_CATALOG = PERK_ROWS.map(([name, pool], index) => ({ index, name, pool }));
  function listPerkCatalogRows() {
    return PERK_CATALOG.map((p) => Object.assign({}, p));
  }
  function findPerkNameByIndex(index) {
    const row = PERK_CATALOG[Number(index)];
    return row ? row.name : null;
  }
  function readPerkChoicesFromSaveRoot(r) {
    return {
      banned: list(r.bannedPerksIndex).map((v) => num(v, -1)).filter((v) => v >= 0),
      ranking: list(r.autoPickOrder).map((v) => num(v, -1)).filter((v) => v >= 0),
      first: num(r.firstPerkIndex, -1),
      autoPick: r.autoPickPerk === true,
    };
  }

  // ---- catalogue: workshop -------------------------------------------------------------------

  const WORKSHOP_ROWS = {
    attack: ["Damage", "Attack Speed", "Critical Chance", "Critical Factor", "Range", "Damage Per Meter", "Multishot Chance", "Multishot Targets", "Rapid Fire Chance", "Bounce Shot Chance"],
    defense: ["Health", "Health Regen", "Defense Percent", "Defense Absolute", "Thorn Damage", "Lifesteal", "Knockback Chance", "Orb Speed", "Orbs", "Shockwave Size"],
    utility: ["Cash Bonus", "Cash Per Wave", "Coins Per Kill Bonus", "Coins Per Wave", "Free Attack Upgrade", "Free Defense Upgrade", "Free Utility Upgrade", "Interest Per Wave", "Recovery Amount", "Max Recovery"],
  };
  // Damage workshop rows, appended so the save's positions keep their meaning.
  WORKSHOP_ROWS.attack.push("Rapid Fire Duration", "Bounce Shot Targets", "Super Crit Chance", "Super Crit Mult", "Rend Armor Chance", "Rend Armor Mult");
  WORKSHOP_ROWS.defense.push("Shockwave Frequency");
  const WORKSHOP_STATS = [];
  for (const category of Object.keys(WORKSHOP_ROWS)) {
    WORKSHOP_ROWS[category].forEach((name, position) => {
      const maxLevel = 60 + position * 10;
      const values = Array.from({ length: maxLevel + 1 }, (_, level) => Math.round((1 + level * (0.05 + position * 0.01)) * 1000) / 1000);
      const coins = Array.from({ length: maxLevel + 1 }, (_, level) => (level === 0 ? 0 : Math.round(100 * Math.pow(1.08, level))));
      WORKSHOP_STATS.push({ key: slugOf(name), name, category, position, maxLevel, values, coins });
    });
  }
  const WORKSHOP_ENHANCEMENTS = [
    ["Damage", "attack"], ["Attack Speed", "attack"], ["Health", "defense"], ["Health Regen", "defense"], ["Cash", "utility"], ["Coins", "utility"],
  ].map(([name, category], position) => ({ key: `enh_${slugOf(name)}`, name, category, position: position % 2, maxLevel: 200 }));
  // Damage enhancements, after the first two of their category.
  WORKSHOP_ENHANCEMENTS.push(
    ...[["Critical Factor", "attack", 2], ["Damage Per Meter", "attack", 3], ["Super Crit Multi", "attack", 4], ["Rend Armor", "attack", 5], ["Cash Bonus", "utility", 2]].map(([name, category, position]) => ({ key: `enh_${slugOf(name)}`, name, category, position, maxLevel: 200 })),
  );
  function getWorkshopStatDefinitions() {
    return WORKSHOP_STATS;
  }
  function getWorkshopEnhancementDefinitions() {
    return WORKSHOP_ENHANCEMENTS;
  }
  function workshopStatValue(key, level) {
    const def = WORKSHOP_STATS.find((d) => d.key === key);
    if (!def) return null;
    return def.values[Math.min(Math.max(0, num(level)), def.values.length - 1)];
  }
  function coinsPerKillWorkshopValue(level) {
    return workshopStatValue("coins_per_kill_bonus", level);
  }
  function workshopEnhancementCoinsInvested(level) {
    let sum = 0;
    for (let l = 1; l <= num(level); l += 1) sum += Math.round(1e6 * Math.pow(1.05, l));
    return sum;
  }
  function moduleCoinsInvested(level) {
    let sum = 0;
    for (let l = 2; l <= num(level); l += 1) sum += 1000 * l;
    return sum;
  }
  function readWorkshopFromSaveRoot(r) {
    return {
      active: {
        attack: list(r.upgradeWorkshopLevel).map((v) => num(v)),
        defense: list(r.upgradeWorkshopDefenseLevel).map((v) => num(v)),
        utility: list(r.upgradeWorkshopUtilityLevel).map((v) => num(v)),
      },
      meta: {
        totalCoinsSpentWorkshop: r.totalCoinsSpentWorkshop,
        totalCoinsSpentEnhancements: r.totalCoinsSpentEnhancements,
        totalUpgradesBought: r.totalWorkshopUpgradesBought,
      },
    };
  }

  // ---- catalogue: guardian and bots ----------------------------------------------------------

  const chipRows = (stats) =>
    Array.from({ length: 11 }, (_, level) => {
      const row = { level };
      for (const [stat, base, step] of stats) {
        row[stat] = `${Math.round((base + step * level) * 100) / 100}`;
        row[stat === "percentage" ? "attackCost" : stat === "recoveryAmount" ? "recoveryCost" : `${stat}Cost`] = level === 0 ? 0 : level * 20;
      }
      return row;
    });
  const guardianUpgrades = {
    attack: chipRows([["percentage", 10, 5], ["cooldown", 30, -1]]),
    fetch: chipRows([["findChance", 5, 1], ["doubleFindChance", 1, 0.5], ["cooldown", 60, -2]]),
    bounty: chipRows([["multiplier", 1.1, 0.05], ["cooldown", 45, -1]]),
    summon: chipRows([["targets", 2, 1], ["duration", 5, 0.5], ["cooldown", 90, -3]]),
    catch: chipRows([["duration", 3, 0.5], ["cooldown", 120, -4]]),
  };
  const GUARDIAN_CHIP_TYPES = ["Attack", "Fetch", "Bounty", "Summon", "Catch"];
  function readGuardiansFromSaveRoot(r) {
    const unlocked = list(r.guardianChipUnlocked);
    const levels = list(r.guardianChipLevel);
    const slots = list(r.guardianChipSlot);
    const chips = GUARDIAN_CHIP_TYPES.map((type, slot) => ({
      slot,
      type,
      targetKey: type.toLowerCase(),
      unlocked: truthy(unlocked[slot]),
      statLevels: [0, 1, 2].map((i) => num(levels[slot * 3 + i])),
      equippedSlot: slots.indexOf(slot),
    }));
    const owned = list(r.guardianSkinUnlocked);
    const skins = THEME_NAMES.guardian.map((name, index) => ({ index, name, owned: truthy(owned[index]), selected: num(r.selectedGuardianSkin) === index }));
    return { guardianUnlocked: r.guardianUnlocked === true, chips, skins };
  }

  const botStats = (list2) => list2.map(([key, label, base, perLevel, maxLevel, unit]) => ({ key, label, base, perLevel, maxLevel, unit, costs: Array.from({ length: maxLevel + 1 }, (_, l) => (l === 0 ? 0 : 10 * l)) }));
  const BOT_UPGRADES_DATA = [
    { name: "Flame Bot", label: "Flame Bot", statOrder: ["damage", "cooldown", "burn", "range"], stats: botStats([["damage", "Damage", 1, 0.5, 20, "x"], ["cooldown", "Cooldown", 20, -0.5, 20, "s"], ["burn", "Burn", 1, 0.2, 20, "%"], ["range", "Range", 30, 2, 20, "M"]]), labInfo: [{ name: "Flame Bot - Damage", maxLevel: 20, maxValue: "×3" }] },
    { name: "Thunder Bot", label: "Thunder Bot", statOrder: ["duration", "cooldown", "linger", "range"], stats: botStats([["duration", "Duration", 1, 0.1, 20, "s"], ["cooldown", "Cooldown", 20, -0.5, 20, "s"], ["linger", "Linger", 1, 0.1, 20, "s"], ["range", "Range", 30, 2, 20, "M"]]), labInfo: [] },
    { name: "Golden Bot", label: "Golden Bot", statOrder: ["bonus", "cooldown", "duration", "range"], stats: botStats([["bonus", "Bonus", 2, 0.2, 20, "x"], ["cooldown", "Cooldown", 90, -1, 20, "s"], ["duration", "Duration", 10, 0.5, 20, "s"], ["range", "Range", 30, 2, 20, "M"]]), labInfo: [] },
    { name: "Amplify Bot", label: "Amplify Bot", statOrder: ["bonus", "cooldown", "duration", "range"], stats: botStats([["bonus", "Bonus", 1.5, 0.1, 20, "x"], ["cooldown", "Cooldown", 60, -1, 20, "s"], ["duration", "Duration", 10, 0.5, 20, "s"], ["range", "Range", 30, 2, 20, "M"]]), labInfo: [] },
  ];
  BOT_UPGRADES_DATA.find((d) => d.name === "Amplify Bot").plus = { key: "echoingShot", label: "Echoing Shot", unlockStoneCost: 500, maxLevel: 10 };
  function readBotsFromSaveRoot(r) {
    const unlocked = list(r.botUnlocked);
    const active = list(r.botActive);
    const levels = list(r.botLevels);
    const bots = BOT_UPGRADES_DATA.map((def, i) => ({
      name: def.name,
      unlocked: truthy(unlocked[i]),
      active: truthy(active[i]),
      levels: [0, 1, 2, 3].map((k) => num(levels[i * 4 + k])),
      plusUnlocked: truthy(list(r.botPlusUnlocked)[i]),
      plusLevel: num(list(r.botPlusLevel)[i]),
    }));
    const names = list(r.botPresetName);
    const presets = [0, 1, 2].map((index) => ({ index, name: typeof names[index] === "string" ? names[index] : "", bots }));
    return { bots, presets, currentPreset: num(r.currentBotPreset), totalMedalsSpent: r.totalMedalsSpent, labLevels: {} };
  }

  // ---- catalogue: vault, milestones, tiers, leagues ---------------------------------------------

  const vaultTree = (prefix, groups) => ({
    categories: groups.map(([key, name, autoUnlocked, unlockCost, upgrades]) => ({
      key,
      name,
      autoUnlocked,
      unlockCost,
      upgrades: upgrades.map((u) => (typeof u === "string" ? { name: u, levelCosts: [5, 10, 20, 40, 80] } : u)),
    })),
    prefix,
  });
  const VAULT_V29_POWER = vaultTree("power", [["core", "Core", true, 0, ["Damage", "Health"]], ["edge", "Edge", false, 50, ["Critical Factor", "Range"]]]);
  const VAULT_V29_HARMONY = vaultTree("harmony", [["flow", "Flow", true, 0, ["Coins", "Cells"]]]);
  const VAULT_V29_ENEMY = vaultTree("enemy", [["boss", "Boss", false, 80, [{ name: "Health", enemy: "Boss", stat: "Health", levelCosts: [10, 20, 40] }]]]);
  // Attack and ultimate weapon nodes, which the damage keys path prices.
  VAULT_V29_POWER.categories.push(
    ...vaultTree("power", [
      ["Attack", "Attack", true, 0, ["Damage", "Critical Chance", "Crit Factor", "Super Crit Chance", "Super Crit Mult", "Attack Speed", "Multishot Chance", "Damage / Meter", "Rapid Fire Chance", "Bounce Shot Chance"]],
      ["Ultimate Weapons", "Ultimate Weapons", false, 60, ["Ultimate Damage", "Golden Tower Bonus"]],
    ]).categories,
  );
  function vaultV29RowKey(kind, category, name) {
    return `${kind}/${category}/${name}`;
  }
  function readVaultFromSaveRoot(r) {
    const v = isObj(r.vault) ? r.vault : {};
    const levels = isObj(field(v, "levels")) ? field(v, "levels") : {};
    return {
      v29: { levels, upgradeCount: Object.keys(levels).length, unknownVaultIds: [], unknownGroups: [] },
      keys: r.keys,
      totalKeysEarned: r.totalKeysEarned,
    };
  }

  const MILESTONE_WAVES = [50, 100, 250, 500, 1000];
  const MILESTONE_TIER_TRACKS = [];
  for (let tier = 1; tier <= 24; tier += 1) {
    for (const track of ["standard", "premium"]) {
      MILESTONE_TIER_TRACKS.push({ tier, track, waveRewards: MILESTONE_WAVES.map((wave) => ({ wave, rewards: track === "standard" ? `${tier * 10} gems` : `${tier * 5} stones` })) });
    }
  }
  const TIER_COIN_BONUS_ROWS = Array.from({ length: 18 }, (_, i) => ({ tier: i + 1, coinBonus: Math.round((1 + i * 0.6) * 100) / 100 }));
  const TIER_UNLOCK_REQUIREMENT_ROWS = Array.from({ length: 18 }, (_, i) => (i === 0 ? { tier: 1, previousTier: 0, wave: 0 } : { tier: i + 1, previousTier: i, wave: 400 + i * 100 }));
  const TOURNAMENT_LEAGUE_LIST = ["Copper", "Silver", "Gold", "Platinum", "Champion", "Legend"];
  const TOURNAMENT_LEAGUE_TIER_BASES = [
    { league: "Copper", tier: 1 }, { league: "Silver", tier: 3 }, { league: "Gold", tier: 6 }, { league: "Platinum", tier: 9 }, { league: "Champion", tier: 12 }, { league: "Legend", tier: 15 },
  ];

  // ---- planners -----------------------------------------------------------------------------
  // Greedy paths over the effective stats: each step buys the next level with the highest gain
  // of the planned stat per unit of what it costs. The stat models are simple products of
  // (1 + bonus) terms, enough to rank upgrades against each other.

  const SHEET_DEFAULT_COINS_PER_HOUR = 1e9;
  const SHEET_DEFAULT_ECONOMY_ESTIMATES = { killsPerSecond: 7, blackHoleKillShare: 0.3, goldBotKillShare: 0.25, goldBotSyncRatio: 0.8, bossWaveInterval: 10, extraOrbTagShare: 0.4 };
  const UNLOCKED_BY_ULTIMATE = "unlocked-by-ultimate";
  // Lab name → [tier, wave] at which the lab opens (or the ultimate-weapon marker).
  const LAB_UNLOCKS = {
    "Recovery Package Chance": [6, 150], "Golden Tower Bonus": [4, 200], "Death Wave Health": UNLOCKED_BY_ULTIMATE,
    "Chain Thunder": UNLOCKED_BY_ULTIMATE, "Wall Health": [8, 100], "Wall Regen": [8, 100], "Wall Fortification": [9, 100],
    "Health Mastery": [16, 100], "Health Regen Mastery": [16, 100], "Extra Defense Mastery": [16, 100], "Second Wind Mastery": [16, 100],
  };

  // Damage labs that open later.
  Object.assign(LAB_UNLOCKS, {
    "Light Speed Shots": [6, 300], "Starting Cash": [2, 100], "Super Crit Chance": [11, 100], "Super Crit Mult": [11, 100], "Damage / Meter": [3, 100],
    "Super Tower Bonus": [12, 200], "Max Rend Armor Multiplier": [14, 100], "Standard Perks Bonus": [2, 150], "Improve Trade-off Perks": [2, 400],
    "Damage Mastery": [16, 100], "Demon Mode Mastery": [16, 100], "Critical Chance Mastery": [16, 100], "Attack Speed Mastery": [16, 100],
    "Range Mastery": [16, 100], "Super Tower Mastery": [16, 100], "Ultimate Crit Mastery": [16, 100],
    "Shock Multiplier": UNLOCKED_BY_ULTIMATE, "Spotlight Missiles": UNLOCKED_BY_ULTIMATE, "Swamp Rend - Basic Enemies": UNLOCKED_BY_ULTIMATE,
    "Death Wave Damage Amplifier": UNLOCKED_BY_ULTIMATE, "Missile Amplifier": UNLOCKED_BY_ULTIMATE, "Inner Land Mine - Chrono Jump": UNLOCKED_BY_ULTIMATE,
    "Chain Lightning - Shock": UNLOCKED_BY_ULTIMATE,
    "Assist Module Bonus - Cannon": [19, 50], "Assist Module Substats - Cannon": [19, 50], "Assist Module Substats - Armor": [19, 50],
    "Assist Module Bonus - Core": [19, 50], "Assist Module Substats - Core": [19, 50],
    "Primary Module Bonus - Cannon": [23, 500], "Primary Module Bonus - Core": [23, 500],
    "Dissonant Echo - Attack": [17, 60], "Dissonant Echo - Ultimate Weapons": [17, 60],
  });
  // Candidate rows: [band, key, sheet name, per-level bonus, max level, base cost (coins), base days, stones, keys].
  const upgradeRows = (rows) =>
    rows.map(([band, key, sheetName, bonus, maxLevel, coins, days, stones]) => ({ band, key, id: `${band}.${key}`, sheetName, bonus, maxLevel, coins, days, stones: stones || 0 }));
  const EFFECTIVE_ECONOMY_UPGRADES = upgradeRows([
    ["time", "coinsBonus", "Coins Bonus", 0.02, 50, 8e5, 0.4],
    ["time", "goldBotDuration", "Golden Bot Duration", 0.015, 20, 2e6, 0.8],
    ["time", "goldenTowerBonus", "Golden Tower Bonus", 0.03, 20, 5e6, 1.2],
    ["time", "goldenTowerDuration", "Golden Tower Duration", 0.02, 20, 5e6, 1.1],
    ["time", "blackHoleCoinBonus", "Black Hole Coin Bonus", 0.025, 20, 6e6, 1.3],
    ["time", "deathWaveCoinBonus", "Death Wave Coin Bonus", 0.02, 20, 6e6, 1.3],
    ["time", "recoveryPackageChance", "Recovery Package Chance", 0.004, 40, 1e6, 0.5],
    ["time", "standardPerksBonus", "Standard Perks Bonus", 0.01, 10, 2e7, 2],
    ["time", "improveTradeOffPerks", "Improve Trade-off Perks", 0.008, 10, 2e7, 2],
    ["time", "coinsMastery", "Coins Mastery", 0.05, 9, 1e8, 4, 1500],
    ["time", "extraOrbMastery", "Extra Orb Mastery", 0.03, 9, 1e8, 4, 1250],
    ["time", "waveSkipMastery", "Wave Skip Mastery", 0.04, 9, 1e8, 4, 1250],
    ["time", "introSprintMastery", "Intro Sprint Mastery", 0.02, 9, 1e8, 4, 1000],
    ["time", "waveAcceleratorMastery", "Wave Accelerator Mastery", 0.02, 9, 1e8, 4, 1000],
    ["time", "primaryModuleBonusGenerator", "Primary Module Bonus - Generator", 0.01, 20, 5e8, 5],
    ["time", "assistSubstatGenerator", "Assist Module Substats - Generator", 0.008, 20, 4e8, 4],
    ["time", "assistBonusGenerator", "Assist Module Bonus - Generator", 0.008, 20, 4e8, 4],
    ["time", "primaryModuleGenerator", "Primary Module - Generator", 0.002, 300, 2e9, 0],
    ["time", "assistModuleGenerator", "Assist Module - Generator", 0.001, 300, 2e9, 0],
    ["time", "enhancementCoins", "Enhancement - Coins", 0.01, 200, 5e9, 0],
    ["stone", "assistSubstatGeneratorStone", "Assist Substat Capacity - Generator", 0.01, 10, 0, 0, 300],
    ["stone", "assistBonusGeneratorStone", "Assist Bonus Capacity - Generator", 0.01, 10, 0, 0, 300],
    ["stone", "goldenTowerBonusStone", "Golden Tower Bonus (stones)", 0.04, 30, 0, 0, 120],
    ["stone", "blackHoleDurationStone", "Black Hole Duration (stones)", 0.03, 30, 0, 0, 120],
  ]);
  const DISCOUNT_UPGRADES = upgradeRows([
    ["discount", "labsCoinDiscount", "Labs Coin Discount", 0.003, 99, 2e6, 0.6],
    ["discount", "workshopUtilityDiscount", "Workshop Utility Discount", 0.002, 40, 1e6, 0.4],
    ["discount", "enhancementAttackDiscount", "Enhancement Attack - Coin Discount", 0.003, 30, 5e7, 1.5],
    ["discount", "enhancementDefenseDiscount", "Enhancement Defense - Coin Discount", 0.003, 30, 5e7, 1.5],
    ["discount", "enhancementUtilityDiscount", "Enhancement Utility - Coin Discount", 0.003, 30, 5e7, 1.5],
    ["discount", "moduleCoinCost", "Module Coin Cost", 0.004, 30, 8e7, 2],
  ]);
  const RETROACTIVE_DISCOUNTS = new Set(["workshopUtilityDiscount", "enhancementAttackDiscount", "enhancementDefenseDiscount", "enhancementUtilityDiscount", "moduleCoinCost"]);
  const DISCOUNT_LAB_NAME_BY_KEY = {};
  for (const row of DISCOUNT_UPGRADES) DISCOUNT_LAB_NAME_BY_KEY[row.sheetName] = row.key;
  const DAMAGE_UPGRADES = upgradeRows([
    ["lab", "damage", "Damage", 0.02, 100, 5e5, 0.3],
    ["lab", "attackSpeed", "Attack Speed", 0.015, 100, 5e5, 0.3],
    ["lab", "criticalFactor", "Critical Factor", 0.015, 100, 5e5, 0.3],
    ["lab", "superCritChance", "Super Crit Chance", 0.01, 30, 5e7, 2],
    ["lab", "damageMastery", "Damage Mastery", 0.05, 9, 1e8, 4],
    ["lab", "primaryModuleBonusCannon", "Primary Module Bonus - Cannon", 0.01, 20, 5e8, 5],
    ["coin", "enhancementDamage", "Enhancement - Damage", 0.01, 200, 1e6, 0],
    ["coin", "enhancementAttackSpeed", "Enhancement - Attack Speed", 0.008, 200, 1e6, 0],
    ["coin", "primaryModuleCannon", "Primary Module - Cannon", 0.002, 300, 2e5, 0],
    ["coin", "primaryModuleCore", "Primary Module - Core", 0.0015, 300, 2e5, 0],
    ["coin", "assistModuleCannon", "Assist Module - Cannon", 0.001, 300, 2e5, 0],
    ["stone", "deathWaveDamage", "Death Wave Damage", 0.03, 30, 0, 0, 100],
    ["stone", "chainLightningDamage", "Chain Lightning Damage", 0.03, 30, 0, 0, 100],
    ["stone", "assistSubstatCannonStone", "Assist Substat Capacity - Cannon", 0.01, 10, 0, 0, 300],
    ["keys", "damage", "Vault Damage", 0.03, 10, 0, 0, 0],
    ["keys", "criticalFactor", "Vault Crit Factor", 0.02, 10, 0, 0, 0],
  ]);
  // The rest of the damage rows. Stone rows of a weapon stat end at its chart's last level.
  const uwLast = (weapon, index) => UW_STATS[weapon][index][4];
  DAMAGE_UPGRADES.push(
    ...upgradeRows([
      ["lab", "standardPerksBonus", "Standard Perks Bonus", 0.01, 10, 2e7, 2],
      ["lab", "improveTradeOffPerks", "Improve Trade-off Perks", 0.008, 10, 2e7, 2],
      ["lab", "shockMultiplier", "Shock Multiplier", 0.02, 30, 4e4, 0.5],
      ["lab", "demonModeMastery", "Demon Mode Mastery", 0.03, 9, 1e8, 4],
      ["lab", "startingCash", "Starting Cash", 0.002, 40, 1500, 0.1],
      ["lab", "criticalChanceMastery", "Critical Chance Mastery", 0.04, 9, 1e8, 4],
      ["lab", "superCritMulti", "Super Crit Mult", 0.01, 30, 4e5, 1.2],
      ["lab", "attackSpeedMastery", "Attack Speed Mastery", 0.04, 9, 1e8, 4],
      ["lab", "range", "Range", 0.005, 60, 800, 0.2],
      ["lab", "damagePerMeter", "Damage / Meter", 0.01, 60, 800, 0.2],
      ["lab", "rangeMastery", "Range Mastery", 0.03, 9, 1e8, 4],
      ["lab", "superTowerBonus", "Super Tower Bonus", 0.02, 20, 6e4, 1],
      ["lab", "superTowerMastery", "Super Tower Mastery", 0.04, 9, 1e8, 4],
      ["lab", "maxRendArmorMultiplier", "Max Rend Armor Multiplier", 0.015, 30, 6e4, 1],
      ["lab", "spotlightMissiles", "Spotlight Missiles", 0.02, 10, 3e5, 2],
      ["lab", "swampRend", "Swamp Rend - Basic Enemies", 0.02, 10, 3e5, 2],
      ["lab", "deathWaveDamageAmplifier", "Death Wave Damage Amplifier", 0.02, 20, 3e5, 2],
      ["lab", "missileAmplifier", "Missile Amplifier", 0.02, 20, 3e5, 2],
      ["lab", "innerLandMineChronoJump", "Inner Land Mine - Chrono Jump", 0.015, 10, 3e5, 2],
      ["lab", "ultimateCritMastery", "Ultimate Crit Mastery", 0.04, 9, 1e8, 4],
      ["lab", "assistBonusCannon", "Assist Module Bonus - Cannon", 0.008, 20, 4e6, 4],
      ["lab", "assistSubstatCannon", "Assist Module Substats - Cannon", 0.008, 20, 4e6, 4],
      ["lab", "assistSubstatArmor", "Assist Module Substats - Armor", 0.004, 20, 4e6, 4],
      ["lab", "assistBonusCore", "Assist Module Bonus - Core", 0.006, 20, 4e6, 4],
      ["lab", "assistSubstatCore", "Assist Module Substats - Core", 0.006, 20, 4e6, 4],
      ["lab", "primaryModuleBonusCore", "Primary Module Bonus - Core", 0.008, 20, 5e6, 5],
      ["lab", "dissonantEchoAttack", "Dissonant Echo - Attack", 0.01, 20, 3e6, 3],
      ["lab", "dissonantEchoUltimateWeapons", "Dissonant Echo - Ultimate Weapons", 0.01, 20, 3e6, 3],
      ["coin", "enhancementCriticalFactor", "Enhancement - Critical Factor", 0.008, 200, 1e6, 0],
      ["coin", "enhancementSuperCritMult", "Enhancement - Super Crit Multi", 0.006, 200, 2e6, 0],
      ["coin", "enhancementCashBonus", "Enhancement - Cash Bonus", 0.001, 200, 1e6, 0],
      ["coin", "enhancementDamagePerMeter", "Enhancement - Damage Per Meter", 0.006, 200, 1e6, 0],
      ["coin", "enhancementRendArmor", "Enhancement - Rend Armor", 0.006, 200, 2e6, 0],
      ["coin", "assistModuleCore", "Assist Module - Core", 0.0008, 300, 2e5, 0],
      ["stone", "deathWaveQuantity", "Death Wave Quantity", 0.1, uwLast("Death Wave", 1), 0, 0, 250],
      ["stone", "deathWaveCooldown", "Death Wave Cooldown", 0.02, uwLast("Death Wave", 2), 0, 0, 80],
      ["stone", "chainLightningQuantity", "Chain Lightning Quantity", 0.08, uwLast("Chain Lightning", 1), 0, 0, 250],
      ["stone", "chainLightningChance", "Chain Lightning Chance", 0.04, uwLast("Chain Lightning", 2), 0, 0, 90],
      ["stone", "smartMissileDamage", "Smart Missiles Damage", 0.03, uwLast("Smart Missiles", 0), 0, 0, 100],
      ["stone", "smartMissileQuantity", "Smart Missiles Quantity", 0.05, uwLast("Smart Missiles", 1), 0, 0, 150],
      ["stone", "smartMissileCooldown", "Smart Missiles Cooldown", 0.02, uwLast("Smart Missiles", 2), 0, 0, 80],
      ["stone", "smartMissileCoverFire", "Smart Missiles Cover Fire", 0.03, uwLast("Smart Missiles", 3), 0, 0, 200],
      ["stone", "spotlightDamage", "Spotlight Damage", 0.03, uwLast("Spotlight", 0), 0, 0, 100],
      ["stone", "spotlightAngle", "Spotlight Angle", 0.02, uwLast("Spotlight", 1), 0, 0, 90],
      ["stone", "spotlightQuantity", "Spotlight Quantity", 0.2, uwLast("Spotlight", 2), 0, 0, 600],
      ["stone", "spotlightLightRange", "Spotlight Light Range", 0.02, uwLast("Spotlight", 3), 0, 0, 200],
      ["stone", "poisonSwampDamage", "Poison Swamp Damage", 0.03, uwLast("Poison Swamp", 0), 0, 0, 100],
      ["stone", "poisonSwampDuration", "Poison Swamp Duration", 0.02, uwLast("Poison Swamp", 1), 0, 0, 80],
      ["stone", "poisonSwampCooldown", "Poison Swamp Cooldown", 0.02, uwLast("Poison Swamp", 2), 0, 0, 80],
      ["stone", "poisonSwampDeathCreep", "Poison Swamp Death Creep", 0.03, uwLast("Poison Swamp", 3), 0, 0, 200],
      ["stone", "chronoFieldSlow", "Chrono Field Slow", 0.02, uwLast("Chrono Field", 1), 0, 0, 100],
      ["stone", "chronoFieldChronoLoop", "Chrono Field Chrono Loop", 0.03, uwLast("Chrono Field", 3), 0, 0, 250],
      ["stone", "innerLandMineDamage", "Inner Land Mines Damage", 0.03, uwLast("Inner Land Mines", 0), 0, 0, 100],
      ["stone", "innerLandMineQuantity", "Inner Land Mines Quantity", 0.05, uwLast("Inner Land Mines", 1), 0, 0, 150],
      ["stone", "innerLandMineCooldown", "Inner Land Mines Cooldown", 0.02, uwLast("Inner Land Mines", 2), 0, 0, 80],
      ["stone", "innerLandMineChargedMines", "Inner Land Mines Charged Mines", 0.03, uwLast("Inner Land Mines", 3), 0, 0, 200],
      ["stone", "assistBonusCannonStone", "Assist Bonus Capacity - Cannon", 0.01, 10, 0, 0, 300],
      ["stone", "assistSubstatArmorStone", "Assist Substat Capacity - Armor", 0.005, 10, 0, 0, 300],
      ["stone", "assistBonusCoreStone", "Assist Bonus Capacity - Core", 0.008, 10, 0, 0, 300],
      ["stone", "assistSubstatCoreStone", "Assist Substat Capacity - Core", 0.008, 10, 0, 0, 300],
      ["keys", "criticalChance", "Vault Critical Chance", 0.02, 10, 0, 0, 0],
      ["keys", "superCritChance", "Vault Super Crit Chance", 0.015, 10, 0, 0, 0],
      ["keys", "superCritMult", "Vault Super Crit Mult", 0.015, 10, 0, 0, 0],
      ["keys", "attackSpeed", "Vault Attack Speed", 0.025, 10, 0, 0, 0],
      ["keys", "multishotChance", "Vault Multishot Chance", 0.02, 10, 0, 0, 0],
      ["keys", "damagePerMeter", "Vault Damage / Meter", 0.015, 10, 0, 0, 0],
      ["keys", "rapidFireChance", "Vault Rapid Fire Chance", 0.02, 10, 0, 0, 0],
      ["keys", "bounceShotChance", "Vault Bounce Shot Chance", 0.02, 10, 0, 0, 0],
      ["keys", "ultimateWeaponDamage", "Vault Ultimate Damage", 0.03, 10, 0, 0, 0],
    ]),
  );
  for (const row of DAMAGE_UPGRADES) if (row.band === "stone" && /^(deathWave|chainLightning)Damage$/.test(row.key)) row.maxLevel = uwLast(row.key.startsWith("death") ? "Death Wave" : "Chain Lightning", 0);
  // What each row improves, which sets how much of the tower's damage its bonus reaches.
  const DAMAGE_ROW_TAGS = {
    tower: ["lab.damage", "lab.attackSpeed", "coin.enhancementDamage", "coin.enhancementAttackSpeed", "keys.damage", "keys.attackSpeed"],
    crit: ["lab.criticalFactor", "coin.enhancementCriticalFactor", "keys.criticalFactor", "keys.criticalChance"],
    superCrit: ["lab.superCritChance", "lab.superCritMulti", "coin.enhancementSuperCritMult", "keys.superCritChance", "keys.superCritMult"],
    range: ["lab.range", "lab.damagePerMeter", "coin.enhancementDamagePerMeter", "keys.damagePerMeter"],
    rend: ["lab.maxRendArmorMultiplier", "coin.enhancementRendArmor"],
    shots: ["keys.multishotChance", "keys.rapidFireChance", "keys.bounceShotChance"],
    perks: ["lab.standardPerksBonus"],
    tradeOff: ["lab.improveTradeOffPerks"],
    cash: ["lab.startingCash", "coin.enhancementCashBonus"],
    superTower: ["lab.superTowerBonus"],
    echoAttack: ["lab.dissonantEchoAttack"],
    echoUw: ["lab.dissonantEchoUltimateWeapons"],
    uwAll: ["keys.ultimateWeaponDamage"],
    shock: ["lab.shockMultiplier"],
    "cannon:primary": ["lab.primaryModuleBonusCannon", "coin.primaryModuleCannon"],
    "core:primary": ["lab.primaryModuleBonusCore", "coin.primaryModuleCore"],
    "cannon:assist": ["lab.assistBonusCannon", "lab.assistSubstatCannon", "coin.assistModuleCannon", "stone.assistSubstatCannonStone", "stone.assistBonusCannonStone"],
    "core:assist": ["lab.assistBonusCore", "lab.assistSubstatCore", "coin.assistModuleCore", "stone.assistBonusCoreStone", "stone.assistSubstatCoreStone"],
    "armor:assist": ["lab.assistSubstatArmor", "stone.assistSubstatArmorStone"],
    "mastery:Damage Mastery": ["lab.damageMastery"], "mastery:Attack Speed Mastery": ["lab.attackSpeedMastery"], "mastery:Critical Chance Mastery": ["lab.criticalChanceMastery"],
    "mastery:Range Mastery": ["lab.rangeMastery"], "mastery:Super Tower Mastery": ["lab.superTowerMastery"], "mastery:Ultimate Crit Mastery": ["lab.ultimateCritMastery"],
    "mastery:Demon Mode Mastery": ["lab.demonModeMastery"],
    "uw:deathWave": ["stone.deathWaveDamage", "stone.deathWaveQuantity", "stone.deathWaveCooldown", "lab.deathWaveDamageAmplifier"],
    "uw:chainLightning": ["stone.chainLightningDamage", "stone.chainLightningQuantity", "stone.chainLightningChance"],
    "uw:smartMissiles": ["stone.smartMissileDamage", "stone.smartMissileQuantity", "stone.smartMissileCooldown", "stone.smartMissileCoverFire", "lab.missileAmplifier"],
    "uw:spotlight": ["stone.spotlightDamage", "stone.spotlightAngle", "stone.spotlightQuantity", "stone.spotlightLightRange", "lab.spotlightMissiles"],
    "uw:poisonSwamp": ["stone.poisonSwampDamage", "stone.poisonSwampDuration", "stone.poisonSwampCooldown", "stone.poisonSwampDeathCreep", "lab.swampRend"],
    "uw:chronoField": ["stone.chronoFieldSlow", "stone.chronoFieldChronoLoop"],
    "uw:innerLandMines": ["stone.innerLandMineDamage", "stone.innerLandMineQuantity", "stone.innerLandMineCooldown", "stone.innerLandMineChargedMines", "lab.innerLandMineChronoJump"],
  };
  const DAMAGE_TAG_BY_ID = {};
  for (const tag of Object.keys(DAMAGE_ROW_TAGS)) for (const id of DAMAGE_ROW_TAGS[tag]) DAMAGE_TAG_BY_ID[id] = tag;
  // eHP and eRegen candidates; their weight in the stat comes from the configuration (see the
  // defense models below), so the per-level bonus here is only the lab's nominal step.
  const HEALTH_UPGRADES = upgradeRows([
    ["lab", "health", "Health", 0.02, 100, 5e5, 0.3],
    ["lab", "defensePercent", "Defense %", 0.004, 100, 5e5, 0.3],
    ["lab", "defenseAbsolute", "Defense Absolute", 0.01, 100, 5e5, 0.3],
    ["lab", "wallHealth", "Wall Health", 0.03, 50, 2e6, 0.8],
    ["lab", "wallFortification", "Wall Fortification", 0.02, 40, 4e6, 1],
    ["lab", "recoveryPackageMax", "Recovery Package Max", 0.02, 30, 3e6, 0.9],
    ["lab", "standardPerksBonus", "Standard Perks Bonus", 0.02, 10, 2e7, 2],
    ["lab", "improveTradeOffPerks", "Improve Trade-off Perks", 0.02, 10, 2e7, 2],
    ["lab", "chronoFieldReduction", "Chrono Field Reduction %", 0.005, 30, 1e7, 1.5],
    ["lab", "deathWaveHealth", "Death Wave Health", 0.01, 30, 1e7, 1.5],
    ["lab", "chainThunder", "Chain Thunder", 0.02, 20, 1e7, 1.5],
    ["lab", "healthMastery", "Health Mastery", 0.05, 9, 1e8, 4],
    ["lab", "extraDefenseMastery", "Extra Defense Mastery", 0.005, 9, 1e8, 4],
    ["lab", "assistSubstatArmorLab", "Assist Module Substats - Armor", 0.02, 20, 4e8, 4],
    ["lab", "assistSubstatGeneratorLab", "Assist Module Substats - Generator", 0.02, 20, 4e8, 4],
    ["lab", "assistBonusArmorLab", "Assist Module Bonus - Armor", 0.02, 20, 4e8, 4],
    ["lab", "primaryModuleBonusArmor", "Primary Module Bonus - Armor", 0.02, 20, 5e8, 5],
    ["lab", "dissonantEchoDefense", "Dissonant Echo - Defense", 0.05, 20, 3e8, 3],
    ["coin", "enhancementHealth", "Enhancement - Health", 0.01, 200, 1e6, 0],
    ["coin", "enhancementDefenseAbsolute", "Enhancement - Defense Absolute", 0.02, 200, 1e6, 0],
    ["coin", "enhancementWallHealth", "Enhancement - Wall Health", 0.01, 200, 1e6, 0],
    ["coin", "enhancementRecoveryPackage", "Enhancement - Recovery Package", 0.01, 200, 1e6, 0],
    ["coin", "primaryModuleArmor", "Primary Module - Armor", 0.0005, 300, 2e5, 0],
    ["coin", "assistModuleArmor", "Assist Module - Armor", 0.0005, 300, 2e5, 0],
    ["stone", "assistSubstatArmor", "Assist Substat Capacity - Armor", 0.05, 10, 0, 0, 300],
    ["stone", "assistSubstatGenerator", "Assist Substat Capacity - Generator", 0.05, 10, 0, 0, 300],
    ["stone", "assistBonusArmor", "Assist Bonus Capacity - Armor", 0.03, 10, 0, 0, 300],
  ]);
  const REGEN_UPGRADES = upgradeRows([
    ["lab", "healthRegen", "Health Regen", 0.02, 100, 5e5, 0.3],
    ["lab", "wallRegen", "Wall Regen", 0.01, 50, 2e6, 0.8],
    ["lab", "healthRegenMastery", "Health Regen Mastery", 0.05, 9, 1e8, 4],
    ["lab", "secondWindMastery", "Second Wind Mastery", 0.03, 9, 1e8, 4],
  ]);

  const costGrowth = (row, level) => Math.pow(1.12, Math.max(0, level - 1));
  function stepCost(row, level, spend, mods) {
    const g = costGrowth(row, level);
    const speed = 1 + num(mods && mods.labSpeedLabLevel) * 0.02 + num(mods && mods.labSpeedRelicPct);
    const discount = Math.max(0.1, 1 - num(mods && mods.coinDiscountLabLevel) * 0.003);
    const coins = row.coins * g * discount;
    if (spend === "stone") return row.stones * (1 + 0.1 * (level - 1));
    if (spend === "keys") return 5 * level;
    if (spend === "coin" || spend === "lab-coins") return coins;
    const farmDays = coins / (Math.max(1, num(mods && mods.coinsPerHour, SHEET_DEFAULT_COINS_PER_HOUR)) * 23);
    if (spend === "farm-time") return farmDays;
    return (row.days * g) / speed + farmDays; // time, lab-time
  }

  // config.multiplier terms and one (1 + bonus × level) term per candidate row.
  function statValue(base, rows, levels) {
    let v = base;
    for (const row of rows) v *= 1 + row.bonus * num(levels[row.id]);
    return v;
  }
  function flatLevels(levels, rows, plainIds) {
    const out = {};
    for (const row of rows) {
      const id = plainIds ? row.key : row.id;
      const band = isObj(levels) && isObj(levels[row.band]) ? levels[row.band] : null;
      out[row.id] = num(band ? band[row.key] : isObj(levels) ? levels[id] : 0);
    }
    return out;
  }

  function greedyPath(plan) {
    const { rows, base, spend, stepsWanted, options, plainIds } = plan;
    const opts = isObj(options) ? options : {};
    const maxLevels = isObj(opts.maxLevels) ? opts.maxLevels : {};
    const exclude = new Set(list(opts.excludeIds).concat(list(opts.excludeKeys)));
    const reasons = isObj(opts.excludeReasons) ? opts.excludeReasons : {};
    const available = typeof opts.available === "function" ? opts.available : null;
    const levels = flatLevels(plan.levels, rows, plainIds);
    const idOf = (row) => (plan.idOf ? plan.idOf(row) : plainIds ? row.key : row.id);
    const maxOf = (row) => {
      const m = maxLevels[idOf(row)];
      return Number.isFinite(Number(m)) && m !== null ? Math.min(row.maxLevel, Number(m)) : row.maxLevel;
    };
    const open = rows.filter((row) => !row.held && !exclude.has(idOf(row)) && !exclude.has(row.key) && stepCost(row, 1, spend, opts.labModifiers) > 0);
    const byId = new Map(rows.map((row) => [idOf(row), row]));
    const planned = (id) => (byId.has(id) ? levels[byId.get(id).id] : undefined);
    const start = statValue(base, rows, levels);
    let value = start;
    let total = 0;
    const steps = [];
    const count = Math.max(1, Math.min(1000, Math.round(num(stepsWanted, 145))));
    const costMods = Object.assign({ coinsPerHour: opts.coinsPerHour }, opts.labModifiers);
    while (steps.length < count) {
      let best = null;
      for (const row of open) {
        const level = levels[row.id] + 1;
        if (level > maxOf(row)) continue;
        const id = idOf(row);
        if (available && !available({ id, level, key: row.key, band: row.band, planned })) continue;
        const cost = stepCost(row, level, spend, costMods);
        const gain = (value * row.bonus) / (1 + row.bonus * levels[row.id]);
        const ratio = gain / cost;
        if (!best || ratio > best.ratio) best = { row, id, level, cost, gain, ratio };
      }
      if (!best) break;
      levels[best.row.id] = best.level;
      value += best.gain;
      total += best.cost;
      steps.push({ step: steps.length + 1, id: best.id, name: best.row.sheetName, sheetName: best.row.sheetName, level: best.level, cost: best.cost, cumulativeCost: total, gain: best.gain, value });
    }
    const excluded = [];
    for (const row of rows) {
      const id = idOf(row);
      if (exclude.has(id) || exclude.has(row.key)) excluded.push({ sheetName: row.sheetName, reason: reasons[id] || reasons[row.key] || "not open to this account" });
      else if (!open.includes(row)) excluded.push({ sheetName: row.sheetName, reason: `not bought with ${spend}` });
      else if (levels[row.id] >= maxOf(row)) excluded.push({ sheetName: row.sheetName, reason: levels[row.id] >= row.maxLevel ? "longest cooldown is under 110 seconds" : `already at its cap of ${maxOf(row)}` });
    }
    return { start, final: value, steps, excluded, issues: [] };
  }

  const economyBase = (config) => {
    const c = isObj(config) ? config : {};
    const cpk = isObj(c.coinsPerKill) ? c.coinsPerKill : {};
    let v = Math.max(1, num(cpk.value, 1)) * (1 + num(cpk.relicPct) + num(cpk.vaultPct));
    const cards = isObj(c.cards) ? c.cards : {};
    if (isObj(cards.coins) && cards.coins.active) v *= 1 + num(cards.coins.value);
    if (isObj(c.perks) && c.perks.coins) v *= 1.15;
    if (isObj(c.dissonance) && c.dissonance.active) v *= 1.05;
    return v;
  };
  function planEffectiveEconomyPath(config, levels, variant, steps, options) {
    const spend = variant === "stone" ? "stone" : variant === "coin" ? "coin" : "time";
    const rows = EFFECTIVE_ECONOMY_UPGRADES.filter((row) => (spend === "stone" ? row.stones > 0 : row.band === "time"));
    const lv = flatLevels(levels, rows, false);
    const weights = economyWeights(config, options, spend, lv);
    const base = economyBase(config);
    const evaluate = (lv) => {
      let v = base;
      for (const row of rows) v *= 1 + weights[row.key][0] * num(lv[row.id]);
      return v;
    };
    const idOf = spend === "stone" ? (row) => `stone:${row.id}` : (row) => row.id;
    const p = weightedPath({ rows, evaluate, spend, stepsWanted: steps, levels: lv, options, idOf, levelOf: (row) => row.id, nothingReason: (row) => weights[row.key][1] });
    return { startingEffectiveEconomy: p.start, finalEffectiveEconomy: p.final, steps: p.steps, excluded: p.excluded, issues: p.issues };
  }
  function planEffectiveEconomyDiscountPath(totals, levels, steps, options) {
    const opts = isObj(options) ? options : {};
    const t = isObj(totals) ? totals : {};
    const rows = DISCOUNT_UPGRADES.filter((row) => !(opts.hideRetroactiveDiscountLabs !== false && RETROACTIVE_DISCOUNTS.has(row.key)));
    const spent = { labsCoinDiscount: num(t.labCoins), workshopUtilityDiscount: num(t.enhancementUtilityCoins), enhancementAttackDiscount: num(t.enhancementAttackCoins), enhancementDefenseDiscount: num(t.enhancementDefenseCoins), enhancementUtilityDiscount: num(t.enhancementUtilityCoins), moduleCoinCost: num(t.moduleCoins) };
    const p = greedyPath({ rows, base: 1, spend: "time", stepsWanted: steps, levels: { discount: isObj(levels) ? levels : {} }, options: opts });
    let saved = 0;
    const out = p.steps.map((s) => {
      const key = s.id.slice("discount.".length);
      const row = DISCOUNT_UPGRADES.find((r) => r.key === key);
      const coinsSaved = row ? row.bonus * num(spent[key]) : 0;
      saved += coinsSaved;
      return Object.assign({}, s, { coinsSaved, gain: coinsSaved, value: key === "workshopUtilityDiscount" ? Math.round((1 - row.bonus * s.level) * 1000) / 1000 : undefined });
    });
    const excluded = p.excluded.concat(DISCOUNT_UPGRADES.filter((row) => !rows.includes(row)).map((row) => ({ sheetName: row.sheetName, reason: "only discounts coins already spent" })));
    return { totalCoinsSaved: saved, steps: out, excluded, issues: [] };
  }
  // The bands each variant of the damage, health and regen paths buys, and what it pays with.
  const VARIANT_BANDS = { "lab-time": ["lab"], "lab-coins": ["lab"], "farm-time": ["lab", "coin"], stone: ["stone"], coin: ["coin"], keys: ["keys"] };
  const variantBands = (variant) => VARIANT_BANDS[variant] || ["lab"];
  const variantSpend = (variant) => (variant === "stone" ? "stone" : variant === "keys" ? "keys" : variant === "coin" || variant === "lab-coins" ? "coin" : variant === "farm-time" ? "farm-time" : "time");
  // Rows another currency buys keep their level in the stat but are not on this path.
  const holdOtherBands = (rows, variant) => rows.map((row) => (variantBands(variant).includes(row.band) ? row : Object.assign({}, row, { held: true })));
  function defensePlan(rows, base, levels, variant, steps, options, plainIds) {
    return greedyPath({ rows: holdOtherBands(rows, variant), base, spend: variantSpend(variant), stepsWanted: steps, levels, options, plainIds });
  }
  // eDamage as a weighted product: the tower's damage per second from the configuration, and
  // per row a weight for how much of that damage its bonus reaches, so that each input moves
  // both the value and the order of the path.
  function damageModel(config) {
    const c = isObj(config) ? config : {};
    const o = (v) => (isObj(v) ? v : {});
    const clamp01 = (v) => Math.min(1, Math.max(0, v));
    const stats = o(c.stats), cards = o(c.cards), perks = o(c.perks), uws = o(c.ultimateWeapons), mods = o(c.modules), subs = o(c.substats), uniq = o(c.uniques);
    const statVal = (name) => {
      const s = o(stats[name]);
      return num(s.workshopValue) * num(s.enhancementMultiplier, 1) * (1 + num(s.relicPct) + num(s.vaultPct));
    };
    const sub = (name) => num(o(subs[name]).primary) + num(o(subs[name]).assist);
    const cardOn = (name) => o(cards[name]).active === true;
    const cardVal = (name, d) => (cardOn(name) ? num(o(cards[name]).value, d) : d);
    const perksOn = c.perksEquipped === true;
    const perkOn = (name) => perksOn && perks[name] === true;
    const critChance = clamp01(statVal("Critical Chance") / 100 + sub("Critical Chance") + cardVal("Critical Chance", 0));
    const critFactor = Math.max(1, num(c.criticalFactorBase, 1) * num(o(stats["Critical Factor"]).enhancementMultiplier, 1) + sub("Critical Factor"));
    const superChance = clamp01(num(c.superCritChanceBase) / 100 + sub("Super Crit Chance"));
    const superMulti = Math.max(1, num(c.superCritMultiBase, 1) + sub("Super Crit Multi"));
    const uwBoost = num(c.ultimateWeaponAdditionalDamage, 1) * (1 + cardVal("Ultimate Crit", 0));
    const uwPerk = { deathWave: "Death Wave Quantity", spotlight: "Spotlight Damage Bonus", smartMissiles: "More Smart Missiles", chainLightning: "Chain Lightning Damage", innerLandMines: "Extra Inner Mines" };
    const share = {};
    let uwTotal = 0;
    for (const key of Object.keys(UW_CONFIG_KEYS)) {
      const w = o(uws[key]);
      let s = w.unlocked === true ? 0.12 * uwBoost * (uwPerk[key] && perkOn(uwPerk[key]) ? 1.25 : 1) : 0;
      if (key === "chronoField" && c.chronoFieldEnabled !== true) s = 0;
      if (key === "spotlight") s *= Math.max(1, num(c.spotlightQuantity, 1));
      if (w.heatUpHits !== undefined) s *= Math.max(1, num(w.heatUpHits, 1)) * Math.max(0.1, num(w.areaOfEffect, 1));
      share[key] = s;
      uwTotal += s;
    }
    const amp = o(c.amplifyBot);
    const ampFactor = amp.unlocked === true ? 1 + (Math.max(1, num(amp.bonus, 1)) - 1) * Math.min(1, num(amp.durationSeconds) / Math.max(1, num(amp.cooldownSeconds, 1))) : 1;
    const dis = o(c.dissonance);
    const shots = 1 + statVal("Multishot Chance") / 100 * Math.max(1, statVal("Multishot Targets")) + statVal("Bounce Shot Chance") / 100 * (Math.max(1, statVal("Bounce Shot Targets")) + (perkOn("Bounce Shot") ? num(c.bounceShotPerkTargets) : 0));
    const base =
      Math.max(1, num(c.towerDamageBase, 1)) *
      Math.max(1, statVal("Attack Speed")) *
      (1 + critChance * (critFactor - 1)) *
      (1 + critChance * superChance * (superMulti - 1)) *
      shots *
      cardVal("Damage", 1) * cardVal("Attack Speed", 1) * cardVal("Berserker", 1) * cardVal("Enemy Balance", 1) *
      (perkOn("Damage") ? 1 + 0.05 * num(o(c.perkQuantity).damage, 1) : 1) *
      (perkOn("Boss Health Trade-off") ? 1.1 : 1) * (perkOn("Enemy Damage Trade-off") ? 1.1 : 1) *
      ampFactor *
      (dis.active === true ? 1.05 : 1) *
      (1 + uwTotal) *
      Math.max(1, num(c.gameSpeed, 1));
    const tradeOffs = ["Boss Health Trade-off", "Enemy Damage Trade-off"].filter(perkOn).length;
    const standard = ["Damage", "Bounce Shot"].filter(perkOn).length;
    const primary = (m) => o(mods[m]).primaryRarity !== null && o(mods[m]).primaryRarity !== undefined;
    const weights = {
      tower: () => 1,
      crit: () => 0.25 + critChance,
      superCrit: () => critChance * (0.1 + superChance) * 2,
      range: () => 0.4 + (cardOn("Range") ? 0.4 : 0) + sub("Attack Range") / 100,
      rend: () => (c.hasRendArmour === true ? 1 : 0),
      shots: () => 0.3 + (perkOn("Bounce Shot") ? 0.2 : 0),
      perks: () => 0.15 * standard,
      tradeOff: () => 0.3 * tradeOffs,
      cash: () => (num(o(uniq["Project Funding"]).primary) > 0 ? 0.5 : 0.02),
      superTower: () => (cardOn("Super Tower") ? 1 : 0.05),
      echoAttack: () => (dis.active === true ? 1 : 0.1),
      echoUw: () => uwTotal * (o(dis.ultimateWeapon).active === true ? 1 : 0.1),
      uwAll: () => uwTotal,
      shock: () => (c.shockMultiplierUnlocked === true ? share.chainLightning : 0),
      "cannon:primary": () => (primary("cannon") ? 1 : 0),
      "core:primary": () => (primary("core") ? 0.6 : 0),
      "cannon:assist": () => (o(mods.cannon).hasAssist === true ? 0.5 : 0),
      "core:assist": () => (o(mods.core).hasAssist === true ? 0.3 : 0),
      "armor:assist": () => (o(mods.armor).hasAssist === true ? 0.2 : 0),
    };
    const weight = (row) => {
      const tag = DAMAGE_TAG_BY_ID[row.id] || "tower";
      if (tag.startsWith("mastery:")) return cardOn(tag.slice(8)) ? 1 : 0;
      if (tag.startsWith("uw:")) return share[tag.slice(3)] || 0;
      return weights[tag] ? weights[tag]() : 1;
    };
    return { base, weight };
  }
  function planEffectiveDamagePath(config, levels, variant, steps, options) {
    const model = damageModel(config);
    // A + stat at level −1 is not owned: it neither counts nor is offered.
    const flat = flatLevels(levels, DAMAGE_UPGRADES, false);
    const notOwned = DAMAGE_UPGRADES.filter((row) => flat[row.id] < 0);
    const rows = DAMAGE_UPGRADES.filter((row) => flat[row.id] >= 0).map((row) => Object.assign({}, row, { bonus: row.bonus * model.weight(row) }));
    const p = defensePlan(rows, model.base, levels, variant, steps, options, false);
    const excluded = p.excluded.concat(notOwned.filter((row) => variantBands(variant).includes(row.band)).map((row) => ({ sheetName: row.sheetName, reason: "no + stat yet" })));
    return { startingEffectiveDamage: p.start, finalEffectiveDamage: p.final, steps: p.steps, excluded, issues: p.issues };
  }
  function planEffectiveHealthPath(config, levels, variant, steps, options) {
    const p = defenseWeightedPlan(HEALTH_UPGRADES, (lv) => effectiveHealth(config, lv), (row, lv) => healthNothingReason(config, row, lv), levels, variant, steps, options);
    return { startingEffectiveHealth: p.start, finalEffectiveHealth: p.final, steps: p.steps, excluded: p.excluded, issues: p.issues };
  }
  function planEffectiveRegenPath(config, levels, variant, steps, options) {
    const eHealth = isObj(options) && isObj(options.eHealth) ? options.eHealth : null;
    const p = defenseWeightedPlan(REGEN_UPGRADES, (lv) => effectiveRegen(config, eHealth, lv), (row, lv) => regenNothingReason(config, eHealth, row, lv), levels, variant, steps, options);
    return { startingEffectiveRegen: p.start, finalEffectiveRegen: p.final, steps: p.steps, excluded: p.excluded, issues: p.issues };
  }

  function zeroEffectiveHealthConfig() {
    const stat = () => ({ workshopValue: 0, relicPct: 0, vaultPct: 0, primarySubstat: 0, assistSubstat: 0 });
    const card = () => ({ has: false, value: 1, hasMastery: false, masteryEquipped: false });
    return {
      health: stat(), defenseAbsolute: stat(), defensePercent: stat(), wallHealth: stat(), maxRecovery: stat(),
      cards: { health: card(), defenseAbsolute: card(), defensePercent: Object.assign(card(), { value: 0 }) },
      perks: { apply: false, health: false, healthRegen: false, extraDefense: false, absoluteDefense: false, enemyDamageTradeOff: false, enemyHealthTradeOff: false, coinTradeOff: false, regenTradeOff: false },
      armor: { primaryBonus: 1, hasAssist: false, assistBonus: 1, primaryRarity: null, assistRarity: null },
      wall: { has: false, primaryEffect: 0, assistEffect: 0 }, recovery: { has: false }, chronoField: { unlocked: false }, deathWave: { hasHealth: false },
      chainThunder: { has: false, damageShare: 0 }, enemiesAttackingTogether: 1, dissonance: { active: false, tierPersonalBest: 0, allTierPersonalBests: [] },
    };
  }
  function zeroEffectiveRegenConfigSource() {
    return { healthRegen: { workshopValue: 0, relicPct: 0, vaultPct: 0, primarySubstat: 0, assistSubstat: 0, enhancementLevel: 0 }, card: { has: false, value: 1, hasMastery: false }, hasSecondWindMastery: false };
  }
  const DAMAGE_STAT_NAMES = ["Damage", "Attack Speed", "Critical Chance", "Critical Factor", "Range", "Damage / Meter", "Multishot Chance", "Multishot Targets", "Rapid Fire Chance", "Rapid Fire Duration", "Bounce Shot Chance", "Bounce Shot Targets", "Super Critical Chance", "Super Critical Mult", "Max Rend Armor Multiplier"];
  const DAMAGE_SUBSTAT_NAMES = ["Attack Speed", "Critical Chance", "Critical Factor", "Attack Range", "Damage / Meter", "Super Crit Chance", "Super Crit Multi", "Max Rend Armor Multi", "MultiShot Chance", "Multishot Targets", "Rapid Fire Chance", "Rapid Fire Duration", "Bounce Shot Chance", "Bounce Shot Targets", "Shockwave Frequency", "Land Mine Chance"];
  function zeroEffectiveDamageConfig() {
    const statRow = () => ({ workshopLevel: 0, workshopValue: 0, enhancementLevel: 0, enhancementMultiplier: 1, relicPct: 0, vaultPct: 0 });
    const stats = {};
    for (const name of DAMAGE_STAT_NAMES) stats[name] = statRow();
    const substats = {};
    for (const name of DAMAGE_SUBSTAT_NAMES.concat(Object.keys(DAMAGE_SUBSTATS.Core))) substats[name] = { primary: 0, assist: 0 };
    const uniques = {};
    for (const name of ["Astral Deliverance", "Being Annihilator", "Amplifying Strike", "Dimension Core", "Galaxy Compressor", "Project Funding", "Anti-Cube Portal", "Space Displacer", "Tactical Barrage"]) uniques[name] = { primary: 0, assist: 0 };
    const cards = {};
    for (const name of ["Damage", "Berserker", "Attack Speed", "Critical Chance", "Range", "Enemy Balance", "Super Tower", "Ultimate Crit", "Area of Effect"]) {
      const t = CARD_TEMPLATES.find((x) => x.name === name);
      cards[name] = { active: false, level: 0, value: t && t.valueType === "multiplier" ? 1 : 0 };
    }
    for (const name of ["Damage Mastery", "Attack Speed Mastery", "Critical Chance Mastery", "Range Mastery", "Super Tower Mastery", "Ultimate Crit Mastery", "Demon Mode Mastery"]) cards[name] = { active: false, level: 0, value: 0.1 };
    const perks = {};
    for (const name of ["Damage", "Bounce Shot", "Boss Health Trade-off", "Enemy Damage Trade-off", "Death Wave Quantity", "Spotlight Damage Bonus", "More Smart Missiles", "Chain Lightning Damage", "Extra Inner Mines"]) perks[name] = false;
    const ultimateWeapons = {};
    for (const key of Object.keys(UW_CONFIG_KEYS)) {
      const row = { unlocked: false };
      for (const [stat, unit, base] of UW_STATS[UW_CONFIG_KEYS[key]].slice(0, 3)) row[uwField(stat)] = unit === "%" ? base / 100 : base;
      row.vaultPct = 0;
      if (key === "smartMissiles" || key === "poisonSwamp" || key === "innerLandMines") Object.assign(row, { heatUpHits: 1, areaOfEffect: 1 });
      ultimateWeapons[key] = row;
    }
    const moduleRow = () => ({ primaryBonus: 1, hasAssist: false, assistBonus: 1, bonusStoneLevel: 0, substatStoneLevel: 0 });
    const track = () => ({ active: false, tierPersonalBest: 0, allTierPersonalBests: [] });
    return {
      runType: "Regular", simulatedTier: "1", gameSpeed: 1, framesPerSecond: 60, lightSpeedShots: false, enemySpawnsPerSecond: 4.48, cash: 0,
      stats, towerDamageBase: 1, criticalFactorBase: 1, superCritMultiBase: 1, superCritChanceBase: 0, cashBonusEnhancementLevel: 0, landMineChance: 0, hasRendArmour: false,
      shockwave: { sizeWorkshopLevel: 0, sizeLabLevel: 0, frequencyWorkshopLevel: 0, frequencyVaultLevel: 0 },
      modules: { cannon: moduleRow(), core: moduleRow(), armor: moduleRow(), generator: moduleRow() },
      substats, uniques, cards, cardsEquipped: false, perks, perksEquipped: false, perkQuantity: { damage: 5, bounceShot: 3 }, bounceShotPerkTargets: 2,
      ultimateWeapons, spotlightQuantity: 1, chronoFieldEnabled: false, shockMultiplierUnlocked: false,
      ultimateWeaponDamageRelicPct: 0, ultimateWeaponDamageVaultPct: 0, ultimateWeaponAdditionalDamage: 1,
      amplifyBot: { unlocked: false, durationSeconds: 0, cooldownSeconds: 1, bonus: 1, rangeMetres: 0, echoingShotLevel: -1, allBotsOwned: false },
      dissonance: Object.assign(track(), { ultimateWeapon: track() }),
    };
  }
  const zeroLevels = (rows, byBand) => {
    const out = {};
    for (const row of rows) {
      if (byBand) (out[row.band] = out[row.band] || {})[row.key] = 0;
      else out[row.key] = 0;
    }
    return out;
  };
  const ZERO_EFFECTIVE_DAMAGE_LEVELS = zeroLevels(DAMAGE_UPGRADES, true);
  const ZERO_EFFECTIVE_HEALTH_LEVELS = zeroLevels(HEALTH_UPGRADES, false);
  const ZERO_EFFECTIVE_REGEN_LEVELS = zeroLevels(REGEN_UPGRADES, false);

  // ---- defense, health, regen and economy data and models -----------------------------------
  // Catalogue rows the eHP, eRegen and eEcon paths read. They are added after the shared tables,
  // so their save positions follow the rows above; readers find them by name.

  // Labs: name, category, max level, first duration (seconds), first cost.
  const DEFENSE_UTILITY_LAB_ROWS = [
    ["Defense Absolute", "Defense", 100, 600, 500],
    ["Wall Health", "Defense", 50, 1800, 4000],
    ["Wall Fortification", "Defense", 40, 2400, 6000],
    ["Wall Regen", "Defense", 50, 1800, 4000],
    ["Recovery Package Max", "Defense", 30, 2400, 5000],
    ["Chrono Field Reduction %", "Ultimate Weapons", 30, 7200, 20000],
    ["Death Wave Health", "Ultimate Weapons", 30, 7200, 20000],
    ["Chain Thunder", "Ultimate Weapons", 20, 7200, 20000],
    ["Health Mastery", "Mastery", 9, 36000, 100000],
    ["Extra Defense Mastery", "Mastery", 9, 36000, 100000],
    ["Health Regen Mastery", "Mastery", 9, 36000, 100000],
    ["Second Wind Mastery", "Mastery", 9, 36000, 100000],
    ["Extra Orb Mastery", "Mastery", 9, 36000, 100000],
    ["Intro Sprint Mastery", "Mastery", 9, 36000, 100000],
    ["Wave Accelerator Mastery", "Mastery", 9, 36000, 100000],
    ["Assist Module Substats - Armor", "Modules", 20, 28800, 400000],
    ["Assist Module Substats - Generator", "Modules", 20, 28800, 400000],
    ["Assist Module Substats - Core", "Modules", 20, 28800, 400000],
    ["Assist Module Bonus - Armor", "Modules", 20, 28800, 400000],
    ["Assist Module Bonus - Generator", "Modules", 20, 28800, 400000],
    ["Primary Module Bonus - Armor", "Modules", 20, 36000, 500000],
    ["Primary Module Bonus - Generator", "Modules", 20, 36000, 500000],
    ["Dissonant Echo - Defense", "Dissonance", 20, 28800, 300000],
    ["Dissonant Echo - Utility", "Dissonance", 20, 28800, 300000],
    ["Golden Tower Bonus", "Utility", 20, 4800, 50000],
    ["Golden Tower Duration", "Utility", 20, 4800, 50000],
    ["Black Hole Coin Bonus", "Utility", 20, 4800, 60000],
    ["Death Wave Coin Bonus", "Utility", 20, 4800, 60000],
    ["Spotlight Coin Bonus", "Utility", 20, 4800, 60000],
    ["Recovery Package Chance", "Utility", 40, 1800, 10000],
    ["Package After Boss", "Utility", 10, 3600, 20000],
    ["Golden Bot - Cooldown", "Bots", 20, 3600, 20000],
    ["Golden Bot - Duration", "Bots", 20, 3600, 20000],
    ["Module Coin Cost", "Main", 30, 7200, 80000],
    ["Module Shard Cost", "Main", 30, 7200, 80000],
    ["Workshop Utility Discount", "Main", 40, 1200, 1500],
    ["Enhancement Attack - Coin Discount", "Main", 30, 7200, 50000],
    ["Enhancement Defense - Coin Discount", "Main", 30, 7200, 50000],
    ["Enhancement Utility - Coin Discount", "Main", 30, 7200, 50000],
  ];
  for (const [name, category, levels, seconds, cost] of DEFENSE_UTILITY_LAB_ROWS) {
    if (LAB_BY_SLUG.has(slugOf(name))) continue;
    const lab = { index: LAB_CATALOG.length, name, slug: slugOf(name), category, levels: levelTable(levels, seconds, cost) };
    LAB_CATALOG.push(lab);
    LAB_BY_SLUG.set(lab.slug, lab);
  }
  Object.assign(LAB_UNLOCKS, {
    "Defense Absolute": [1, 50], "Recovery Package Max": [6, 150], "Chrono Field Reduction %": UNLOCKED_BY_ULTIMATE,
    "Assist Module Substats - Armor": [19, 50], "Assist Module Substats - Generator": [19, 50], "Assist Module Bonus - Armor": [19, 50],
    "Primary Module Bonus - Armor": [23, 500], "Dissonant Echo - Defense": [17, 60], "Standard Perks Bonus": [2, 150], "Improve Trade-off Perks": [2, 400],
  });

  // Module substats the defense and economy paths read (the damage block above has the Armor and
  // Core weapon rows); the chart files Armor's under "Defense".
  const chartRow = (common, rare, epic, legendary, mythic, ancestral) => ({ Common: common, Rare: rare, Epic: epic, Legendary: legendary, Mythic: mythic, Ancestral: ancestral });
  MODULE_EFFECTS.push(
    { id: 101, label: "Defense %", category: "Armor", benefitValue: 1 },
    { id: 102, label: "Defense Absolute", category: "Armor", benefitValue: 10 },
    { id: 103, label: "Wall Health", category: "Armor", benefitValue: 2 },
    { id: 111, label: "Coins / Kill Bonus", category: "Generator", benefitValue: 0.1 },
    { id: 112, label: "Free Defense Upgrade", category: "Generator", benefitValue: 1 },
    { id: 113, label: "Free Utility Upgrade", category: "Generator", benefitValue: 1 },
    { id: 114, label: "Package Chance", category: "Generator", benefitValue: 1 },
    { id: 115, label: "Max Recovery", category: "Generator", benefitValue: 1 },
    { id: 121, label: "Golden Tower - Bonus", category: "Core", benefitValue: 1 },
    { id: 122, label: "Golden Tower - Duration", category: "Core", benefitValue: 1 },
    { id: 123, label: "Golden Tower - Cooldown", category: "Core", benefitValue: 1 },
    { id: 124, label: "Black Hole - Duration", category: "Core", benefitValue: 1 },
    { id: 125, label: "Black Hole - Cooldown", category: "Core", benefitValue: 1 },
  );
  MODULE_SUBSTAT_CANONICAL_DATA.Defense = Object.assign(MODULE_SUBSTAT_CANONICAL_DATA.Defense || {}, {
    "Defense %": chartRow("+1%", "+1.5%", "+2%", "+3%", "+4%", "+5%"),
    "Defense Absolute": chartRow("+10", "+20", "+40", "+80", "+120", "+200"),
    "Wall Health": chartRow("+5%", "+8%", "+12%", "+18%", "+25%", "+35%"),
    "Health Regen": chartRow("+4%", "+6%", "+9%", "+13%", "+18%", "+25%"),
  });
  MODULE_SUBSTAT_CANONICAL_DATA.Generator = Object.assign(MODULE_SUBSTAT_CANONICAL_DATA.Generator || {}, {
    "Coins / Kill Bonus": chartRow("+0.1x", "+0.15x", "+0.2x", "+0.3x", "+0.4x", "+0.5x"),
    "Free Attack Upgrade": chartRow("+1%", "+2%", "+3%", "+4%", "+5%", "+6%"),
    "Free Defense Upgrade": chartRow("+1%", "+2%", "+3%", "+4%", "+5%", "+6%"),
    "Free Utility Upgrade": chartRow("+1%", "+2%", "+3%", "+4%", "+5%", "+6%"),
    "Package Chance": chartRow("+1%", "+1.5%", "+2%", "+3%", "+4%", "+5%"),
    "Max Recovery": chartRow("+2%", "+4%", "+6%", "+9%", "+12%", "+16%"),
  });
  MODULE_SUBSTAT_CANONICAL_DATA.Core = Object.assign(MODULE_SUBSTAT_CANONICAL_DATA.Core || {}, {
    "Golden Tower - Bonus": chartRow("+0.2x", "+0.4x", "+0.6x", "+0.9x", "+1.2x", "+1.5x"),
    "Golden Tower - Duration": chartRow("+1s", "+1.5s", "+2s", "+3s", "+4s", "+5s"),
    "Golden Tower - Cooldown": chartRow("-2s", "-3s", "-4s", "-6s", "-8s", "-10s"),
    "Black Hole - Duration": chartRow("+1s", "+1.5s", "+2s", "+3s", "+4s", "+5s"),
    "Black Hole - Cooldown": chartRow("-2s", "-3s", "-4s", "-6s", "-8s", "-10s"),
  });
  // Sharp Fortitude's unique bonus is the wall's special factor (wall health × (1 + value)).
  UNIQUE_MODULE_TEMPLATES["Sharp Fortitude"] = {
    bonuses: [{ rarity: "Epic", value: 0.2 }, { rarity: "Legendary", value: 0.35 }, { rarity: "Mythic", value: 0.5 }, { rarity: "Ancestral", value: 0.75 }],
    description: (v) => `The wall holds ${Math.round(v * 100)}% more health and returns thorn damage.`,
  };

  // Defense relics; their save positions leave room after the shared ones.
  RELIC_ENUM.push(
    { value: 20, label: "Bastion Plate" }, { value: 21, label: "Warden Sigil" }, { value: 22, label: "Aegis Prism" },
    { value: 23, label: "Verdant Seed" }, { value: 24, label: "Mender Shard" },
  );
  Object.assign(RELIC_TEMPLATES, {
    "Bastion Plate": { bonusType: "Health", value: "4%", rarity: "3-Epic", source: "Event", event: "Winter", requirement: "" },
    "Warden Sigil": { bonusType: "Defense Absolute", value: "3%", rarity: "2-Rare", source: "Tournament", event: "", requirement: "Silver league" },
    "Aegis Prism": { bonusType: "Defense %", value: "2%", rarity: "3-Epic", source: "Event", event: "Autumn", requirement: "" },
    "Verdant Seed": { bonusType: "Health Regen", value: "5%", rarity: "2-Rare", source: "Event", event: "Spring", requirement: "" },
    "Mender Shard": { bonusType: "Health", value: "2%", rarity: "1-Common", source: "Milestone", event: "", requirement: "Tier 8" },
  });

  // Workshop stats the defense and economy inputs read, after each category's shared rows.
  for (const [category, name, position, maxLevel, step] of [["defense", "Wall Health", 10, 80, 0.1], ["utility", "Package Chance", 10, 80, 0.5]]) {
    if (WORKSHOP_STATS.some((d) => d.name === name)) continue;
    const values = Array.from({ length: maxLevel + 1 }, (_, level) => Math.round((1 + level * step) * 1000) / 1000);
    const coins = Array.from({ length: maxLevel + 1 }, (_, level) => (level === 0 ? 0 : Math.round(120 * Math.pow(1.08, level))));
    WORKSHOP_STATS.push({ key: slugOf(name), name, category, position, maxLevel, values, coins });
  }
  // Enhancements carry the code the game files their level under.
  const enhancementCode = (name) => `WSP_${name.toUpperCase().replace(/[^A-Z0-9]+/g, "_")}`;
  for (const [name, position] of [["Defense Absolute", 2], ["Wall Health", 3], ["Recovery Package", 4]]) {
    if (!WORKSHOP_ENHANCEMENTS.some((d) => d.name === name)) WORKSHOP_ENHANCEMENTS.push({ key: `enh_${slugOf(name)}`, name, category: "defense", position, maxLevel: 200 });
  }
  for (const d of WORKSHOP_ENHANCEMENTS) if (!d.code) d.code = enhancementCode(d.name);

  // Greedy path over a stat model: each step buys the level whose gain of the stat per unit of
  // cost is highest. A row whose next level gains nothing is never bought; it is listed as
  // excluded with what it lacks.
  function weightedPath(plan) {
    const { rows, evaluate, spend, stepsWanted, options, idOf, levelOf, nothingReason } = plan;
    const opts = isObj(options) ? options : {};
    const maxLevels = isObj(opts.maxLevels) ? opts.maxLevels : {};
    const exclude = new Set(list(opts.excludeIds).concat(list(opts.excludeKeys)));
    const reasons = isObj(opts.excludeReasons) ? opts.excludeReasons : {};
    const available = typeof opts.available === "function" ? opts.available : null;
    const costMods = Object.assign({ coinsPerHour: opts.coinsPerHour }, opts.labModifiers);
    const lv = plan.levels;
    const maxOf = (row) => {
      const m = maxLevels[idOf(row)];
      return m !== null && m !== undefined && Number.isFinite(Number(m)) ? Math.min(row.maxLevel, Number(m)) : row.maxLevel;
    };
    const excluded = (row) => exclude.has(idOf(row)) || exclude.has(row.key);
    const byId = new Map(rows.map((row) => [idOf(row), row]));
    const planned = (id) => (byId.has(id) ? lv[levelOf(byId.get(id))] : undefined);
    const open = rows.filter((row) => !row.held && !excluded(row) && stepCost(row, 1, spend, opts.labModifiers) > 0);
    const gainOf = (row, value) => {
      const k = levelOf(row);
      const cur = num(lv[k]);
      lv[k] = cur + 1;
      const after = evaluate(lv);
      lv[k] = cur;
      return after - value;
    };
    const start = evaluate(lv);
    let value = start;
    let total = 0;
    const steps = [];
    const count = Math.max(1, Math.min(1000, Math.round(num(stepsWanted, 145))));
    while (steps.length < count) {
      let best = null;
      for (const row of open) {
        const level = num(lv[levelOf(row)]) + 1;
        if (level > maxOf(row)) continue;
        const id = idOf(row);
        if (available && !available({ id, level, key: row.key, band: row.band, planned })) continue;
        const gain = gainOf(row, value);
        if (!(gain > Math.abs(value) * 1e-12)) continue;
        const cost = stepCost(row, level, spend, costMods);
        const ratio = gain / cost;
        if (!best || ratio > best.ratio) best = { row, id, level, cost, gain, ratio };
      }
      if (!best) break;
      lv[levelOf(best.row)] = best.level;
      value = evaluate(lv);
      total += best.cost;
      steps.push({ step: steps.length + 1, id: best.id, name: best.row.sheetName, sheetName: best.row.sheetName, level: best.level, cost: best.cost, cumulativeCost: total, gain: best.gain, value });
    }
    const out = [];
    const stepped = new Set(steps.map((s) => s.id));
    for (const row of rows) {
      const id = idOf(row);
      if (excluded(row)) out.push({ sheetName: row.sheetName, reason: reasons[id] || reasons[row.key] || "not open to this account" });
      else if (!open.includes(row)) out.push({ sheetName: row.sheetName, reason: `not bought with ${spend}` });
      else if (num(lv[levelOf(row)]) >= maxOf(row)) out.push({ sheetName: row.sheetName, reason: num(lv[levelOf(row)]) >= row.maxLevel ? "longest cooldown is under 110 seconds" : `already at its cap of ${maxOf(row)}` });
      else if (!stepped.has(id) && !(gainOf(row, value) > Math.abs(value) * 1e-12)) out.push({ sheetName: row.sheetName, reason: `adds nothing: ${nothingReason(row, lv) || "nothing on this account uses it"}` });
    }
    return { start, final: value, steps, excluded: out, issues: [] };
  }

  // eEcon: the coin multiplier times one (1 + weight × level) term per candidate, each weight
  // read from the configuration (a weapon the account lacks, a perk not picked or an empty
  // assist slot gives 0).
  function economyWeights(config, options, spend, levels) {
    const c = isObj(config) ? config : {};
    const o = isObj(options) ? options : {};
    const est = Object.assign({}, SHEET_DEFAULT_ECONOMY_ESTIMATES, isObj(c.estimates) ? c.estimates : {});
    const w = isObj(c.weapons) ? c.weapons : {};
    const owns = (k) => !isObj(w[k]) || w[k].unlocked !== false;
    const perks = isObj(c.perks) ? c.perks : {};
    const perksOn = c.perksEquipped === true;
    const sub = (k) => (isObj(c.substats) && isObj(c.substats[k]) ? num(c.substats[k].primary) + num(c.substats[k].assist) : 0);
    const card = (k) => (isObj(c.cards) && isObj(c.cards[k]) ? c.cards[k] : {});
    const gb = isObj(w.goldBot) ? w.goldBot : {};
    const gt = isObj(w.goldenTower) ? w.goldenTower : {};
    const hasAssist = isObj(c.generator) && c.generator.hasAssist === true;
    const lv = (id) => num(levels[id]);
    const out = {};
    const set = (key, weight, reason) => {
      out[key] = weight > 0 ? [weight, ""] : [0, reason];
    };
    for (const row of EFFECTIVE_ECONOMY_UPGRADES) set(row.key, row.bonus, "");
    set("goldBotDuration", gb.unlocked !== false ? 0.06 * num(est.goldBotKillShare) * (0.5 + num(est.goldBotSyncRatio)) * Math.max(1, num(gb.bonus, 1)) / 2 : 0, gb.unlocked === false ? "Golden Bot off in the bot preset" : "no Golden Bot kills in the estimates");
    set("goldenTowerBonus", owns("goldenTower") ? 0.03 * (1 + num(gt.vaultPct)) * (perks.goldenTowerBonus ? 1.2 : 1) * (1 + sub("goldenTowerBonus")) : 0, "no Golden Tower");
    set("goldenTowerDuration", owns("goldenTower") ? 0.02 * (1 + sub("goldenTowerDuration") / 10) * (num(gt.goldenCombo, -1) >= 0 ? 1.1 : 1) : 0, "no Golden Tower");
    set("goldenTowerBonusStone", owns("goldenTower") ? 0.04 : 0, "no Golden Tower");
    set("blackHoleCoinBonus", owns("blackHole") ? 0.1 * num(est.blackHoleKillShare) * (perks.blackHoleDuration ? 1.2 : 1) * (1 + sub("blackHoleDuration") / 10) : 0, owns("blackHole") ? "no Black Hole kills in the estimates" : "no Black Hole");
    set("blackHoleDurationStone", owns("blackHole") ? 0.1 * num(est.blackHoleKillShare) : 0, owns("blackHole") ? "no Black Hole kills in the estimates" : "no Black Hole");
    set("deathWaveCoinBonus", owns("deathWave") ? 0.02 * (perks.deathWaveQuantity ? 1.25 : 1) * (1 + sub("deathWaveQuantity")) : 0, "no Death Wave");
    const rp = card("recoveryPackage");
    set("recoveryPackageChance", 0.004 * (rp.active ? 1 + num(rp.value) : 1) * (1 + 0.05 * num(c.packageAfterBossLevel)), "");
    set("standardPerksBonus", perksOn ? 0.01 * ((perks.coins ? 1 : 0) + (perks.freeUpgrades ? 1 : 0)) : 0, perksOn ? "no standard perk it improves is picked" : "needs the Unlock Perks lab");
    set("improveTradeOffPerks", perksOn && perks.coinsTradeOff ? 0.008 : 0, perksOn ? "no trade-off perk it improves is picked" : "needs the Unlock Perks lab");
    const masteries = { coinsMastery: 0.05, extraOrbMastery: 0.075 * num(est.extraOrbTagShare), waveSkipMastery: 0.04, introSprintMastery: 0.02, waveAcceleratorMastery: 0.02 };
    for (const key of Object.keys(masteries)) {
      const m = card(key);
      // Stones unlock the mastery of a card the account has; its lab levels need the mastery.
      const open = spend === "stone" ? m.active === true || num(m.level) > 0 || num(m.value) > 0 : m.active === true;
      set(key, open ? masteries[key] : 0, spend === "stone" ? "no such card on this account" : "card mastery locked");
    }
    set("primaryModuleBonusGenerator", lv("time.primaryModuleGenerator") > 0 ? 0.01 : 0, "no Generator module");
    for (const key of ["assistSubstatGenerator", "assistBonusGenerator", "assistModuleGenerator", "assistSubstatGeneratorStone", "assistBonusGeneratorStone"]) {
      const row = EFFECTIVE_ECONOMY_UPGRADES.find((r) => r.key === key);
      set(key, hasAssist ? row.bonus : 0, "no assist Generator module");
    }
    set("enhancementCoins", o.workshopEnhancementsUnlocked === false ? 0 : 0.01, "needs the Workshop Enhancements lab");
    return out;
  }

  function flatDefenseLevels(levels) {
    const out = {};
    if (!isObj(levels)) return out;
    for (const k of Object.keys(levels)) {
      if (isObj(levels[k])) for (const k2 of Object.keys(levels[k])) out[k2] = num(levels[k][k2]);
      else out[k] = num(levels[k]);
    }
    return out;
  }
  function defenseWeightedPlan(rows, evaluate, nothingReason, levels, variant, steps, options) {
    return weightedPath({ rows: holdOtherBands(rows, variant), evaluate, spend: variantSpend(variant), stepsWanted: steps, levels: flatDefenseLevels(levels), options, idOf: (row) => row.key, levelOf: (row) => row.key, nothingReason });
  }

  // An Armor module's main effect from its rarity and level; without a known rarity the
  // configured bonus stands.
  const ARMOR_MAIN_BY_RARITY = { Common: 0.02, Rare: 0.04, Epic: 0.08, Legendary: 0.12, Mythic: 0.16, Ancestral: 0.2 };
  function armorMain(rarity, level, fallback) {
    const r = ARMOR_MAIN_BY_RARITY[String(rarity || "").replace(/\s*(\+|\d+)$/, "")];
    if (r === undefined) return Math.max(0, num(fallback, 1) - 1);
    return num(level) > 0 ? r + num(level) * 0.0005 : 0;
  }
  const part = (c, k) => (isObj(c) && isObj(c[k]) ? c[k] : {});
  function defenseShares(c, L) {
    const armor = part(c, "armor");
    return {
      armorSubstat: armor.hasAssist === true ? Math.min(1, 0.3 + 0.02 * L("assistSubstatArmorLab") + 0.05 * L("assistSubstatArmor")) : 0,
      generatorSubstat: Math.min(1, 0.3 + 0.02 * L("assistSubstatGeneratorLab") + 0.05 * L("assistSubstatGenerator")),
      armorBonus: armor.hasAssist === true ? Math.min(1, 0.2 + 0.02 * L("assistBonusArmorLab") + 0.03 * L("assistBonusArmor")) : 0,
    };
  }

  // eHP: health after defense %, absolute defense (against the sheet's hit of 100 per enemy),
  // the wall, recovery packages, weapon reductions and the dissonance defense boost.
  function effectiveHealth(config, lv) {
    const c = isObj(config) ? config : {};
    const L = (k) => num(lv[k]);
    const perks = part(c, "perks");
    const perkOn = (k) => perks.apply === true && perks[k] === true;
    const std = 1 + 0.02 * L("standardPerksBonus");
    const trade = 1 + 0.02 * L("improveTradeOffPerks");
    const cards = part(c, "cards");
    const card = (k) => part(cards, k);
    const share = defenseShares(c, L);
    const stat = (k, assistShare) => {
      const s = part(c, k);
      return { w: num(s.workshopValue), bonus: num(s.relicPct) + num(s.vaultPct), sub: num(s.primarySubstat) + num(s.assistSubstat) * assistShare };
    };
    const armor = part(c, "armor");
    const primary = armorMain(armor.primaryRarity, L("primaryModuleArmor"), armor.primaryBonus) * (1 + 0.02 * L("primaryModuleBonusArmor"));
    const assist = armor.hasAssist === true ? armorMain(armor.assistRarity, L("assistModuleArmor"), armor.assistBonus) * share.armorBonus : 0;

    const h = stat("health", share.armorSubstat);
    let hp = Math.max(1, h.w) * (1 + h.bonus) * (1 + 0.02 * L("health")) * (1 + 0.01 * L("enhancementHealth")) * (1 + primary + assist);
    const hc = card("health");
    if (hc.has === true) hp *= Math.max(1, num(hc.value, 1)) * (hc.hasMastery === true ? 1 + 0.05 * L("healthMastery") : 1);
    if (perkOn("health")) hp *= 1 + 0.2 * std;
    if (perkOn("coinTradeOff")) hp *= 1 - 0.5 / trade;
    if (perkOn("regenTradeOff")) hp *= 1 - 0.3 / trade;

    const d = stat("defensePercent", share.armorSubstat);
    const dc = card("defensePercent");
    const defense = Math.min(0.95, Math.max(0, d.w / 100 + d.bonus + d.sub + 0.004 * L("defensePercent") + (dc.has === true ? num(dc.value) : 0) + (dc.hasMastery === true ? 0.005 * L("extraDefenseMastery") : 0) + (perkOn("extraDefense") ? 0.04 * std : 0)));

    const a = stat("defenseAbsolute", share.armorSubstat);
    const ac = card("defenseAbsolute");
    const absolute = (a.w + a.sub + 5 * L("defenseAbsolute") + 2 * L("enhancementDefenseAbsolute")) * (1 + a.bonus) * (ac.has === true ? Math.max(1, num(ac.value, 1)) : 1) * (perkOn("absoluteDefense") ? 1 + 0.3 * std : 1);
    const hit = 100 * Math.max(1, num(c.enemiesAttackingTogether, 1));
    const absoluteFactor = 1 + absolute / (absolute + hit);

    const wall = part(c, "wall");
    let wallFactor = 1;
    if (wall.has === true) {
      const wh = stat("wallHealth", share.armorSubstat);
      const wallHp = Math.max(1, wh.w) * (1 + wh.bonus + wh.sub) * (1 + 0.03 * L("wallHealth")) * (1 + 0.01 * L("enhancementWallHealth")) * (1 + num(wall.primaryEffect) + num(wall.assistEffect));
      wallFactor = 1 + 0.1 * wallHp * (1 + 0.02 * L("wallFortification"));
    }
    let recovery = 1;
    if (part(c, "recovery").has === true) {
      const mr = stat("maxRecovery", share.generatorSubstat);
      recovery = 1 + 0.05 * (1 + mr.w / 10 + mr.bonus + mr.sub) * (1 + 0.02 * L("recoveryPackageMax")) * (1 + 0.01 * L("enhancementRecoveryPackage"));
    }
    const chrono = part(c, "chronoField").unlocked === true || L("chronoFieldReduction") > 0 ? 1 / (1 - Math.min(0.5, 0.005 * L("chronoFieldReduction"))) : 1;
    const deathWave = part(c, "deathWave").hasHealth === true ? 1 + 0.01 * L("deathWaveHealth") : 1;
    const ct = part(c, "chainThunder");
    const thunder = ct.has === true ? 1 / (1 - Math.min(0.9, num(ct.damageShare) * (1 + 0.02 * L("chainThunder")))) : 1;
    const dis = part(c, "dissonance");
    const dissonanceFactor = dis.active === true ? 1 + 0.00005 * num(dis.tierPersonalBest) * (1 + 0.05 * L("dissonantEchoDefense")) : 1;
    const enemyDamage = perkOn("enemyDamageTradeOff") ? 1 + 0.5 / trade : 1;
    return (hp * wallFactor * recovery * absoluteFactor * chrono * deathWave * thunder * dissonanceFactor) / (1 - defense) / enemyDamage;
  }
  function healthNothingReason(config, row) {
    const c = isObj(config) ? config : {};
    const k = row.key;
    if (/Armor/.test(k) && /^assist/.test(k)) return "no assist Armor module";
    if (k === "assistSubstatGenerator" || k === "assistSubstatGeneratorLab") return "no assist Generator substat it raises";
    if (/^wall|WallHealth$/.test(k)) return "no wall yet";
    if (k === "chainThunder") return part(c, "chainThunder").has === true ? "no share of damage taken is blocked by Chain Lightning" : "needs Chain Lightning";
    if (k === "deathWaveHealth") return "needs Death Wave";
    if (k === "dissonantEchoDefense") return "no dissonance defense waves on this tier";
    if (k === "healthMastery") return "no Health card mastery";
    if (k === "extraDefenseMastery") return "no Extra Defense card mastery";
    if (k === "primaryModuleArmor" || k === "primaryModuleBonusArmor") return "no Armor module";
    if (k === "standardPerksBonus") return "no standard perk it improves is picked";
    if (k === "improveTradeOffPerks") return "no trade-off perk it improves is picked";
    if (/[Rr]ecovery/.test(k)) return "no recovery packages yet";
    return "";
  }

  // eRegen: health regen per second times the wall's share, which the Wall Regen lab opens.
  function effectiveRegen(config, eHealth, lv) {
    const c = isObj(config) ? config : {};
    const L = (k) => num(lv[k]);
    const h = isObj(eHealth) ? eHealth : {};
    const share = defenseShares(h, L);
    const r = part(c, "healthRegen");
    let regen = Math.max(1, num(r.workshopValue)) * (1 + num(r.relicPct) + num(r.vaultPct)) * (1 + num(r.primarySubstat) + num(r.assistSubstat) * share.armorSubstat) * (1 + 0.02 * L("healthRegen")) * (1 + 0.01 * num(r.enhancementLevel));
    const card = part(c, "card");
    if (card.has === true) regen *= Math.max(1, num(card.value, 1)) * (card.hasMastery === true ? 1 + 0.05 * L("healthRegenMastery") : 1);
    if (c.hasSecondWindMastery === true) regen *= 1 + 0.03 * L("secondWindMastery");
    const perks = part(h, "perks");
    const trade = 1 + 0.02 * L("improveTradeOffPerks");
    if (perks.apply === true && perks.healthRegen === true) regen *= 1 + 0.25 * (1 + 0.02 * L("standardPerksBonus"));
    if (perks.apply === true && perks.regenTradeOff === true) regen *= 1 + trade;
    const wallHas = isObj(eHealth) ? part(h, "wall").has === true : true;
    return wallHas ? regen * 0.01 * L("wallRegen") * (1 + 0.02 * L("wallFortification")) : 0;
  }
  function regenNothingReason(config, eHealth, row, lv) {
    const c = isObj(config) ? config : {};
    if (isObj(eHealth) && part(eHealth, "wall").has !== true) return "no wall yet";
    if (row.key === "healthRegenMastery") return "no Health Regen card mastery";
    if (row.key === "secondWindMastery") return c.hasSecondWindMastery === true ? "" : "no Second Wind card mastery";
    if (num(lv.wallRegen) <= 0) return "eRegen stays at 0 until the Wall Regen lab has a level";
    return "";
  }

  // The econ planner's inputs from a save: lab levels by key, the rest of the configuration left
  // at zero for the caller to fill.
  function buildEffectiveEconomyInputsFromSave(r) {
    const labs = readLabsFromSaveRoot(isObj(r) ? r : {});
    const byName = new Map(labs.researches.map((l) => [fold(l.name), l.level]));
    const levels = { time: {}, stone: {}, discount: {} };
    const mapped = [];
    const unmapped = [];
    for (const row of EFFECTIVE_ECONOMY_UPGRADES.concat(DISCOUNT_UPGRADES)) {
      const level = byName.get(fold(row.sheetName));
      levels[row.band][row.key] = level === undefined ? 0 : level;
      (level === undefined ? unmapped : mapped).push(row.id);
    }
    // Enhancement and module rows are levelled in the workshop and the module screen.
    levels.time.enhancementCoins = num(list(r.enhancementUtilityLevel)[1]);
    for (const m of readModulesFromSaveRoot(isObj(r) ? r : {}).equipped) {
      if (m.category === "Generator" && m.role === "primary" && m.infoIndex >= 0) levels.time.primaryModuleGenerator = num(m.level);
    }
    // The coin weapons the account owns: a lab that boosts one it lacks adds nothing.
    const weaponRows = buildUltimateWeaponSaveRows(readUltimateWeaponsFromSaveRoot(isObj(r) ? r : {}));
    const owned = (name) => weaponRows.some((w) => w.name === name && w.unlocked);
    const config = { coinsPerKill: { value: 0, relicPct: 0, vaultPct: 0 }, freeUpgradeAttack: { value: 0, relicPct: 0, vaultPct: 0 }, freeUpgradeDefense: { value: 0, relicPct: 0, vaultPct: 0 }, freeUpgradeUtility: { value: 0, relicPct: 0, vaultPct: 0 }, recoveryPackageChance: { value: 0, vaultPct: 0 }, weapons: { goldBot: { unlocked: true, bonus: 0, duration: 0, cooldown: 0 }, goldenTower: { goldenCombo: 0, vaultPct: 0, unlocked: owned("Golden Tower") }, blackHole: { unlocked: owned("Black Hole") }, deathWave: { unlocked: owned("Death Wave") } }, generator: { hasAssist: true, coreHasAssist: true }, substats: {}, uniques: {}, cards: {}, perks: {}, perksEquipped: false, estimates: {}, baseCoinsPerKill: 1, waveDurationSeconds: 26, timeMultiplier: 1, dissonance: { active: false } };
    return { config, levels, mapped, unmapped };
  }

  function computeCoinsPerHourFromSaveRoot(r) {
    let coins = 0;
    let seconds = 0;
    for (const run of list(isObj(r) ? r.battleHistory : null).slice(-10)) {
      if (!isObj(run) || field(run, "isTournament") === true) continue;
      coins += num(field(run, "coinsEarned"));
      seconds += num(field(run, "realTime"));
    }
    return seconds > 0 ? (coins / seconds) * 3600 : 0;
  }

  const api = {
    NAME, VERSION, DATA_VERSION, SDK_COMMIT, SOURCE_URL, LICENSE_URL, CREDITS,
    decodeInflatedSave, readDurationSecondsFromSave, getKilledByFromSave,
    readLabsFromSaveRoot, readCardsFromSaveRoot, readModulesFromSaveRoot, readUltimateWeaponsFromSaveRoot, buildUltimateWeaponSaveRows,
    readWorkshopFromSaveRoot, readGuardiansFromSaveRoot, readBotsFromSaveRoot, readVaultFromSaveRoot, readPerkChoicesFromSaveRoot,
    findModuleInfoCatalogRow, findModuleEffect, findRarityLabel, findPerkNameByIndex, findToolLabBySlug, listPerkCatalogRows,
    listThemeCatalogRowsByCategory, getWorkshopStatDefinitions, getWorkshopEnhancementDefinitions, workshopStatValue,
    coinsPerKillWorkshopValue, getLevelCapForRarity, labDurationDaysToReachLevel, labCoinsRemainingDetailed,
    workshopEnhancementCoinsInvested, moduleCoinsInvested, computeThemePassiveCoinBonus, vaultV29RowKey,
    CARD_TEMPLATES, CARD_LEVELS, CARD_MASTERY_LEVELS, CARD_SAVE_LEVEL_COPY_REQUIREMENTS, MODULE_INFO_CATALOG, MODULE_RARITY_LEVEL_CAPS,
    MODULE_SHARD_COSTS, UNIQUE_MODULE_TEMPLATES, MODULE_SUBSTAT_CANONICAL_DATA, MODULE_SUBSTATS_MISSING_FROM_CHART, RELIC_ENUM, RELIC_TEMPLATES,
    THEME_CATEGORY_DEFINITIONS, BOT_UPGRADES_DATA, guardianUpgrades, uwStoneChartData, VAULT_V29_POWER, VAULT_V29_HARMONY, VAULT_V29_ENEMY,
    MILESTONE_WAVES, MILESTONE_TIER_TRACKS, TIER_COIN_BONUS_ROWS, TIER_UNLOCK_REQUIREMENT_ROWS, TOURNAMENT_LEAGUE_LIST, TOURNAMENT_LEAGUE_TIER_BASES,
    SHEET_DEFAULT_ECONOMY_ESTIMATES, SHEET_DEFAULT_COINS_PER_HOUR,
    computeCoinsPerHourFromSaveRoot, buildEffectiveEconomyInputsFromSave, planEffectiveEconomyPath, planEffectiveEconomyDiscountPath,
    planEffectiveDamagePath, planEffectiveHealthPath, planEffectiveRegenPath, zeroEffectiveDamageConfig, zeroEffectiveHealthConfig,
    zeroEffectiveRegenConfigSource, ZERO_EFFECTIVE_DAMAGE_LEVELS, ZERO_EFFECTIVE_HEALTH_LEVELS, ZERO_EFFECTIVE_REGEN_LEVELS,
    EFFECTIVE_ECONOMY_UPGRADES, DISCOUNT_LAB_NAME_BY_KEY, LAB_UNLOCKS, UNLOCKED_BY_ULTIMATE,
    EFFECTIVE_DAMAGE_UPGRADES: DAMAGE_UPGRADES,
  };
  root.MavrikonGameData = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
