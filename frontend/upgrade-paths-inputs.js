// Upgrade Paths planner inputs: the game-data library's planner configurations filled from
// the decoded save root, with where each value came from ("save", "default" or "user") and
// the user's overrides applied last.
(function (root) {
  "use strict";

  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : isObj(v) && Array.isArray(v.values) ? v.values : []);
  const num = (v, d = 0) => {
    const n = typeof v === "number" ? v : Number(v);
    return Number.isFinite(n) ? n : d;
  };
  const fold = (s) => String(s === null || s === undefined ? "" : s).toLowerCase().replace(/[^a-z0-9]/g, "");
  const slugOf = (s) => String(s || "").toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_|_$/g, "");
  const round = (v, scale = 1e9) => Math.round(v * scale) / scale;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  // Path segments that would reach an object's prototype instead of a field of it.
  const UNSAFE_SEGMENTS = new Set(["__proto__", "constructor", "prototype"]);

  function safePath(path) {
    if (typeof path !== "string" || !path) return null;
    const parts = path.split(".");
    if (parts.some((p) => !p || UNSAFE_SEGMENTS.has(p))) return null;
    return parts;
  }
  function getPath(obj, path) {
    const parts = safePath(path);
    if (!parts) return undefined;
    let cur = obj;
    for (const p of parts) {
      if (!isObj(cur) || !Object.prototype.hasOwnProperty.call(cur, p)) return undefined;
      cur = cur[p];
    }
    return cur;
  }
  function setPath(obj, path, value) {
    const parts = safePath(path);
    if (!parts) return false;
    let cur = obj;
    for (let i = 0; i < parts.length - 1; i += 1) {
      const p = parts[i];
      if (!isObj(cur[p])) cur[p] = {};
      cur = cur[p];
    }
    cur[parts[parts.length - 1]] = value;
    return true;
  }

  // Writes a value with its provenance; nulls and non-finite numbers are left out.
  function writer(target, provenance) {
    return (path, value, source, note) => {
      if (value === null || value === undefined) return;
      if (typeof value === "number" && !Number.isFinite(value)) return;
      if (!setPath(target, path, value)) return;
      provenance[path] = note ? { source, note } : { source };
    };
  }

  function applyOverrides(target, provenance, overrides) {
    if (!isObj(overrides)) return;
    for (const path of Object.keys(overrides)) {
      const value = overrides[path];
      if (typeof value !== "boolean" && !(typeof value === "number" && Number.isFinite(value))) continue;
      if (!safePath(path)) continue;
      if (!provenance[path] && getPath(target, path) === undefined) continue;
      const saved = provenance[path];
      setPath(target, path, value);
      provenance[path] = saved ? { source: "user", saved } : { source: "user" };
    }
  }

  // ---- value parsing ---------------------------------------------------------------------------

  // A module substat chart text as a number: "+0.6x" → 0.6, "+12%" → 0.12, "-12s" → −12, "+15°" → 15.
  function parseSubstat(text) {
    const m = /^\s*([+-]?\d+(?:\.\d+)?)\s*(x|%|s|°|m)?\s*$/i.exec(String(text === null || text === undefined ? "" : text));
    if (!m) return 0;
    const v = Number(m[1]);
    return m[2] === "%" ? round(v / 100) : v;
  }
  // An ultimate weapon screen value: "x898" → 898, "15.5%" → 0.155, "140s" → 140.
  function weaponValue(text) {
    const m = /^\s*x?\s*([+-]?\d+(?:\.\d+)?)\s*(%|s|m|°)?\s*$/i.exec(String(text === null || text === undefined ? "" : text));
    if (!m) return NaN;
    const v = Number(m[1]);
    return m[2] === "%" ? round(v / 100) : v;
  }

  // ---- common readers --------------------------------------------------------------------------

  // The best wave per tier, indexed by tier number (index 0 unused).
  function tierBests(r) {
    return list(isObj(r) ? r.highestWaveThisTier : null).map((v) => Math.max(0, Math.floor(num(v))));
  }

  const DISSONANCE_FIELDS = { attack: "dissonanceDamageBoost", defense: "dissonanceHealthBoost", utility: "dissonanceCoinBoost", uw: "dissonanceUltDamageBoost" };
  function dissonance(r, type) {
    const values = list(isObj(r) ? r[DISSONANCE_FIELDS[type]] : null);
    const all = [];
    for (let tier = 1; tier <= 21; tier += 1) all.push(Math.max(0, Math.floor(num(values[tier]))));
    const tier = Math.floor(num(isObj(r) ? r.currentTier : 0));
    const best = tier >= 1 && tier <= 21 ? all[tier - 1] : 0;
    const active = all.some((w) => w > 0);
    return {
      active,
      tierPersonalBest: best,
      allTierPersonalBests: all,
      note: active ? `${type} track, Tier ${tier} best ${best}` : "no dissonance waves yet",
    };
  }

  function relicSums(lib, r) {
    const sums = {};
    const states = list(r.relicsUnlocked);
    states.forEach((state, index) => {
      if (num(state) < 1) return;
      const e = list(lib.RELIC_ENUM).find((x) => x && x.value === index);
      const t = e && lib.RELIC_TEMPLATES ? lib.RELIC_TEMPLATES[e.label] : null;
      if (!t) return;
      const v = parseFloat(String(t.value));
      if (!Number.isFinite(v)) return;
      sums[t.bonusType] = round((sums[t.bonusType] || 0) + v / 100);
    });
    return sums;
  }

  // The readers' answers per root: every builder reads the same root, and roots are never
  // changed in place (a worn setup is a copy).
  const commonCache = new WeakMap();
  function readCommon(lib, r) {
    let byLib = commonCache.get(r);
    if (!byLib) commonCache.set(r, (byLib = new Map()));
    if (!byLib.has(lib)) byLib.set(lib, readCommonFresh(lib, r));
    return byLib.get(lib);
  }
  function readCommonFresh(lib, r) {
    const labs = lib.readLabsFromSaveRoot(r);
    const labLevels = new Map();
    for (const l of list(labs.researches)) if (l && l.name) labLevels.set(fold(l.name), num(l.level));
    const workshop = lib.readWorkshopFromSaveRoot(r);
    const workshopLevels = new Map();
    const defs = typeof lib.getWorkshopStatDefinitions === "function" ? lib.getWorkshopStatDefinitions() : [];
    for (const d of defs) {
      const levels = isObj(workshop.active) ? list(workshop.active[d.category]) : [];
      workshopLevels.set(fold(d.name), { key: d.key, level: num(levels[d.position]) });
    }
    const enhancementLevels = {};
    const enh = typeof lib.getWorkshopEnhancementDefinitions === "function" ? lib.getWorkshopEnhancementDefinitions() : [];
    const enhLists = { attack: list(r.enhancementLevel), defense: list(r.enhancementDefenseLevel), utility: list(r.enhancementUtilityLevel) };
    for (const d of enh) enhancementLevels[enhancementCode(d)] = num((enhLists[d.category] || [])[d.position]);
    const modules = lib.readModulesFromSaveRoot(r);
    const cards = new Map();
    for (const c of list(lib.readCardsFromSaveRoot(r))) if (c && c.slug) cards.set(c.slug, c);
    const weapons = list(lib.buildUltimateWeaponSaveRows(lib.readUltimateWeaponsFromSaveRoot(r)));
    return {
      labs,
      lab: (name) => labLevels.get(fold(name)) || 0,
      hasLab: (name) => labLevels.has(fold(name)),
      workshop: (name) => workshopLevels.get(fold(name)) || null,
      enhancementLevels,
      modules,
      slots: list(modules.equipped).filter((m) => m && m.infoIndex >= 0),
      cards,
      weapons,
      weaponOwned: (name) => weapons.some((w) => w && w.name === name && w.unlocked),
      relics: relicSums(lib, r),
      bests: tierBests(r),
      tier: Math.max(1, Math.floor(num(r.currentTier, 1))),
    };
  }

  // The definition's own code, else the one its name gives (older library data has none).
  function enhancementCode(d) {
    return typeof d.code === "string" && d.code ? d.code : `WSP_${String(d.name).toUpperCase().replace(/[^A-Z0-9]+/g, "_")}`;
  }

  function cardTemplate(lib, slug) {
    return list(lib.CARD_TEMPLATES).find((t) => t && t.slug === slug) || null;
  }
  function cardEntry(lib, common, slug) {
    const c = common.cards.get(slug);
    const t = cardTemplate(lib, slug);
    const level = c ? num(c.level) : 0;
    const unlocked = !!(c && c.unlocked);
    let value = 0;
    if (unlocked && level > 0 && t) {
      value = num(list(t.values)[Math.min(level, list(t.values).length) - 1]);
      if (t.valueType === "percent") value = round(value / 100);
    }
    return { active: unlocked && !!(c && c.active), level, value, masteryUnlocked: !!(c && c.masteryUnlocked) };
  }

  // Perk on or off: auto-pick takes every unbanned perk in its order; by hand, the last run's pick.
  function perkRule(lib, r) {
    const choices = typeof lib.readPerkChoicesFromSaveRoot === "function" ? lib.readPerkChoicesFromSaveRoot(r) : {};
    const banned = new Set(list(choices.banned));
    const ranking = new Set(list(choices.ranking));
    const picked = new Set(list(r.perksPicked).map((p) => num(isObj(p) ? (p.perk !== undefined ? p.perk : p.Perk) : p, -1)));
    const auto = choices.autoPick === true && ranking.size > 0;
    return (index) => {
      if (auto) {
        if (banned.has(index)) return { on: false, note: "banned" };
        return ranking.has(index) ? { on: true, note: "auto-pick" } : { on: false, note: "auto-pick" };
      }
      return { on: picked.has(index), note: "last run" };
    };
  }

  // ---- locked labs -----------------------------------------------------------------------------

  // Lab name, unlock tier and wave, and the planner ids it controls.
  const LAB_UNLOCK_ROWS = [
    ["Recovery Package Chance", 6, 150, ["time.recoveryPackageChance"]],
    ["Dissonant Echo - Utility", 17, 60, ["time.dissonantEchoUtility"]],
    ["Golden Tower Bonus", 4, 200, ["time.goldenTowerBonus"]],
    ["Golden Tower Duration", 4, 200, ["time.goldenTowerDuration"]],
    ["Death Wave Coin Bonus", 3, 250, ["time.deathWaveCoinBonus"]],
    ["Black Hole Coin Bonus", 5, 150, ["time.blackHoleCoinBonus"]],
    ["Spotlight Coin Bonus", 7, 80, ["time.spotlightCoinBonus"]],
    ...["Coins", "Extra Orb", "Wave Skip", "Intro Sprint", "Wave Accelerator"].map((c) => {
      const key = c.replace(/\s+/g, "").replace(/^./, (x) => x.toLowerCase());
      return [`${c} Mastery`, 16, 100, [`time.${key}Mastery`, `stone:time.${key}Mastery`]];
    }),
    ["Standard Perks Bonus", 2, 150, ["time.standardPerksBonus"]],
    ["Improve Trade-off Perks", 2, 400, ["time.improveTradeOffPerks"]],
    ["Gold Bot - Duration", 10, 60, ["time.goldBotDuration"]],
    ["Assist Module Substats - Generator", 19, 50, ["time.assistSubstatGenerator", "stone:stone.assistSubstatGeneratorStone"]],
    ["Assist Module Substats - Core", 19, 50, ["time.assistSubstatCore", "stone:stone.assistSubstatCoreStone"]],
    ["Assist Module Bonus - Generator", 19, 50, ["time.assistBonusGenerator", "stone:stone.assistBonusGeneratorStone"]],
    ["Primary Module Bonus - Generator", 23, 500, ["time.primaryModuleBonusGenerator"]],
    ["Workshop Utility Discount", 2, 60, ["discount.workshopUtilityDiscount"]],
    ["Enhancement Attack - Coin Discount", 21, 60, ["discount.enhancementAttackDiscount"]],
    ["Enhancement Defense - Coin Discount", 21, 60, ["discount.enhancementDefenseDiscount"]],
    ["Enhancement Utility - Coin Discount", 21, 60, ["discount.enhancementUtilityDiscount"]],
    ["Module Coin Cost", 10, 40, ["discount.moduleCoinCost"]],
  ];
  const LAB_UNLOCKS = {};
  const LAB_PLANNER_IDS = {};
  for (const [name, tier, wave, ids] of LAB_UNLOCK_ROWS) {
    LAB_UNLOCKS[name] = { tier, wave };
    LAB_PLANNER_IDS[name] = ids;
  }

  // Labs not open yet: level 0 and the unlock tier's best wave below the unlock wave. A started
  // lab counts as open whatever the bests say.
  function lockedLabs(r, labLevel) {
    const bests = tierBests(r);
    const out = [];
    for (const name of Object.keys(LAB_UNLOCKS)) {
      const { tier, wave } = LAB_UNLOCKS[name];
      if (num(labLevel(name)) > 0) continue;
      if (num(bests[tier]) >= wave) continue;
      out.push({ name, tier, wave, ids: LAB_PLANNER_IDS[name], reason: `unlocks at wave ${wave} on Tier ${tier}` });
    }
    return out;
  }

  // ---- vault -----------------------------------------------------------------------------------

  const VAULT_NODES = [
    ["config.coinsPerKill.vaultPct", "power", "Utility", "Coins / Kill"],
    ["config.freeUpgradeAttack.vaultPct", "power", "Utility", "Free Attack Upgrade"],
    ["config.freeUpgradeDefense.vaultPct", "power", "Utility", "Free Defense Upgrade"],
    ["config.freeUpgradeUtility.vaultPct", "power", "Utility", "Free Utility Upgrade"],
    ["config.weapons.goldenTower.vaultPct", "power", "Ultimate Weapons", "Golden Tower Bonus"],
    ["options.enhancementDiscounts.globalDiscountPct", "harmony", "Workshop", "Enhancements Discount"],
  ].map(([path, tree, group, upgrade]) => ({ path, tree, group, upgrade }));

  function vaultLevels(r) {
    const v = isObj(r.vault) ? r.vault : null;
    if (!v) return null;
    const levels = isObj(v.levels) ? v.levels : isObj(v.Levels) ? v.Levels : {};
    return levels;
  }
  function vaultKey(lib, node) {
    return lib && typeof lib.vaultV29RowKey === "function" ? lib.vaultV29RowKey(node.tree, node.group, node.upgrade) : `v29:${node.tree}:${node.group}:${node.upgrade}`;
  }
  function writeVault(lib, write, r, nodes, vault) {
    const levels = vaultLevels(r);
    for (const node of nodes) {
      if (!levels) {
        write(node.path, 0, "default", "no vault in this save");
        continue;
      }
      const level = num(levels[vaultKey(lib, node)]);
      if (level <= 0) write(node.path, 0, "save", `vault ${node.upgrade} not bought`);
      else {
        write(node.path, 0, "default", `vault ${node.upgrade} L${level}: enter its bonus`);
        vault.push({ path: node.path, name: node.upgrade, level });
      }
    }
  }

  // ---- module helpers --------------------------------------------------------------------------

  // A rarity label without its trailing star count or "+": "Ancestral 3" → "Ancestral".
  const baseRarity = (label) => String(label || "").replace(/\s*(\+|\d+)$/, "");
  // The unique bonus of a module that is the named unique, for its base rarity, as the template gives it.
  function uniqueBonus(lib, module, name) {
    if (!module || (lib.findModuleInfoCatalogRow(module.infoIndex) || {}).name !== name) return 0;
    const t = isObj(lib.UNIQUE_MODULE_TEMPLATES) ? lib.UNIQUE_MODULE_TEMPLATES[name] : null;
    const b = t ? list(t.bonuses).find((x) => x.rarity === baseRarity(module.rarity)) : null;
    return b ? num(b.value) : 0;
  }

  function substatTotal(lib, module, label) {
    if (!module) return 0;
    // The chart files the Armor module's substats under "Defense".
    const chartName = module.category === "Armor" ? "Defense" : module.category;
    const chart = isObj(lib.MODULE_SUBSTAT_CANONICAL_DATA) ? lib.MODULE_SUBSTAT_CANONICAL_DATA[chartName] || {} : {};
    const extra = isObj(lib.MODULE_SUBSTATS_MISSING_FROM_CHART) ? lib.MODULE_SUBSTATS_MISSING_FROM_CHART[chartName] || {} : {};
    const rarity = baseRarity(module.rarity);
    let total = 0;
    for (const id of list(module.effects)) {
      const e = typeof lib.findModuleEffect === "function" ? lib.findModuleEffect(id) : null;
      if (!e || e.label !== label) continue;
      const row = chart[label] || extra[label];
      if (isObj(row) && row[rarity] !== undefined) total += parseSubstat(row[rarity]);
    }
    return round(total);
  }
  const slotOf = (common, role, category) => common.slots.find((m) => m.role === role && m.category === category) || null;
  // The defense builder counts a slot only with a module that has a level.
  const levelledSlot = (common, role, category) => {
    const m = slotOf(common, role, category);
    return m && num(m.level) >= 1 ? m : null;
  };
  function assistSlots(r) {
    return list(r.assistModuleSlots).filter(isObj);
  }

  // Shards from level `from` to `to`, each level's base cost lessened by the discount percent and
  // rounded half up in integers; a level past the table costs without limit.
  function moduleShardCost(lib, from, to, discount) {
    const table = list(lib.MODULE_SHARD_COSTS);
    const off = Math.min(100, Math.max(0, Math.round(num(discount))));
    let sum = 0;
    for (let level = Math.floor(num(from)) + 1; level <= Math.floor(num(to)); level += 1) {
      const base = table[level - 2];
      if (base === undefined) return Infinity;
      sum += Math.floor((num(base) * (100 - off) * 2 + 100) / 200);
    }
    return sum;
  }

  const MODULE_ROWS = { Generator: ["econ", (role) => `time.${role}ModuleGenerator`], Cannon: ["damage", (role) => `coin.${role}ModuleCannon`], Core: ["damage", (role) => `coin.${role}ModuleCore`], Armor: ["ehp", (role) => `${role}ModuleArmor`] };
  function moduleLimits(lib, r, wanted) {
    const root0 = isObj(r) ? r : {};
    const common = readCommon(lib, root0);
    const want = isObj(wanted) ? wanted : {};
    const shardDiscount = common.lab("Module Shard Cost");
    const out = [];
    for (const m of common.slots) {
      if (num(m.level) < 1 || !MODULE_ROWS[m.category]) continue;
      const [metric, idOf] = MODULE_ROWS[m.category];
      const level = num(m.level);
      const known = isObj(lib.MODULE_RARITY_LEVEL_CAPS) && Object.prototype.hasOwnProperty.call(lib.MODULE_RARITY_LEVEL_CAPS, m.rarity);
      const rarityCap = known ? Math.max(level, num(lib.getLevelCapForRarity(m.rarity), level)) : level;
      const type = m.category.toLowerCase();
      const pool = Math.max(0, num(isObj(common.modules.shards) && common.modules.shards[type] !== undefined ? common.modules.shards[type] : root0[`module${m.category}Shards_v2`]));
      let shardMax = level;
      while (shardMax < rarityCap && moduleShardCost(lib, level, shardMax + 1, shardDiscount) <= pool) shardMax += 1;
      const key = `${m.role}:${m.category}`;
      const w = Number(want[key]);
      const custom = want[key] !== undefined && want[key] !== null && Number.isFinite(w) ? Math.min(rarityCap, Math.max(level, Math.floor(w))) : null;
      const max = custom !== null ? custom : shardMax;
      out.push({
        key, role: m.role, category: m.category, metric, id: idOf(m.role),
        name: (lib.findModuleInfoCatalogRow(m.infoIndex) || {}).name || m.category,
        rarity: m.rarity, level, rarityCap, rarityKnown: known, shards: pool, shardDiscount, shardMax,
        limitedBy: shardMax >= rarityCap ? "rarity" : "shards",
        shardsToMax: moduleShardCost(lib, level, max, shardDiscount),
        sharedPool: common.slots.some((o) => o !== m && o.category === m.category && num(o.level) >= 1),
        custom, max,
      });
    }
    return out;
  }

  // ---- eEcon inputs ----------------------------------------------------------------------------

  function build(lib, r, overrides) {
    const root0 = isObj(r) ? r : {};
    const base = lib.buildEffectiveEconomyInputsFromSave(root0);
    const out = { config: clone(base.config) || {}, levels: clone(base.levels) || {}, options: {}, provenance: {}, vault: [], discount: {}, mapped: list(base.mapped), unmapped: list(base.unmapped) };
    const write = writer(out, out.provenance);
    const common = readCommon(lib, root0);

    // 1. workshop
    const cpk = common.workshop("Coins / Kill Bonus");
    if (cpk) write("config.coinsPerKill.value", num(lib.coinsPerKillWorkshopValue(cpk.level), NaN), "save", `workshop L${cpk.level}`);
    for (const [row, name] of [["freeUpgradeAttack", "Free Attack Upgrade"], ["freeUpgradeDefense", "Free Defense Upgrade"], ["freeUpgradeUtility", "Free Utility Upgrade"], ["recoveryPackageChance", "Package Chance"]]) {
      const w = common.workshop(name);
      if (w) write(`config.${row}.value`, round(num(lib.workshopStatValue(w.key, w.level), NaN), 1e6), "save", `workshop L${w.level}`);
    }
    // 2. relics
    if (Array.isArray(root0.relicsUnlocked) || isObj(root0.relicsUnlocked)) {
      for (const [row, bonus] of [["coinsPerKill", "Coins"], ["freeUpgradeAttack", "Free Attack Upgrade"], ["freeUpgradeDefense", "Free Defense Upgrade"], ["freeUpgradeUtility", "Free Utility Upgrade"]]) write(`config.${row}.relicPct`, common.relics[bonus] || 0, "save", "unlocked relics");
      write("options.labModifiers.labSpeedRelicPct", common.relics["Lab Speed"] || 0, "save", "unlocked relics");
    }
    // 3. vault
    writeVault(lib, write, root0, VAULT_NODES, out.vault);
    write("config.recoveryPackageChance.vaultPct", 0, "save", "no vault node");
    // 4. labs
    const lab = (path, name, note, f) => write(path, f ? f(common.lab(name)) : common.lab(name), "save", note || "lab");
    lab("config.packageAfterBossLevel", "Package After Boss");
    lab("config.goldBotCooldownLabSeconds", "Golden Bot - Cooldown", "lab", (l) => -l);
    lab("levels.time.goldBotDuration", "Golden Bot - Duration", "lab (SDK used bot stat)");
    lab("levels.time.primaryModuleBonusGenerator", "Primary Module Bonus - Generator");
    lab("options.labModifiers.coinDiscountLabLevel", "Labs Coin Discount");
    lab("options.labModifiers.labSpeedLabLevel", "Labs Speed");
    lab("options.moduleDiscountPercent", "Module Coin Cost");
    for (const k of ["Attack", "Defense", "Utility"]) lab(`options.enhancementDiscounts.${k.toLowerCase()}DiscountLabLevel`, `Enhancement ${k} - Coin Discount`);
    write("options.workshopEnhancementsUnlocked", common.lab("Workshop Enhancements") >= 1, "save", "lab");
    out.options.enhancementLevels = Object.assign({}, common.enhancementLevels);
    // 5. Golden Bot
    const bots = typeof lib.readBotsFromSaveRoot === "function" ? lib.readBotsFromSaveRoot(root0) : { bots: [] };
    const gold = list(bots.bots).find((b) => b && b.name === "Golden Bot");
    const goldDef = list(lib.BOT_UPGRADES_DATA).find((d) => d && d.name === "Golden Bot");
    if (gold && gold.unlocked && !gold.active) write("config.weapons.goldBot.unlocked", false, "save", "Golden Bot off in the bot preset");
    if (gold && goldDef) {
      for (const stat of ["bonus", "duration", "cooldown"]) {
        const pos = list(goldDef.statOrder).indexOf(stat);
        const s = list(goldDef.stats).find((x) => x.key === stat);
        if (pos < 0 || !s) continue;
        const level = num(list(gold.levels)[pos]);
        write(`config.weapons.goldBot.${stat}`, round(num(s.base) + num(s.perLevel) * level), "save", `bot ${s.label} L${level}`);
      }
    }
    // 6. golden combo: −1 while the + stat is locked (any level ≥ 0 reads as owned)
    const gt = common.weapons.find((w) => w.name === "Golden Tower");
    if (gt) {
      const combo = list(gt.stats).find((s) => s.name === "Golden Combo");
      write("config.weapons.goldenTower.goldenCombo", combo && !combo.advancedLocked && gt.plusUnlocked ? num(combo.level) : -1, "save", combo ? "Golden Tower + stat" : "+ stat locked");
    }
    // 7. modules
    const assistGen = slotOf(common, "assist", "Generator");
    const assistCore = slotOf(common, "assist", "Core");
    write("config.generator.hasAssist", !!assistGen, "save", assistGen ? "assist Generator" : "no assist Generator");
    write("config.generator.coreHasAssist", !!assistCore, "save", assistCore ? "assist Core" : "no assist Core");
    const substatRows = [
      ["coinsPerKill", "Generator", "Coins / Kill Bonus"], ["freeUpgradeAttack", "Generator", "Free Attack Upgrade"], ["freeUpgradeDefense", "Generator", "Free Defense Upgrade"],
      ["freeUpgradeUtility", "Generator", "Free Utility Upgrade"], ["packageChance", "Generator", "Package Chance"], ["goldenTowerBonus", "Core", "Golden Tower - Bonus"],
      ["goldenTowerDuration", "Core", "Golden Tower - Duration"], ["goldenTowerCooldown", "Core", "Golden Tower - Cooldown"], ["blackHoleDuration", "Core", "Black Hole - Duration"],
      ["blackHoleCooldown", "Core", "Black Hole - Cooldown"], ["spotlightAngle", "Core", "Spotlight - Angle"], ["deathWaveQuantity", "Core", "Death Wave - Quantity"], ["deathWaveCooldown", "Core", "Death Wave - Cooldown"],
    ];
    for (const [row, category, label] of substatRows) {
      for (const role of ["primary", "assist"]) write(`config.substats.${row}.${role}`, substatTotal(lib, slotOf(common, role, category), label), "save", `${role} ${category}`);
    }
    for (const [row, name] of [["blackHoleDigestor", "Black Hole Digestor"], ["galaxyCompressor", "Galaxy Compressor"], ["multiverseNexus", "Multiverse Nexus"]]) {
      for (const role of ["primary", "assist"]) {
        const m = common.slots.find((s) => s.role === role && (lib.findModuleInfoCatalogRow(s.infoIndex) || {}).name === name);
        const bonus = uniqueBonus(lib, m, name);
        const value = name === "Black Hole Digestor" ? bonus / 100 : bonus;
        write(`config.uniques.${row}.${role}`, value, "save", m ? `${role} ${name}` : `no ${name}`);
      }
    }
    // 8. cards
    for (const [key, slug] of [["coins", "coins"], ["freeUpgrades", "free_upgrades"], ["waveSkip", "wave_skip"], ["introSprint", "intro_sprint"], ["recoveryPackage", "recovery_package"]]) {
      write(`config.cards.${key}`, cardEntry(lib, common, slug), "save", "card");
    }
    for (const [key, slug] of [["coinsMastery", "coins"], ["extraOrbMastery", "extra_orb"], ["waveSkipMastery", "wave_skip"], ["introSprintMastery", "intro_sprint"], ["waveAcceleratorMastery", "wave_accelerator"]]) {
      const e = cardEntry(lib, common, slug);
      e.active = e.active && e.masteryUnlocked;
      write(`config.cards.${key}`, e, "save", "card mastery");
    }
    // 9. perks
    const perk = perkRule(lib, root0);
    const weaponPerks = { goldenTowerBonus: "Golden Tower", blackHoleDuration: "Black Hole", deathWaveQuantity: "Death Wave" };
    for (const [key, index] of [["coins", 3], ["freeUpgrades", 8], ["coinsTradeOff", 41], ["goldenTowerBonus", 24], ["blackHoleDuration", 27], ["deathWaveQuantity", 22]]) {
      if (weaponPerks[key] && !common.weaponOwned(weaponPerks[key])) {
        write(`config.perks.${key}`, false, "save", "weapon not unlocked");
        continue;
      }
      const p = perk(index);
      write(`config.perks.${key}`, p.on, "save", p.note);
    }
    write("config.perksEquipped", common.lab("Unlock Perks") >= 1, "save", "lab");
    // 10. labs not open yet and empty Generator slots
    const reasons = {};
    for (const l of lockedLabs(root0, common.lab)) for (const id of l.ids) reasons[id] = l.reason;
    for (const role of ["primary", "assist"]) if (!slotOf(common, role, "Generator")) reasons[`time.${role}ModuleGenerator`] = "no Generator module";
    if (Object.keys(reasons).length) {
      out.options.excludeIds = Object.keys(reasons);
      out.options.excludeReasons = reasons;
    }
    // 11. settings
    const dis = dissonance(root0, "utility");
    write("config.dissonance", { active: dis.active, tierPersonalBest: dis.tierPersonalBest, allTierPersonalBests: dis.allTierPersonalBests }, "save", dis.note);
    const cph = typeof lib.computeCoinsPerHourFromSaveRoot === "function" ? num(lib.computeCoinsPerHourFromSaveRoot(root0)) : 0;
    if (cph > 0) write("options.coinsPerHour", cph, "save", "battle history");
    else write("options.coinsPerHour", num(lib.SHEET_DEFAULT_COINS_PER_HOUR), "default", "sheet default");
    // 12. defaults, then what recent farming runs say
    const estimates = isObj(lib.SHEET_DEFAULT_ECONOMY_ESTIMATES) ? lib.SHEET_DEFAULT_ECONOMY_ESTIMATES : {};
    for (const key of Object.keys(estimates)) write(`config.estimates.${key}`, num(estimates[key], NaN), "default", "sheet default");
    const runs = farmRuns(root0);
    if (runs.count > 0) {
      const note = `${runs.count} recent Tier ${common.tier} run${runs.count === 1 ? "" : "s"}`;
      if (runs.bosses > 0) write("config.estimates.bossWaveInterval", round(runs.waves / runs.bosses, 100), "save", note);
      if (runs.seconds > 0) write("config.estimates.killsPerSecond", round(runs.enemies / runs.seconds, 100), "save", note);
    }
    for (const key of ["baseCoinsPerKill", "waveDurationSeconds", "timeMultiplier"]) write(`config.${key}`, num(out.config[key], NaN), "default", "sheet default");
    // 13. discount path totals
    const researches = list(common.labs.researches);
    let labCoins = 0;
    const omittedLabs = [];
    for (const l of researches) {
      if (!l || !l.slug) continue;
      const rem = lib.labCoinsRemainingDetailed(l.slug, num(l.level), { basis: "current-catalog" });
      labCoins += num(rem && rem.coins);
      if (rem && Array.isArray(rem.omittedLabs)) omittedLabs.push(...rem.omittedLabs);
    }
    const enh = common.enhancementLevels;
    const byCategory = { attack: 0, defense: 0, utility: 0 };
    for (const d of typeof lib.getWorkshopEnhancementDefinitions === "function" ? lib.getWorkshopEnhancementDefinitions() : []) {
      byCategory[d.category] += num(lib.workshopEnhancementCoinsInvested(enh[enhancementCode(d)]));
    }
    let moduleCoins = 0;
    for (const category of ["Cannon", "Armor", "Generator", "Core"]) for (const role of ["primary", "assist"]) moduleCoins += num(lib.moduleCoinsInvested(num((slotOf(common, role, category) || {}).level)));
    out.discount = {
      totals: { labCoins, enhancementAttackCoins: byCategory.attack, enhancementDefenseCoins: byCategory.defense, enhancementUtilityCoins: byCategory.utility, moduleCoins },
      omittedLabs,
      excludeKeys: Object.keys(reasons).filter((id) => id.startsWith("discount.")).map((id) => id.slice("discount.".length)),
      levels: Object.assign({}, isObj(out.levels.discount) ? out.levels.discount : {}),
    };
    applyOverrides(out, out.provenance, overrides);
    return out;
  }

  function farmRuns(r) {
    const tier = Math.floor(num(r.currentTier));
    const runs = list(r.battleHistory)
      .filter((b) => isObj(b) && b.isTournament !== true && b.IsTournament !== true)
      .slice(-10)
      .filter((b) => num(b.tier !== undefined ? b.tier : b.Tier) === tier && num(b.wave !== undefined ? b.wave : b.Wave) >= 100);
    const f = (b, a, c) => num(b[a] !== undefined ? b[a] : b[c]);
    return {
      count: runs.length,
      waves: runs.reduce((s, b) => s + f(b, "wave", "Wave"), 0),
      bosses: runs.reduce((s, b) => s + f(b, "totalBoss", "TotalBoss"), 0),
      enemies: runs.reduce((s, b) => s + f(b, "totalEnemies", "TotalEnemies"), 0),
      seconds: runs.reduce((s, b) => s + f(b, "gameTime", "GameTime"), 0),
    };
  }

  // Options the defense planners share with the eEcon inputs.
  function sharedOptions(econ) {
    const o = isObj(econ) && isObj(econ.options) ? econ.options : {};
    return clone({ labModifiers: o.labModifiers || {}, moduleDiscountPercent: o.moduleDiscountPercent || 0, enhancementDiscounts: o.enhancementDiscounts || {}, enhancementLevels: o.enhancementLevels || {}, coinsPerHour: o.coinsPerHour });
  }

  // ---- eHP and eRegen inputs -------------------------------------------------------------------

  function buildDefense(lib, r, overrides, econ) {
    const root0 = isObj(r) ? r : {};
    const shared = econ || build(lib, root0, {});
    const common = readCommon(lib, root0);
    const out = {
      config: lib.zeroEffectiveHealthConfig(), regen: lib.zeroEffectiveRegenConfigSource(),
      levels: Object.assign({}, clone(lib.ZERO_EFFECTIVE_HEALTH_LEVELS), clone(lib.ZERO_EFFECTIVE_REGEN_LEVELS)),
      options: sharedOptions(shared), provenance: {}, vault: [], excludeReasons: {}, reasonsByName: {},
    };
    const write = writer(out, out.provenance);
    // 1. labs
    const labRows = [
      ["health", "Health"], ["defenseAbsolute", "Defense Absolute"], ["defensePercent", "Defense %"], ["wallHealth", "Wall Health"], ["wallFortification", "Wall Fortification"],
      ["recoveryPackageMax", "Recovery Package Max"], ["standardPerksBonus", "Standard Perks Bonus"], ["improveTradeOffPerks", "Improve Trade-off Perks"],
      // One lab, which the game's texts also call "Chrono Field Damage Reduction".
      ["chronoFieldReduction", "Chrono Field Reduction %"],
      ["deathWaveHealth", "Death Wave Health"], ["chainThunder", "Chain Thunder"], ["healthMastery", "Health Mastery"], ["extraDefenseMastery", "Extra Defense Mastery"],
      ["assistSubstatArmorLab", "Assist Module Substats - Armor"], ["assistSubstatGeneratorLab", "Assist Module Substats - Generator"], ["assistBonusArmorLab", "Assist Module Bonus - Armor"],
      ["primaryModuleBonusArmor", "Primary Module Bonus - Armor"], ["dissonantEchoDefense", "Dissonant Echo - Defense"],
      ["healthRegen", "Health Regen"], ["wallRegen", "Wall Regen"], ["healthRegenMastery", "Health Regen Mastery"], ["secondWindMastery", "Second Wind Mastery"],
    ];
    const labName = {};
    for (const [key, name] of labRows) {
      labName[key] = name;
      write(`levels.${key}`, common.lab(name), "save", common.hasLab(name) ? "lab" : "lab not in save");
    }
    // 2. enhancements
    const enhancementKeys = [["enhancementHealth", "WSP_HEALTH"], ["enhancementDefenseAbsolute", "WSP_DEFENSE_ABSOLUTE"], ["enhancementWallHealth", "WSP_WALL_HEALTH"], ["enhancementRecoveryPackage", "WSP_RECOVERY_PACKAGE"]];
    for (const [key, code] of enhancementKeys) write(`levels.${key}`, num(common.enhancementLevels[code]), "save", "enhancement");
    // 3. Armor module levels and the assist capacities bought with stones
    const armorP = levelledSlot(common, "primary", "Armor");
    const armorA = levelledSlot(common, "assist", "Armor");
    const genA = levelledSlot(common, "assist", "Generator");
    write("levels.primaryModuleArmor", armorP ? num(armorP.level) : 0, "save", armorP ? "primary Armor" : "no primary Armor");
    write("levels.assistModuleArmor", armorA ? num(armorA.level) : 0, "save", armorA ? "assist Armor" : "no assist Armor");
    // Type numbers of assist slots are unverified: no export to date had one unlocked.
    const slotOfType = (type) => {
      const all = list(root0.assistModuleSlots);
      for (let i = 0; i < all.length; i += 1) {
        const s = all[i];
        if (isObj(s) && (s.unlocked === true || s.Unlocked === true) && Math.floor(num(s.type !== undefined ? s.type : s.Type, i)) === type) return s;
      }
      return null;
    };
    const capacity = (slot, name) => num(slot ? (slot[name] !== undefined ? slot[name] : slot[name[0].toUpperCase() + name.slice(1)]) : 0);
    for (const [key, type, field] of [["assistSubstatArmor", 1, "substatEfficiencyLevel"], ["assistSubstatGenerator", 2, "substatEfficiencyLevel"], ["assistBonusArmor", 1, "mainEffectEfficiencyLevel"]]) {
      const slot = slotOfType(type);
      write(`levels.${key}`, capacity(slot, field), "save", slot ? "assist slot (unverified)" : "no assist slot open");
    }
    // 4. stat sources: workshop, relics, vault and the substats of the category's chart
    const stats = [
      ["health", "Health", "Health", "Health", null],
      ["defenseAbsolute", "Defense Absolute", "Defense Absolute", "Defense Absolute", ["Armor", "Defense Absolute"]],
      ["defensePercent", "Defense %", "Defense %", "Defense %", ["Armor", "Defense %"]],
      ["wallHealth", "Wall Health", null, "Wall Health", ["Armor", "Wall Health"]],
      ["maxRecovery", "Max Recovery", null, null, ["Generator", "Max Recovery"]],
    ];
    const levels = vaultLevels(root0);
    for (const [key, workshopName, relic, vaultName, substat] of stats) writeStat(lib, write, common, `config.${key}`, workshopName, relic, vaultName, levels, out.vault, substat);
    writeStat(lib, write, common, "regen.healthRegen", "Health Regen", "Health Regen", "Health Regen", levels, out.vault, ["Armor", "Health Regen"]);
    write("regen.healthRegen.enhancementLevel", num(common.enhancementLevels.WSP_HEALTH_REGEN), "save", "enhancement");
    // 5. cards
    for (const [key, slug] of [["health", "health"], ["defenseAbsolute", "fortification"], ["defensePercent", "extra_defense"]]) {
      const e = cardEntry(lib, common, slug);
      write(`config.cards.${key}`, { has: e.active, value: e.active ? e.value : key === "defensePercent" ? 0 : 1, hasMastery: e.active && e.masteryUnlocked, masteryEquipped: e.masteryUnlocked }, "save", common.cards.has(slug) ? "card" : "card not in save");
    }
    const regenCard = cardEntry(lib, common, "health_regen");
    write("regen.card", { has: regenCard.active, value: regenCard.active ? regenCard.value || 1 : 1, hasMastery: regenCard.active && regenCard.masteryUnlocked }, "save", "card");
    const sw = cardEntry(lib, common, "second_wind");
    const secondWind = sw.active && sw.masteryUnlocked;
    write("regen.hasSecondWindMastery", secondWind, "save", "card");
    // 6. modules, the wall and recovery packages
    write("config.armor", { primaryBonus: 1, hasAssist: !!armorA, assistBonus: 1, primaryRarity: armorP ? armorP.rarity : null, assistRarity: armorA ? armorA.rarity : null }, "save", "modules");
    // The wall is bought in the workshop or in the lab; either level counts.
    const wallWorkshop = common.workshop("Wall Health");
    const wallBought = common.lab("Wall Health") > 0 || !!(wallWorkshop && wallWorkshop.level > 0);
    const fortitude = (m) => uniqueBonus(lib, m, "Sharp Fortitude");
    const wallNote = wallBought ? (common.lab("Wall Health") > 0 ? "Wall Health lab" : "workshop Wall Health") : "no wall yet";
    write("config.wall", { has: wallBought, primaryEffect: fortitude(armorP), assistEffect: fortitude(armorA) }, "save", wallBought && (fortitude(armorP) || fortitude(armorA)) ? `${wallNote}; Sharp Fortitude` : wallNote);
    const levelOf = (name) => (common.workshop(name) || { level: 0 }).level;
    const packages = levelOf("Max Recovery") + levelOf("Package Chance") > 0;
    write("config.recovery", { has: packages }, "save", packages ? "workshop Max Recovery and Package Chance" : "no recovery packages bought");
    // 7. perks
    write("config.perks.apply", common.lab("Unlock Perks") >= 1, "save", "lab");
    const perk = perkRule(lib, root0);
    for (const [key, index] of [["health", 0], ["healthRegen", 2], ["extraDefense", 9], ["absoluteDefense", 14], ["enemyDamageTradeOff", 43], ["enemyHealthTradeOff", 42], ["coinTradeOff", 41], ["regenTradeOff", 47]]) {
      const p = perk(index);
      write(`config.perks.${key}`, p.on, "save", p.note);
    }
    // 8. weapons
    const chrono = common.weaponOwned("Chrono Field");
    write("config.chronoField", { unlocked: chrono && common.lab("Chrono Field Reduction %") >= 1 }, "save", chrono ? "weapon and lab" : "no Chrono Field");
    write("config.deathWave", { hasHealth: common.weaponOwned("Death Wave") }, "save", "weapon");
    write("config.chainThunder", { has: common.weaponOwned("Chain Lightning"), damageShare: 0 }, "default", "enter the share of damage taken that Chain Lightning blocks");
    write("config.enemiesAttackingTogether", 1, "default", "sheet default");
    const dis = dissonance(root0, "defense");
    write("config.dissonance", { active: dis.active, tierPersonalBest: dis.tierPersonalBest, allTierPersonalBests: dis.allTierPersonalBests }, "save", dis.note);
    // 9. not open: weapon labs and unlock waves at level 0, then the rules for any level; the
    // first reason found stands
    const reasons = out.excludeReasons;
    const set = (key, reason) => {
      if (!reasons[key]) reasons[key] = reason;
    };
    const weaponLabs = { chronoFieldReduction: "Chrono Field", deathWaveHealth: "Death Wave", chainThunder: "Chain Lightning" };
    const bests = common.bests;
    for (const [key, name] of labRows) {
      if (num(out.levels[key]) > 0) continue;
      if (weaponLabs[key] && !common.weaponOwned(weaponLabs[key])) {
        set(key, `needs ${weaponLabs[key]}`);
        continue;
      }
      const u = isObj(lib.LAB_UNLOCKS) ? lib.LAB_UNLOCKS[name] : null;
      if (Array.isArray(u) && num(bests[u[0]]) < u[1]) set(key, `unlocks at wave ${u[1]} on Tier ${u[0]}`);
    }
    if (common.lab("Workshop Enhancements") < 1) for (const [key] of enhancementKeys) set(key, "needs the Workshop Enhancements lab");
    if (!armorA) for (const key of ["assistSubstatArmor", "assistBonusArmor", "assistSubstatArmorLab", "assistBonusArmorLab", "assistModuleArmor"]) set(key, "no assist Armor module");
    if (!genA) for (const key of ["assistSubstatGenerator", "assistSubstatGeneratorLab"]) set(key, "no assist Generator module");
    if (!wallBought) for (const key of ["wallHealth", "wallFortification", "wallRegen"]) set(key, "no wall yet");
    const mastery = (slug) => !!(common.cards.get(slug) || {}).masteryUnlocked;
    if (!mastery("health")) set("healthMastery", "Health card mastery locked");
    if (!mastery("extra_defense")) set("extraDefenseMastery", "Extra Defense card mastery locked");
    if (!mastery("health_regen")) set("healthRegenMastery", "Health Regen card mastery locked");
    if (!secondWind) set("secondWindMastery", "Second Wind card mastery locked");
    out.options.excludeKeys = Object.keys(reasons);
    out.options.excludeReasons = Object.assign({}, reasons);
    for (const key of Object.keys(reasons)) if (labName[key]) out.reasonsByName[labName[key]] = reasons[key];
    applyOverrides(out, out.provenance, overrides);
    return out;
  }

  function writeStat(lib, write, common, prefix, workshopName, relic, vaultName, vaultLv, vault, substat) {
    const w = common.workshop(workshopName);
    if (w && w.level > 0) write(`${prefix}.workshopValue`, round(num(lib.workshopStatValue(w.key, w.level), 0), 1e6), "save", `workshop L${w.level}`);
    else write(`${prefix}.workshopValue`, 0, "default", "not in workshop");
    write(`${prefix}.relicPct`, relic ? common.relics[relic] || 0 : 0, "save", relic ? "unlocked relics" : "no relic type");
    if (vaultName) {
      writeVault(lib, write, { vault: vaultLv ? { levels: vaultLv } : null }, [{ path: `${prefix}.vaultPct`, tree: "power", group: "Defense", upgrade: vaultName }], vault);
    } else write(`${prefix}.vaultPct`, 0, "save", "no vault node");
    const [category, label] = substat || [];
    write(`${prefix}.primarySubstat`, substat ? substatTotal(lib, levelledSlot(common, "primary", category), label) : 0, "save", `primary ${category || "module"}`);
    write(`${prefix}.assistSubstat`, substat ? substatTotal(lib, levelledSlot(common, "assist", category), label) : 0, "save", `assist ${category || "module"}`);
  }

  // ---- eDamage inputs --------------------------------------------------------------------------

  // Workshop stat rows: config name, workshop stat, relic bonus, enhancement code.
  const DAMAGE_STAT_ROWS = [
    ["Damage", "Damage", "Damage", "WSP_DAMAGE"],
    ["Attack Speed", "Attack Speed", "Attack Speed", "WSP_ATTACK_SPEED"],
    ["Critical Chance", "Critical Chance", "Crit Chance", null],
    ["Critical Factor", "Critical Factor", "Crit Factor", "WSP_CRITICAL_FACTOR"],
    ["Range", "Range", null, null],
    ["Damage / Meter", "Damage / Meter", "Damage / Meter", "WSP_DAMAGE_PER_METER"],
    ...["Multishot Chance", "Multishot Targets", "Rapid Fire Chance", "Rapid Fire Duration", "Bounce Shot Chance", "Bounce Shot Targets"].map((n) => [n, n, null, null]),
    ["Super Critical Chance", "Super Crit Chance", "Super Critical Chance", null],
    ["Super Critical Mult", "Super Crit Mult", "Super Crit Mult", "WSP_SUPER_CRIT_MULTI"],
    ["Max Rend Armor Multiplier", "Rend Armor Mult", "Rend Armor Mult", "WSP_REND_ARMOR"],
  ];
  // Cannon substat rows (config name → game label) and the Armor rows, which the chart files under "Defense".
  const DAMAGE_CANNON_SUBSTATS = ["Attack Speed", "Critical Chance", "Critical Factor", "Attack Range", "Damage / Meter", "Super Crit Chance", "Super Crit Multi", "Max Rend Armor Multi", "MultiShot Chance", "Multishot Targets", "Rapid Fire Chance", "Rapid Fire Duration", "Bounce Shot Chance", "Bounce Shot Targets"];
  const DAMAGE_SUBSTAT_LABELS = { "MultiShot Chance": "Multishot Chance" };
  const DAMAGE_ARMOR_SUBSTATS = ["Shockwave Frequency", "Land Mine Chance"];
  const DAMAGE_UNIQUES = ["Astral Deliverance", "Being Annihilator", "Amplifying Strike", "Dimension Core", "Galaxy Compressor", "Project Funding", "Anti-Cube Portal", "Space Displacer", "Tactical Barrage"];
  const DAMAGE_PERCENT_UNIQUES = new Set(["Astral Deliverance", "Being Annihilator", "Project Funding", "Space Displacer"]);
  const DAMAGE_CARDS = [["Damage", "dmg"], ["Berserker", "zerk"], ["Attack Speed", "as"], ["Critical Chance", "crit-chance"], ["Range", "range"], ["Enemy Balance", "eb"], ["Super Tower", "st"], ["Ultimate Crit", "uwc"], ["Area of Effect", "aoe"]];
  const DAMAGE_PERCENT_CARDS = new Set(["crit-chance", "uwc", "aoe"]);
  // Mastery rows: config name, card id, lab key.
  const DAMAGE_MASTERIES = [["Damage Mastery", "dmg", "damageMastery"], ["Attack Speed Mastery", "as", "attackSpeedMastery"], ["Critical Chance Mastery", "crit-chance", "criticalChanceMastery"], ["Range Mastery", "range", "rangeMastery"], ["Super Tower Mastery", "st", "superTowerMastery"], ["Ultimate Crit Mastery", "uwc", "ultimateCritMastery"], ["Demon Mode Mastery", "dm", "demonModeMastery"]];
  const DAMAGE_PERKS = [["Damage", 1], ["Bounce Shot", 4], ["Boss Health Trade-off", 40], ["Enemy Damage Trade-off", 43], ["Death Wave Quantity", 22], ["Spotlight Damage Bonus", 28], ["More Smart Missiles", 20], ["Chain Lightning Damage", 25], ["Extra Inner Mines", 23]];
  // Weapons: config key, name, stone keys of the screen's three stats and its + stat.
  const DAMAGE_WEAPONS = [
    ["deathWave", "Death Wave", ["deathWaveDamage", "deathWaveQuantity", "deathWaveCooldown", null]],
    ["chainLightning", "Chain Lightning", ["chainLightningDamage", "chainLightningQuantity", "chainLightningChance", null]],
    ["smartMissiles", "Smart Missiles", ["smartMissileDamage", "smartMissileQuantity", "smartMissileCooldown", "smartMissileCoverFire"]],
    ["spotlight", "Spotlight", ["spotlightDamage", "spotlightAngle", "spotlightQuantity", "spotlightLightRange"]],
    ["poisonSwamp", "Poison Swamp", ["poisonSwampDamage", "poisonSwampDuration", "poisonSwampCooldown", "poisonSwampDeathCreep"]],
    ["chronoField", "Chrono Field", [null, "chronoFieldSlow", null, "chronoFieldChronoLoop"]],
    ["innerLandMines", "Inner Land Mines", ["innerLandMineDamage", "innerLandMineQuantity", "innerLandMineCooldown", "innerLandMineChargedMines"]],
  ];
  const DAMAGE_LABS = [
    ["damage", "Damage"], ["damageMastery", "Damage Mastery"], ["standardPerksBonus", "Standard Perks Bonus"], ["improveTradeOffPerks", "Improve Trade-off Perks"],
    ["shockMultiplier", "Shock Multiplier"], ["demonModeMastery", "Demon Mode Mastery"], ["startingCash", "Starting Cash"], ["criticalChanceMastery", "Critical Chance Mastery"],
    ["criticalFactor", "Critical Factor"], ["superCritChance", "Super Crit Chance"], ["superCritMulti", "Super Crit Mult"], ["attackSpeed", "Attack Speed"],
    ["attackSpeedMastery", "Attack Speed Mastery"], ["range", "Range"], ["damagePerMeter", "Damage / Meter"], ["rangeMastery", "Range Mastery"],
    ["superTowerBonus", "Super Tower Bonus"], ["superTowerMastery", "Super Tower Mastery"], ["maxRendArmorMultiplier", "Max Rend Armor Multiplier"],
    ["spotlightMissiles", "Spotlight Missiles"], ["swampRend", "Swamp Rend - Basic Enemies"], ["deathWaveDamageAmplifier", "Death Wave Damage Amplifier"],
    ["missileAmplifier", "Missile Amplifier"], ["innerLandMineChronoJump", "Inner Land Mine - Chrono Jump"], ["ultimateCritMastery", "Ultimate Crit Mastery"],
    ["assistBonusCannon", "Assist Module Bonus - Cannon"], ["assistSubstatCannon", "Assist Module Substats - Cannon"], ["assistSubstatArmor", "Assist Module Substats - Armor"],
    ["assistBonusCore", "Assist Module Bonus - Core"], ["assistSubstatCore", "Assist Module Substats - Core"], ["primaryModuleBonusCannon", "Primary Module Bonus - Cannon"],
    ["primaryModuleBonusCore", "Primary Module Bonus - Core"], ["dissonantEchoAttack", "Dissonant Echo - Attack"], ["dissonantEchoUltimateWeapons", "Dissonant Echo - Ultimate Weapons"],
  ];
  const DAMAGE_ENHANCEMENTS = [["enhancementDamage", "WSP_DAMAGE"], ["enhancementCriticalFactor", "WSP_CRITICAL_FACTOR"], ["enhancementSuperCritMult", "WSP_SUPER_CRIT_MULTI"], ["enhancementCashBonus", "WSP_CASH_BONUS"], ["enhancementAttackSpeed", "WSP_ATTACK_SPEED"], ["enhancementDamagePerMeter", "WSP_DAMAGE_PER_METER"], ["enhancementRendArmor", "WSP_REND_ARMOR"]];
  const DAMAGE_KEY_NODES = [
    ["damage", "Attack", "Damage"], ["criticalChance", "Attack", "Critical Chance"], ["criticalFactor", "Attack", "Crit Factor"], ["superCritChance", "Attack", "Super Crit Chance"],
    ["superCritMult", "Attack", "Super Crit Mult"], ["attackSpeed", "Attack", "Attack Speed"], ["multishotChance", "Attack", "Multishot Chance"], ["damagePerMeter", "Attack", "Damage / Meter"],
    ["rapidFireChance", "Attack", "Rapid Fire Chance"], ["bounceShotChance", "Attack", "Bounce Shot Chance"], ["ultimateWeaponDamage", "Ultimate Weapons", "Ultimate Damage"],
  ];
  // Labs that do nothing without their weapon.
  const DAMAGE_WEAPON_LABS = { shockMultiplier: "Chain Lightning", spotlightMissiles: "Spotlight", swampRend: "Poison Swamp", deathWaveDamageAmplifier: "Death Wave", missileAmplifier: "Smart Missiles", innerLandMineChronoJump: "Inner Land Mines" };
  // Keys that need an assist module of the type, per band.
  const DAMAGE_ASSIST_KEYS = {
    Cannon: ["lab.assistBonusCannon", "lab.assistSubstatCannon", "coin.assistModuleCannon", "stone.assistBonusCannonStone", "stone.assistSubstatCannonStone"],
    Armor: ["lab.assistSubstatArmor", "stone.assistSubstatArmorStone"],
    Core: ["lab.assistBonusCore", "lab.assistSubstatCore", "coin.assistModuleCore", "stone.assistBonusCoreStone", "stone.assistSubstatCoreStone"],
  };

  // A damage slot holds a module with a level; assist slots are the reader's open ones that hold a module.
  function damageSlot(common, role, category) {
    return common.slots.concat(list(common.modules.assists)).find((m) => m && m.role === role && m.category === category && m.infoIndex > 0 && num(m.level) > 0) || null;
  }
  // A weapon stat as the planner wants it: the stone chart at the save's level (held at the
  // chart's last row, past which the screen shows a dash), else the screen's text, else the zero row.
  function weaponStatValue(chartStat, saveStat, zero) {
    const rows = chartStat ? list(chartStat.levels) : [];
    const level = num(saveStat && saveStat.level);
    if (rows.length) {
      const last = rows[rows.length - 1];
      const at = Math.min(level, num(last.level));
      const row = rows.find((x) => num(x.level) === at) || last;
      const v = weaponValue(row.value);
      if (Number.isFinite(v)) return { value: v, note: level > num(last.level) ? `stone chart L${at} (its last row)` : `stone chart L${at}` };
    }
    const shown = weaponValue(saveStat ? saveStat.display : null);
    if (Number.isFinite(shown)) return { value: shown, note: "weapon screen" };
    return { value: zero, note: "zero row" };
  }
  const camelStat = (name) => String(name).toLowerCase().replace(/\s+(.)/g, (_, ch) => ch.toUpperCase());

  function buildDamage(lib, r, overrides, econ) {
    const root0 = isObj(r) ? r : {};
    const shared = econ || build(lib, root0, {});
    const common = readCommon(lib, root0);
    const zero = lib.zeroEffectiveDamageConfig();
    const out = { config: lib.zeroEffectiveDamageConfig(), levels: clone(lib.ZERO_EFFECTIVE_DAMAGE_LEVELS), options: sharedOptions(shared), provenance: {}, vault: [], excludeReasons: {} };
    const write = writer(out, out.provenance);
    const reasons = out.excludeReasons;
    const exclude = (id, reason) => {
      if (!reasons[id]) reasons[id] = reason;
    };

    // 1. run settings
    write("config.runType", "Regular", "default", "a farming run");
    write("config.simulatedTier", String(common.tier), "save", "current tier");
    const speed = common.lab("Game Speed");
    if (common.hasLab("Game Speed")) write("config.gameSpeed", 1.5 + 0.5 * speed, "save", `lab L${speed}`);
    write("config.framesPerSecond", 120, "default", "the game runs at 120 frames a second");
    write("config.lightSpeedShots", common.lab("Light Speed Shots") >= 1, "save", "lab");
    write("config.enemySpawnsPerSecond", 4.48, "default", "sheet estimate");
    write("config.cash", 100000000, "default", "sheet estimate for Project Funding");

    // 2. workshop stats
    const enhancements = common.lab("Workshop Enhancements") >= 1;
    const statValue = {};
    for (const [name, workshopName, relic, code] of DAMAGE_STAT_ROWS) {
      const w = common.workshop(workshopName);
      const level = w ? w.level : 0;
      const value = w ? round(num(lib.workshopStatValue(w.key, level), 0)) : 0;
      const elevel = code ? num(common.enhancementLevels[code]) : 0;
      statValue[name] = w ? value : null;
      write(`config.stats.${name}`, { workshopLevel: level, workshopValue: value, enhancementLevel: elevel, enhancementMultiplier: enhancements ? round(1 + elevel * 0.01) : 1, relicPct: relic ? common.relics[relic] || 0 : 0, vaultPct: 0 }, "save", w ? `workshop L${level}` : "not in workshop");
    }
    write("config.towerDamageBase", round(num(statValue.Damage) * (1 + (common.relics.Damage || 0))), "save", "workshop and relics");
    write("config.criticalFactorBase", statValue["Critical Factor"] !== null ? statValue["Critical Factor"] : zero.criticalFactorBase, statValue["Critical Factor"] !== null ? "save" : "default", "workshop");
    write("config.superCritMultiBase", statValue["Super Critical Mult"] !== null ? statValue["Super Critical Mult"] : zero.superCritMultiBase, statValue["Super Critical Mult"] !== null ? "save" : "default", "workshop");
    write("config.superCritChanceBase", round(num(statValue["Super Critical Chance"]) + (common.relics["Super Critical Chance"] || 0)), "save", "workshop and relics");
    write("config.cashBonusEnhancementLevel", num(common.enhancementLevels.WSP_CASH_BONUS), "save", "enhancement");
    write("config.landMineChance", 0, "default", "only Space Displacer's");
    const rendChance = common.workshop("Rend Armor Chance");
    write("config.hasRendArmour", !!(rendChance && rendChance.level > 0), "save", "workshop");
    const wsLevel = (name) => (common.workshop(name) || { level: 0 }).level;
    write("config.shockwave", { sizeWorkshopLevel: wsLevel("Shockwave Size"), sizeLabLevel: common.lab("Shockwave Size"), frequencyWorkshopLevel: wsLevel("Shockwave Frequency"), frequencyVaultLevel: 0 }, "save", "workshop and lab");

    // 3. modules, substats and the primary modules' uniques
    for (const c of ["Cannon", "Core", "Armor", "Generator"]) {
      const p = damageSlot(common, "primary", c);
      const a = damageSlot(common, "assist", c);
      const row = { primaryBonus: 1, hasAssist: !!a, assistBonus: 1, bonusStoneLevel: 0, substatStoneLevel: 0 };
      if (p && p.rarity) row.primaryRarity = p.rarity;
      if (a && a.rarity) row.assistRarity = a.rarity;
      write(`config.modules.${c.toLowerCase()}`, row, "save", "modules");
    }
    for (const c of ["Cannon", "Core"]) for (const role of ["primary", "assist"]) {
      const m = damageSlot(common, role, c);
      write(`levels.coin.${role}Module${c}`, m ? num(m.level) : 0, "save", m ? `${role} ${c}` : `no ${role} ${c}`);
    }
    const substat = (name, category) => {
      const label = DAMAGE_SUBSTAT_LABELS[name] || name;
      write(`config.substats.${name}`, { primary: substatTotal(lib, damageSlot(common, "primary", category), label), assist: substatTotal(lib, damageSlot(common, "assist", category), label) }, "save", `${category} substats`);
    };
    for (const name of DAMAGE_CANNON_SUBSTATS) substat(name, "Cannon");
    for (const name of DAMAGE_ARMOR_SUBSTATS) substat(name, "Armor");
    for (const name of Object.keys(out.config.substats || {})) if (!DAMAGE_CANNON_SUBSTATS.includes(name) && !DAMAGE_ARMOR_SUBSTATS.includes(name)) substat(name, "Core");
    for (const name of DAMAGE_UNIQUES) {
      const m = common.slots.find((s) => s.role === "primary" && num(s.level) > 0 && (lib.findModuleInfoCatalogRow(s.infoIndex) || {}).name === name);
      const bonus = uniqueBonus(lib, m, name);
      const value = DAMAGE_PERCENT_UNIQUES.has(name) ? round(bonus / 100) : bonus;
      write(`config.uniques.${name}`, { primary: value, assist: 0 }, "save", m ? `primary ${name} (${m.rarity})` : `no ${name}`);
    }

    // 4. cards and card masteries
    const templateById = (id) => list(lib.CARD_TEMPLATES).find((t) => t && t.id === id) || null;
    const savedCard = (id) => {
      const t = templateById(id);
      return t ? common.cards.get(t.slug) || null : null;
    };
    write("config.cardsEquipped", [...common.cards.values()].some((c) => c.unlocked && c.active), "save", "cards in the preset");
    for (const [name, id] of DAMAGE_CARDS) {
      const t = templateById(id);
      const c = savedCard(id);
      const unlocked = !!(c && c.unlocked);
      const values = t ? list(t.values) : [];
      const level = Math.min(c ? num(c.level) : 0, values.length || 7);
      let value = num((zero.cards[name] || {}).value);
      if (unlocked && level > 0 && values.length) {
        value = num(values[level - 1]);
        if (DAMAGE_PERCENT_CARDS.has(id)) value = round(value / 100);
      }
      write(`config.cards.${name}`, Object.assign({}, zero.cards[name], { active: unlocked && !!c.active, level, value }), "save", c ? `card L${c ? num(c.level) : 0}` : "card not in save");
    }
    const masteryOpen = {};
    for (const [name, id] of DAMAGE_MASTERIES) {
      const c = savedCard(id);
      masteryOpen[id] = !!(c && c.masteryUnlocked);
      write(`config.cards.${name}`, Object.assign({}, zero.cards[name], { active: !!(c && c.unlocked && c.active && c.masteryUnlocked), level: 0 }), "save", "card mastery");
    }

    // 5. perks
    write("config.perksEquipped", common.lab("Unlock Perks") >= 1, "save", "lab");
    const perk = perkRule(lib, root0);
    for (const [name, index] of DAMAGE_PERKS) {
      const p = perk(index);
      write(`config.perks.${name}`, p.on, "save", p.note);
    }
    write("config.perkQuantity", { damage: 5, bounceShot: 3 }, "default", "every level of the two stacking perks");
    write("config.bounceShotPerkTargets", 2, "default", "sheet default");

    // 6. ultimate weapons
    const charts = isObj(lib.uwStoneChartData) ? lib.uwStoneChartData : {};
    for (const [key, name, stoneKeys] of DAMAGE_WEAPONS) {
      const w = common.weapons.find((x) => x && x.name === name) || null;
      const owned = !!(w && w.unlocked);
      const chartRow = charts[name.toLowerCase().replace(/[^a-z0-9]/g, "_")];
      const chartStats = chartRow ? list(chartRow.stats) : [];
      const stats = w ? list(w.stats) : [];
      const plusOpen = owned && !!w.plusUnlocked && !!stats[3] && !stats[3].advancedLocked;
      const row = Object.assign({}, zero.ultimateWeapons[key], { unlocked: owned, vaultPct: 0 });
      const notes = [];
      for (let i = 0; i < (plusOpen ? 4 : 3); i += 1) {
        const s = stats[i] || null;
        const cs = chartStats.find((x) => s && x.name === s.name) || chartStats[i] || null;
        const field = i === 3 ? "plus" : camelStat(s ? s.name : cs ? cs.name : `stat${i}`);
        const v = weaponStatValue(cs, s, num(zero.ultimateWeapons[key][field]));
        row[field] = v.value;
        notes.push(`${s ? s.name : field} ${v.note}`);
      }
      write(`config.ultimateWeapons.${key}`, row, "save", owned ? notes.join(", ") : `no ${name}`);
      stoneKeys.forEach((sk, i) => {
        if (!sk) return;
        const level = i === 3 ? (plusOpen ? num(stats[3].level) : -1) : num(stats[i] && stats[i].level);
        write(`levels.stone.${sk}`, level, "save", i === 3 && !plusOpen ? "+ stat not owned" : "weapon");
        if (!owned) exclude(`stone.${sk}`, `needs ${name}`);
      });
    }
    const spot = out.config.ultimateWeapons.spotlight || {};
    write("config.spotlightQuantity", spot.unlocked && Number.isFinite(spot.quantity) ? spot.quantity : 1, spot.unlocked ? "save" : "default", spot.unlocked ? "Spotlight" : "no Spotlight");
    write("config.chronoFieldEnabled", common.weaponOwned("Chrono Field"), "save", "weapon");
    write("config.shockMultiplierUnlocked", common.weaponOwned("Chain Lightning") && common.lab("Chain Lightning - Shock") >= 1, "save", "weapon and lab");
    const uwRelic = common.relics["Ultimate Damage"] || 0;
    write("config.ultimateWeaponDamageRelicPct", uwRelic, "save", "unlocked relics");
    write("config.ultimateWeaponDamageVaultPct", 0, "default", "vault bonus not counted");
    write("config.ultimateWeaponAdditionalDamage", round(1 + uwRelic), "save", "unlocked relics");

    // 7. Amplify Bot
    const bots = typeof lib.readBotsFromSaveRoot === "function" ? list(lib.readBotsFromSaveRoot(root0).bots) : [];
    const amp = bots.find((b) => b && b.name === "Amplify Bot") || null;
    const ampDef = list(lib.BOT_UPGRADES_DATA).find((d) => d && d.name === "Amplify Bot") || null;
    if (amp && amp.unlocked && amp.active && ampDef) {
      const stat = (key) => {
        const pos = list(ampDef.statOrder).indexOf(key);
        const s = list(ampDef.stats).find((x) => x.key === key);
        return s && pos >= 0 ? round(num(s.base) + num(s.perLevel) * num(list(amp.levels)[pos])) : 0;
      };
      write("config.amplifyBot", {
        unlocked: true,
        durationSeconds: round(stat("duration") + 0.5 * common.lab("Amplify Bot - Duration")),
        cooldownSeconds: Math.max(1, round(stat("cooldown") - common.lab("Amplify Bot - Cooldown"))),
        bonus: stat("bonus"),
        rangeMetres: stat("range"),
        echoingShotLevel: amp.plusUnlocked ? num(amp.plusLevel) : -1,
        allBotsOwned: bots.length >= 4 && bots.every((b) => b.unlocked),
      }, "save", "bot stats and labs");
    } else write("config.amplifyBot", clone(zero.amplifyBot), "save", amp && amp.unlocked ? "Amplify Bot off in the bot preset" : "no Amplify Bot");
    const dis = dissonance(root0, "attack");
    const uwDis = dissonance(root0, "uw");
    write("config.dissonance", { active: dis.active, tierPersonalBest: dis.tierPersonalBest, allTierPersonalBests: dis.allTierPersonalBests, ultimateWeapon: { active: uwDis.active, tierPersonalBest: uwDis.tierPersonalBest, allTierPersonalBests: uwDis.allTierPersonalBests } }, "save", `${dis.note}; ${uwDis.note}`);

    // 8. levels: labs, enhancements, vault keys, assist capacities bought with stones
    const labName = {};
    for (const [key, name] of DAMAGE_LABS) {
      labName[key] = name;
      write(`levels.lab.${key}`, common.lab(name), "save", common.hasLab(name) ? "lab" : "lab not in save");
    }
    for (const [key, code] of DAMAGE_ENHANCEMENTS) write(`levels.coin.${key}`, num(common.enhancementLevels[code]), "save", "enhancement");
    const vaultLv = vaultLevels(root0);
    for (const [key, group, name] of DAMAGE_KEY_NODES) {
      const path = `levels.keys.${key}`;
      if (!vaultLv) {
        write(path, 0, "default", "no vault in this save");
        continue;
      }
      const level = num(vaultLv[vaultKey(lib, { tree: "power", group, upgrade: name })]);
      write(path, level, "save", level > 0 ? `vault ${name} L${level}` : `vault ${name} not bought`);
      if (level > 0) out.vault.push({ path, name, level });
    }
    for (const [key, category, field] of [["assistBonusCannonStone", "Cannon", "mainEffectEfficiencyLevel"], ["assistSubstatCannonStone", "Cannon", "substatEfficiencyLevel"], ["assistSubstatArmorStone", "Armor", "substatEfficiencyLevel"], ["assistBonusCoreStone", "Core", "mainEffectEfficiencyLevel"], ["assistSubstatCoreStone", "Core", "substatEfficiencyLevel"]]) {
      const a = damageSlot(common, "assist", category);
      write(`levels.stone.${key}`, a ? num(a[field]) : 0, "save", a ? `assist ${category} slot` : `no assist ${category} slot`);
    }

    // 9. switches
    write("options.workshopEnhancementsUnlocked", enhancements, "save", "lab");
    write("options.allUltimateWeaponsOwned", common.weapons.length >= 9 && common.weapons.every((w) => w.unlocked), "save", "weapons");
    write("options.uwPlusOwnedCount", common.weapons.filter((w) => w.unlocked && w.plusUnlocked && !list(w.stats).some((x) => x.isPlus && x.advancedLocked)).length, "save", "weapons");
    const cph = typeof lib.computeCoinsPerHourFromSaveRoot === "function" ? num(lib.computeCoinsPerHourFromSaveRoot(root0)) : 0;
    if (cph > 0) write("options.coinsPerHour", cph, "save", "battle history");

    // 10. not open
    for (const key of Object.keys(DAMAGE_WEAPON_LABS)) if (num(out.levels.lab[key]) === 0 && !common.weaponOwned(DAMAGE_WEAPON_LABS[key])) exclude(`lab.${key}`, `needs ${DAMAGE_WEAPON_LABS[key]}`);
    for (const [, id, key] of DAMAGE_MASTERIES) if (!masteryOpen[id]) exclude(`lab.${key}`, "card mastery locked");
    for (const [key, name] of DAMAGE_LABS) {
      const u = isObj(lib.LAB_UNLOCKS) ? lib.LAB_UNLOCKS[name] : null;
      if (!Array.isArray(u) || num(out.levels.lab[key]) > 0) continue;
      if (num(common.bests[u[0]]) < u[1]) exclude(`lab.${key}`, `unlocks at wave ${u[1]} on Tier ${u[0]}`);
    }
    // Mastery and echo keys the coin band also holds go with their lab.
    for (const key of DAMAGE_MASTERIES.map((m) => m[2]).concat(["dissonantEchoAttack", "dissonantEchoUltimateWeapons"])) {
      if (reasons[`lab.${key}`] && isObj(out.levels.coin) && Object.prototype.hasOwnProperty.call(out.levels.coin, key)) exclude(`coin.${key}`, reasons[`lab.${key}`]);
    }
    if (!enhancements) for (const [key] of DAMAGE_ENHANCEMENTS) exclude(`coin.${key}`, "needs the Workshop Enhancements lab");
    for (const type of Object.keys(DAMAGE_ASSIST_KEYS)) if (!damageSlot(common, "assist", type)) for (const id of DAMAGE_ASSIST_KEYS[type]) exclude(id, `no assist ${type} module`);
    for (const type of ["Cannon", "Core"]) {
      if (damageSlot(common, "primary", type)) continue;
      exclude(`coin.primaryModule${type}`, `no ${type} module`);
      exclude(`lab.primaryModuleBonus${type}`, `no ${type} module`);
    }
    out.options.excludeIds = Object.keys(reasons);
    out.options.excludeReasons = Object.assign({}, reasons);
    applyOverrides(out, out.provenance, overrides);
    return out;
  }

  const api = { build, buildDefense, buildDamage, moduleLimits, moduleShardCost, weaponValue, parseSubstat, lockedLabs, dissonance, tierBests, LAB_UNLOCKS, LAB_PLANNER_IDS, VAULT_NODES, safePath };
  root.UpgradePathsInputs = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
