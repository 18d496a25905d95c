// ---- upgrade paths page ------------------------------------------------------------------
// The "paths" route: the account's upgrades ranked by how much an effective stat grows per
// unit of what they cost, planned in the page by the game-data library's planners on the save
// root decoded from the game's tool export. Choices are kept per game account in local storage.

const PATHS_STORAGE_PREFIX = "mavrikon.paths.";
const PATHS_DEFAULT_STEPS = 24;
const PATHS_MAX_STEPS = 145;
const PATHS_STEP_PRESETS = [10, 24, 145];
const PATHS_STEPS_SHOWN = 10;
const PATHS_TIME_WINDOW_DAYS = 7;
const PATHS_FARM_HOURS_PER_DAY = 23;
const PATHS_MODULE_MIN_LEVEL = 160;
const PATHS_STONE_MASTERIES = ["coinsMastery", "extraOrbMastery", "waveSkipMastery", "introSprintMastery", "waveAcceleratorMastery"];
const PATHS_METRICS = [
  ["econ", "eEcon · coin income"],
  ["damage", "eDamage · damage"],
  ["ehp", "eHP · health"],
  ["regen", "eRegen · regeneration"],
];
const PATHS_VARIANTS = {
  econ: [
    ["time", "Time", "Ranked by eEcon per day of research and farming"],
    ["coin", "Coins", "Ranked by eEcon per coin spent"],
    ["stone", "Stones", "Ranked by eEcon per stone"],
    ["discount", "Discounts", "Discount labs ranked by coins saved per day of research"],
    ["schedule", "Schedule", "The time path across your lab slots and coins, with what stones buy now"],
  ],
  damage: [
    ["lab-time", "Lab time", "Labs ranked by eDamage per day of research"],
    ["lab-coins", "Lab coins", "Labs ranked by eDamage per coin"],
    ["farm-time", "Farming", "Labs, enhancements and module levels ranked by eDamage per day of farming their coins"],
    ["stone", "Stones", "Ultimate weapon and assist module stats ranked by eDamage per stone"],
    ["coin", "Coins", "Workshop enhancements and module levels ranked by eDamage per coin"],
    ["keys", "Keys", "Vault attack nodes ranked by eDamage per key"],
  ],
  ehp: [
    ["lab-time", "Lab time", "Labs ranked by eHP per day of research"],
    ["lab-coins", "Lab coins", "Labs ranked by eHP per coin"],
    ["stone", "Stones", "Assist module capacity ranked by eHP per stone"],
    ["coin", "Coins", "Workshop enhancements and module levels ranked by eHP per coin"],
  ],
  regen: [
    ["lab-time", "Lab time", "Labs ranked by eRegen per day of research"],
    ["lab-coins", "Lab coins", "Labs ranked by eRegen per coin"],
  ],
};
const PATHS_MODULE_VARIANTS = { econ: ["time", "coin", "schedule"], damage: ["coin", "farm-time"], ehp: ["coin"], regen: [] };
const PATHS_SETUP_KINDS = [
  ["workshop", "Workshop", "Workshop and enhancement levels"],
  ["cards", "Cards", "Which cards are in play"],
  ["modules", "Modules", "Equipped primary and assist modules"],
  ["bots", "Bots", "Golden Bot (eEcon) and Amplify Bot (eDamage)"],
];
const PATHS_INPUT_LABELS = {
  "options.coinsPerHour": "Coins per hour",
  "config.estimates.killsPerSecond": "Kills per second",
  "config.estimates.blackHoleKillShare": "Share of kills inside Black Hole",
  "config.estimates.goldBotKillShare": "Share of kills during Golden Bot",
  "config.estimates.goldBotSyncRatio": "Golden Bot sync ratio",
  "config.estimates.bossWaveInterval": "Waves between bosses",
  "config.estimates.extraOrbTagShare": "Share of enemies hit by extra orbs",
  "config.baseCoinsPerKill": "Base coins per kill",
  "config.waveDurationSeconds": "Wave duration (seconds)",
  "config.timeMultiplier": "Game speed multiplier",
  "config.dissonance.active": "Dissonance active",
  "options.enhancementDiscounts.globalDiscountPct": "Vault enhancement discount (%)",
};
const PATHS_METHOD_NAME = "effective-stat planning sheet";

const upgradePathsState = {
  load: { status: "idle" },
  seq: 0,
  metric: "econ",
  variant: "time",
  defenseVariant: { damage: "lab-time", ehp: "lab-time", regen: "lab-time" },
  inputsFilter: "review",
  category: "all",
  showAll: false,
  setupOpen: false,
};

// ---- preferences ----------------------------------------------------------------------------

function pathsPlainObject(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : null;
}

// A stored map copied key by key; keys that would reach a prototype are dropped.
function pathsCopyMap(value) {
  const out = {};
  for (const key of Object.keys(value)) if (key !== "__proto__" && key !== "constructor" && key !== "prototype") out[key] = value[key];
  return out;
}

function pathsDefaultPrefs() {
  return { overrides: {}, bought: {}, steps: PATHS_DEFAULT_STEPS, discountRetro: false, snapshot: null, lastDiff: null, setup: {}, setupBought: {}, moduleMax: {} };
}

// Stored preferences: invalid JSON gives the defaults, a field of the wrong type its default.
function parsePathsPrefs(text) {
  const prefs = pathsDefaultPrefs();
  let raw = null;
  try {
    raw = typeof text === "string" ? JSON.parse(text) : null;
  } catch (_) {
    raw = null;
  }
  raw = pathsPlainObject(raw);
  if (!raw) return prefs;
  for (const key of ["overrides", "bought", "setup", "setupBought", "moduleMax"]) {
    if (pathsPlainObject(raw[key])) prefs[key] = pathsCopyMap(raw[key]);
  }
  for (const key of Object.keys(prefs.overrides)) {
    const v = prefs.overrides[key];
    if (typeof v !== "boolean" && !(typeof v === "number" && Number.isFinite(v))) delete prefs.overrides[key];
  }
  const steps = typeof raw.steps === "number" ? Math.round(raw.steps) : NaN;
  prefs.steps = Number.isFinite(steps) && steps >= 1 ? Math.min(PATHS_MAX_STEPS, steps) : PATHS_DEFAULT_STEPS;
  if (typeof raw.discountRetro === "boolean") prefs.discountRetro = raw.discountRetro;
  const snap = pathsPlainObject(raw.snapshot);
  if (snap && typeof snap.at === "number" && pathsPlainObject(snap.levels)) prefs.snapshot = { at: snap.at, levels: pathsCopyMap(snap.levels), workshop: Number.isInteger(snap.workshop) ? snap.workshop : null };
  const diff = pathsPlainObject(raw.lastDiff);
  if (diff && typeof diff.from === "number" && typeof diff.to === "number" && Array.isArray(diff.items)) prefs.lastDiff = { from: diff.from, to: diff.to, items: diff.items.filter(pathsPlainObject) };
  return prefs;
}

function readPathsPrefs(account) {
  try {
    return parsePathsPrefs(window.localStorage.getItem(PATHS_STORAGE_PREFIX + account));
  } catch (_) {
    return pathsDefaultPrefs();
  }
}

function writePathsPrefs() {
  if (!upgradePathsState.load.prefs || !upgradePathsState.load.account) return;
  try {
    window.localStorage.setItem(PATHS_STORAGE_PREFIX + upgradePathsState.load.account, JSON.stringify(upgradePathsState.load.prefs));
  } catch (_) {
    // local storage can be unavailable in hardened web views; the choice then lasts this load
  }
}

// ---- loading ----------------------------------------------------------------------------------

function pathsAnswer(response) {
  return response && typeof response.json === "function" ? response.json() : response;
}

async function loadUpgradePathsEngine() {
  await loadScriptOnce(GAME_DATA_LIBRARY.script);
  await loadScriptOnce("/upgrade-paths-inputs.js");
  await loadScriptOnce("/upgrade-paths-setup.js");
  const lib = window.MavrikonGameData;
  const inputs = window.UpgradePathsInputs;
  const setups = window.UpgradePathsSetup;
  if (!lib || !inputs || !setups) throw new Error("The planner did not load");
  return { lib, inputs, setups };
}

function pathsWallet(parsed) {
  const p = pathsPlainObject(parsed) || {};
  const pick = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return { coins: pick(p.Coins), stones: pick(p.Stones), keys: pick(p.Keys) };
}

function pathsLabSlots(lib, root) {
  try {
    const labs = lib.readLabsFromSaveRoot(root);
    const researches = Array.isArray(labs.researches) ? labs.researches : [];
    const slots = Math.max(0, Number(labs.slots) || 0);
    const running = Array.from({ length: slots }, () => null);
    let busy = 0;
    let nextFree = null;
    for (const q of Array.isArray(labs.activeQueue) ? labs.activeQueue : []) {
      const r = researches[q.research];
      if (!r || q.slotIndex >= slots) continue;
      busy += 1;
      const remaining = Math.max(0, Number(q.remainingSeconds) || 0);
      running[q.slotIndex] = { name: r.name, slug: r.slug, level: (Number(r.level) || 0) + 1, remaining };
      nextFree = nextFree === null ? remaining : Math.min(nextFree, remaining);
    }
    return { slots, busy, nextFree, running };
  } catch (_) {
    return null;
  }
}

async function fetchUpgradePaths(refreshError) {
  const seq = ++upgradePathsState.seq;
  const refreshErr = typeof refreshError === "string" && refreshError ? refreshError : "";
  upgradePathsState.load = { status: "loading", refreshing: false, error: "", refreshError: refreshErr, exportError: "" };
  renderUpgradePaths();
  try {
    const [snapshot, exportAnswer] = await Promise.all([transport.get("/api/game/profile"), transport.get("/api/game/tool-export")]);
    if (seq !== upgradePathsState.seq) return;
    const snap = pathsPlainObject(snapshot) || {};
    const profile = pathsPlainObject(snap.profile) || {};
    const identity = pathsPlainObject(profile.identity) || {};
    const account = typeof identity.account_key === "string" && identity.account_key ? identity.account_key : "default";
    const answer = pathsPlainObject(exportAnswer) || {};
    const text = typeof answer.export === "string" ? answer.export : "";
    if (!text) {
      const exportError = refreshErr || (typeof profile.tool_export_error === "string" ? profile.tool_export_error : typeof snap.tool_export_error === "string" ? snap.tool_export_error : "");
      upgradePathsState.load = { status: "missing", account, profile: snap, refreshError: refreshErr, exportError, error: "" };
      renderUpgradePaths();
      return;
    }
    const engine = await loadUpgradePathsEngine();
    if (seq !== upgradePathsState.seq) return;
    const root = engine.lib.decodeInflatedSave(new TextEncoder().encode(text));
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch (_) {
      parsed = null;
    }
    let presets = null;
    try {
      presets = engine.setups.presets(root);
    } catch (_) {
      presets = null;
    }
    upgradePathsState.load = {
      status: "ready", refreshing: false, error: "", refreshError: refreshErr, exportError: "",
      account, profile: snap, meta: pathsPlainObject(answer.meta) || {}, engine, root,
      prefs: readPathsPrefs(account), wallet: pathsWallet(parsed), labs: pathsLabSlots(engine.lib, root), presets,
    };
    computeUpgradePaths();
  } catch (error) {
    if (seq !== upgradePathsState.seq) return;
    upgradePathsState.load = Object.assign({}, upgradePathsState.load, { status: "error", refreshing: false, error: invokeErrorText(error) });
    renderUpgradePaths();
  }
}

async function refreshUpgradePathsSave() {
  const seq = ++upgradePathsState.seq;
  upgradePathsState.load = Object.assign({}, upgradePathsState.load, { status: "loading", refreshing: true, error: "" });
  renderUpgradePaths();
  let refreshError = "";
  try {
    let snap = pathsPlainObject(await pathsAnswer(await transport.post("/api/game/profile/refresh", {}))) || {};
    for (let i = 0; i < 60 && snap.refreshing; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      if (seq !== upgradePathsState.seq) return;
      snap = pathsPlainObject(await transport.get("/api/game/profile")) || {};
    }
    if (seq !== upgradePathsState.seq) return;
    invalidateGameProfile();
    refreshError = typeof snap.error === "string" ? snap.error : "";
  } catch (error) {
    if (seq !== upgradePathsState.seq) return;
    refreshError = invokeErrorText(error);
  }
  if (seq !== upgradePathsState.seq) return;
  await fetchUpgradePaths(refreshError);
}

// ---- planning ---------------------------------------------------------------------------------

function pathsSteps() {
  const s = upgradePathsState.load.prefs && upgradePathsState.load.prefs.steps;
  return Number.isInteger(s) && s >= 1 && s <= PATHS_MAX_STEPS ? s : PATHS_DEFAULT_STEPS;
}

function pathsVariantBuysModules(metric, variant) {
  return (PATHS_MODULE_VARIANTS[metric] || []).includes(variant);
}

function pathsCurrentVariant() {
  return upgradePathsState.metric === "econ" ? upgradePathsState.variant : upgradePathsState.defenseVariant[upgradePathsState.metric];
}

function pathsFlatLevels(levels) {
  const out = {};
  const l = pathsPlainObject(levels) || {};
  for (const band of Object.keys(l)) {
    const inner = pathsPlainObject(l[band]);
    if (inner) for (const key of Object.keys(inner)) out[`${band}.${key}`] = Number(inner[key]) || 0;
    else if (typeof l[band] === "number") out[band] = l[band];
  }
  return out;
}

// The options a planner is given: the inputs' own, module maxima by planner id, the stone
// masteries capped one above where they are, and the shard-pool test.
function pathsPlanOptions(inputs, modules, variant, levelsFlat) {
  const { lib } = upgradePathsState.load.engine;
  const options = Object.assign({}, inputs.options || {});
  const maxLevels = Object.assign({}, options.maxLevels || {});
  for (const m of modules) maxLevels[m.id] = m.max;
  if (variant === "stone") {
    for (const key of PATHS_STONE_MASTERIES) maxLevels[`stone:time.${key}`] = (levelsFlat[`time.${key}`] || 0) + 1;
  }
  options.maxLevels = maxLevels;
  const own = typeof options.available === "function" ? options.available : null;
  const byId = new Map(modules.map((m) => [m.id, m]));
  const shardCost = window.UpgradePathsInputs.moduleShardCost;
  // Both slots of a module type pay from one pool: a slot stops once its levels and the other
  // slot's levels so far in this plan would cost more shards than the save holds.
  options.available = (step) => {
    if (own && !own(step)) return false;
    const m = byId.get(step.id);
    if (!m || m.custom !== null || !m.sharedPool) return true;
    const other = modules.find((o) => o !== m && o.category === m.category);
    const otherLevel = other && typeof step.planned === "function" ? Number(step.planned(other.id)) : NaN;
    const theirs = other ? shardCost(lib, other.level, Number.isFinite(otherLevel) ? otherLevel : other.level, other.shardDiscount) : 0;
    return shardCost(lib, m.level, step.level, m.shardDiscount) + theirs <= m.shards;
  };
  return options;
}

function computeUpgradePaths() {
  const st = upgradePathsState.load;
  if (!st.engine || !st.root) return;
  const { lib, inputs, setups } = st.engine;
  const prefs = st.prefs || pathsDefaultPrefs();
  try {
    let worn = { root: st.root, setup: {}, warnings: [] };
    if (st.presets) worn = setups.apply(st.root, prefs.setup, st.presets);
    const overrides = prefs.overrides || {};
    const built = inputs.build(lib, worn.root, overrides);
    const hasOverrides = Object.keys(overrides).length > 0;
    const base = hasOverrides ? inputs.build(lib, worn.root, {}) : null;
    const game = worn.root === st.root ? built : inputs.build(lib, st.root, overrides);
    const saved = hasOverrides || worn.root !== st.root ? inputs.build(lib, st.root, {}) : built;
    const modules = inputs.moduleLimits(lib, worn.root, prefs.moduleMax || {});
    const steps = pathsSteps();
    const variant = pathsCurrentVariant();
    let plan;
    let defense = null;
    if (upgradePathsState.metric !== "econ") {
      defense = upgradePathsState.metric === "damage" ? inputs.buildDamage(lib, worn.root, {}, built) : inputs.buildDefense(lib, worn.root, {}, built);
      plan = pathsDefensePlan(defense, modules.filter((m) => m.metric === upgradePathsState.metric), variant, steps);
    } else if (variant === "discount") {
      const d = built.discount || {};
      const p = lib.planEffectiveEconomyDiscountPath(d.totals, d.levels, steps, {
        labModifiers: (built.options || {}).labModifiers, excludeKeys: d.excludeKeys, hideRetroactiveDiscountLabs: !prefs.discountRetro,
      });
      const reasons = (built.options || {}).excludeReasons || {};
      const byName = lib.DISCOUNT_LAB_NAME_BY_KEY || {};
      p.excluded = (p.excluded || []).map((row) => {
        const reason = reasons[`discount.${byName[row.sheetName]}`];
        return reason ? Object.assign({}, row, { reason }) : row;
      });
      p.issues = [];
      plan = Object.assign(p, { discount: true });
    } else {
      const levelsFlat = pathsFlatLevels(built.levels);
      const econModules = modules.filter((m) => m.metric === "econ");
      const run = (v) => lib.planEffectiveEconomyPath(built.config, built.levels, v, steps, pathsPlanOptions(built, econModules, v, levelsFlat));
      if (variant === "schedule") {
        plan = Object.assign(run("time"), { schedule: true });
        plan.stone = run("stone");
      } else plan = run(variant);
    }
    Object.assign(st, {
      status: "ready", error: "", built, base, game, saved, defense, plan, modules,
      setupKey: setups.key(worn.setup), marksKey: setups.marksKey(prefs.setup), setupWarnings: worn.warnings,
      gameLevels: pathsFlatLevels(game.levels), savedLevels: pathsFlatLevels(saved.levels),
      workshopPreset: st.presets ? st.presets.current.workshop : null, wornRoot: worn.root,
    });
    pathsTrackExport();
  } catch (error) {
    console.error("Upgrade Paths planning failed:", error);
    Object.assign(st, { status: "error", error: invokeErrorText(error), built: null, plan: null, defense: null });
  }
  renderUpgradePaths();
}

function pathsDefensePlan(defense, modules, variant, steps) {
  const { lib } = upgradePathsState.load.engine;
  const levelsFlat = pathsFlatLevels(defense.levels);
  const options = Object.assign(pathsPlanOptions(defense, modules, variant, levelsFlat), { excludeIds: (defense.options || {}).excludeIds, excludeKeys: (defense.options || {}).excludeKeys, excludeReasons: defense.excludeReasons });
  let p;
  let start;
  let final;
  if (upgradePathsState.metric === "damage") {
    p = lib.planEffectiveDamagePath(defense.config, defense.levels, variant, steps, options);
    [start, final] = [p.startingEffectiveDamage, p.finalEffectiveDamage];
  } else if (upgradePathsState.metric === "regen") {
    p = lib.planEffectiveRegenPath(defense.regen, defense.levels, variant, steps, Object.assign(options, { eHealth: defense.config }));
    [start, final] = [p.startingEffectiveRegen, p.finalEffectiveRegen];
  } else {
    p = lib.planEffectiveHealthPath(defense.config, defense.levels, variant, steps, options);
    [start, final] = [p.startingEffectiveHealth, p.finalEffectiveHealth];
  }
  return Object.assign(p, { defense: { start, final }, variant });
}

// ---- export tracking and marks -------------------------------------------------------------------

function pathsStepKey(step) {
  return `${step.id}@${step.level}`;
}

function pathsBandKey(id) {
  const plain = String(id).replace(/^stone:/, "");
  const dot = plain.indexOf(".");
  return dot < 0 ? { band: "", key: plain, flat: plain } : { band: plain.slice(0, dot), key: plain.slice(dot + 1), flat: plain };
}

function pathsMarkFamily(id) {
  const s = String(id);
  return s.startsWith("stone:") ? "stone" : s.startsWith("discount.") ? "discount" : "coin";
}

function pathsMarks(create) {
  const prefs = upgradePathsState.load.prefs;
  if (!prefs) return {};
  if (upgradePathsState.load.marksKey === "game" || !upgradePathsState.load.marksKey) return prefs.bought;
  if (!prefs.setupBought[upgradePathsState.load.marksKey] && create) prefs.setupBought[upgradePathsState.load.marksKey] = {};
  return prefs.setupBought[upgradePathsState.load.marksKey] || {};
}

function pathsDropEmptyMarks() {
  const prefs = upgradePathsState.load.prefs;
  if (!prefs) return;
  for (const k of Object.keys(prefs.setupBought)) {
    if (!pathsPlainObject(prefs.setupBought[k]) || !Object.keys(prefs.setupBought[k]).length) delete prefs.setupBought[k];
  }
}

function pathsDropCovered(marks, levels) {
  let changed = false;
  for (const mark of Object.keys(marks)) {
    const at = mark.lastIndexOf("@");
    if (at < 0) continue;
    const level = Number(mark.slice(at + 1));
    const { flat } = pathsBandKey(mark.slice(0, at));
    if (Number.isFinite(level) && levels[flat] !== undefined && levels[flat] >= level) {
      delete marks[mark];
      changed = true;
    }
  }
  return changed;
}

function pathsTrackExport() {
  const st = upgradePathsState.load;
  const prefs = st.prefs;
  if (!prefs) return;
  const at = Date.parse(st.meta && st.meta.exported_at);
  if (!Number.isFinite(at)) return;
  let changed = false;
  const levels = Object.assign({}, st.savedLevels || st.gameLevels || {});
  const workshop = Number.isInteger(st.workshopPreset) ? st.workshopPreset : null;
  const old = prefs.snapshot;
  if (!old || at > old.at) {
    if (old && old.levels) {
      const presetChanged = old.workshop === null || old.workshop === undefined || old.workshop !== workshop;
      const names = new Map(((st.engine.lib.EFFECTIVE_ECONOMY_UPGRADES) || []).map((u) => [u.id, u.sheetName]));
      const items = [];
      for (const key of Object.keys(levels)) {
        if (old.levels[key] === undefined || !(levels[key] > old.levels[key])) continue;
        const { band, key: k } = pathsBandKey(key);
        if (presetChanged && (band === "time" || band === "stone") && k.startsWith("enhancement")) continue;
        items.push({ key, name: names.get(key) || k, from: old.levels[key], to: levels[key] });
      }
      items.sort((a, b) => String(a.name).localeCompare(String(b.name)));
      prefs.lastDiff = { from: old.at, to: at, items };
    }
    prefs.snapshot = { at, levels, workshop };
    changed = true;
  }
  if (pathsDropCovered(prefs.bought, st.savedLevels || {})) changed = true;
  if (st.marksKey && st.marksKey !== "game" && !(st.setupWarnings || []).length && prefs.setupBought[st.marksKey]) {
    const own = pathsFlatLevels(st.engine.inputs.build(st.engine.lib, st.wornRoot, {}).levels);
    if (pathsDropCovered(prefs.setupBought[st.marksKey], own)) changed = true;
    pathsDropEmptyMarks();
  }
  if (changed) writePathsPrefs();
}

function pathsToggleBought(key) {
  const st = upgradePathsState.load;
  if (!st.prefs || !st.plan || (st.setupWarnings || []).length) return;
  const marks = pathsMarks(true);
  if (marks[key] !== undefined) delete marks[key];
  else marks[key] = Math.max(0, ...Object.values(marks).map(Number).filter(Number.isFinite)) + 1;
  // Marks of this plan's family whose steps left the plan were bought and refreshed.
  const shown = new Set((st.plan.steps || []).map(pathsStepKey));
  const families = new Set((st.plan.steps || []).map((s) => pathsMarkFamily(s.id)));
  for (const mark of Object.keys(marks)) {
    const id = mark.slice(0, mark.lastIndexOf("@"));
    if (families.has(pathsMarkFamily(id)) && !shown.has(mark)) delete marks[mark];
  }
  pathsDropEmptyMarks();
  writePathsPrefs();
  renderUpgradePaths();
}

function pathsUndoBought() {
  const marks = pathsMarks(false);
  let last = null;
  for (const k of Object.keys(marks)) if (last === null || Number(marks[k]) > Number(marks[last])) last = k;
  if (last !== null) delete marks[last];
  pathsDropEmptyMarks();
  writePathsPrefs();
  renderUpgradePaths();
}

function pathsClearBought() {
  const prefs = upgradePathsState.load.prefs;
  if (!prefs) return;
  if (upgradePathsState.load.marksKey === "game" || !upgradePathsState.load.marksKey) prefs.bought = {};
  else delete prefs.setupBought[upgradePathsState.load.marksKey];
  writePathsPrefs();
  renderUpgradePaths();
}

// ---- number texts ---------------------------------------------------------------------------------

function pathsNum(value, digits) {
  const v = Number(value);
  if (value === null || value === undefined || !Number.isFinite(v)) return "—";
  if (Math.abs(v) >= 1e6) return window.GameProfileData && window.GameProfileData.format ? window.GameProfileData.format.fmt(v) : v.toExponential(2);
  if (v !== 0 && Math.abs(v) < 0.001) return v.toExponential(2);
  return String(Number(v.toPrecision(digits || 4)));
}

function pathsDuration(days) {
  const d = Number(days);
  if (!Number.isFinite(d)) return "—";
  const s = d * 86400;
  if (s < 60) return "< 1 min";
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Number((s / 3600).toPrecision(3))} h`;
  return `${Number(d.toPrecision(3))} d`;
}

function pathsLongDuration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const p = (n, w) => `${n} ${w}${n === 1 ? "" : "s"}`;
  if (d > 0) return `${p(d, "day")} ${p(h, "hour")}`;
  if (h > 0) return `${p(h, "hour")} ${m} min`;
  return `${Math.max(1, m)} min`;
}

function pathsPlural(n, one, many) {
  return `${n} ${n === 1 ? one : many || one + "s"}`;
}

// ---- inputs labels ----------------------------------------------------------------------------------

function pathsInputLabel(path) {
  if (PATHS_INPUT_LABELS[path]) return PATHS_INPUT_LABELS[path];
  return String(path)
    .split(".")
    .slice(1)
    .filter((p) => p !== "config" && p !== "weapons")
    .map((p) => p.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/^./, (c) => c.toUpperCase()))
    .join(" · ");
}

function pathsGetPath(obj, path) {
  let cur = obj;
  for (const p of String(path).split(".")) {
    if (!cur || typeof cur !== "object" || !Object.prototype.hasOwnProperty.call(cur, p)) return undefined;
    cur = cur[p];
  }
  return cur;
}

// ---- rendering -------------------------------------------------------------------------------------

function renderUpgradePathsView() {
  return (
    '<div class="scroll-area paths-view"><div class="page-head paths-head"><div>' +
    '<h1 class="page-title">Upgrade Paths</h1>' +
    `<p class="page-subtitle">The upgrades that grow your coin income most for what they cost, from the ${escapeHtml(PATHS_METHOD_NAME)}.</p>` +
    '<p id="paths-status" class="paths-status" role="status" aria-live="polite"></p></div>' +
    `<button type="button" class="btn btn-subtle" id="paths-refresh" ${dataAttrs({ action: "refresh-upgrade-paths" })}>${icon("refresh")}Refresh save</button></div>` +
    '<div id="paths-body" class="paths-body"></div>' +
    '<section class="card paths-inputs" id="paths-inputs" hidden></section>' +
    '<footer class="paths-credits" id="paths-credits"></footer></div>'
  );
}

function pathsFreshness() {
  const meta = upgradePathsState.load.meta || {};
  const exported = gpDate(meta.exported_at);
  const acquired = gpDate(meta.acquired_at);
  const when = exported || acquired;
  if (!when) return "Planned from your last tool export";
  const s = Math.max(0, (Date.now() - when.getTime()) / 1000);
  const age = s < 60 ? "just now" : s < 3600 ? `${Math.floor(s / 60)} min ago` : s < 172800 ? `${Math.floor(s / 3600)} h ago` : `${Math.floor(s / 86400)} days ago`;
  return `Planned from the game’s tool export, ${exported ? "exported" : "read"} ${age} · ${formatDateTime(when.toISOString())}`;
}

function renderUpgradePathsStatus() {
  const el = document.getElementById("paths-status");
  if (!el) return;
  const st = upgradePathsState.load;
  let text = "";
  let cls = "paths-status";
  if (st.status === "loading") text = st.refreshing ? "Reading your game save…" : "Planning…";
  else if (st.status === "error") {
    text = `Couldn’t plan your upgrades. ${st.error}`;
    cls += " is-error";
  } else if (st.status === "ready") {
    text = (st.refreshError ? `Couldn’t refresh: ${st.refreshError} ` : "") + pathsFreshness();
    cls += st.refreshError ? " is-error" : " is-fresh";
  } else if (st.status === "missing" && st.refreshError) {
    text = `Couldn’t refresh: ${st.refreshError}`;
    cls += " is-error";
  }
  el.className = cls;
  el.textContent = text;
  const button = document.getElementById("paths-refresh");
  if (button) button.disabled = st.status === "loading";
}

function pathsFocusSignature() {
  const el = document.activeElement;
  if (!el || !el.getAttribute) return null;
  const action = el.getAttribute("data-action");
  if (!action || !el.closest || !el.closest("#paths-body, #paths-inputs")) return null;
  return { action, kind: el.getAttribute("data-kind"), k: el.getAttribute("data-k"), v: el.getAttribute("data-v"), key: el.getAttribute("data-key"), path: el.getAttribute("data-path") };
}

function pathsRestoreFocus(sig) {
  if (!sig) return;
  const quote = (v) => String(v).replace(/["\\]/g, "\\$&");
  const sel = (action, extra) => {
    let s = `[data-action="${quote(action)}"]`;
    for (const [k, v] of Object.entries(extra || {})) if (v !== null && v !== undefined) s += `[data-${k}="${quote(v)}"]`;
    return s;
  };
  let target = document.querySelector(sel(sig.action, { kind: sig.kind, k: sig.k, v: sig.v, key: sig.key, path: sig.path }));
  if (!target && sig.action === "paths-bought") target = document.querySelector(sel("paths-undo-bought"));
  if (!target && sig.action === "paths-module-reset") target = document.querySelector(sel("paths-module-max", { key: sig.key }));
  if (target && typeof target.focus === "function") target.focus();
}

function renderUpgradePaths() {
  const body = document.getElementById("paths-body");
  renderUpgradePathsStatus();
  renderUpgradePathsCredits();
  if (!body) return;
  const focus = pathsFocusSignature();
  const st = upgradePathsState.load;
  let html = "";
  if (st.status === "missing") {
    html =
      '<section class="card paths-missing"><div class="card-header"><h2 class="card-title">Turn on the game’s tool export</h2></div><div class="card-body">' +
      "<p>Upgrade Paths reads the External Tools Export that the game writes for community tools.</p>" +
      toolExportSteps() +
      (st.exportError ? `<p class="muted">Last attempt: ${escapeHtml(st.exportError)}</p>` : "") +
      "</div></section>";
  } else if (st.status === "error") {
    html = `<div class="gp-banner gp-banner-error" role="alert"><p><b>Couldn’t plan your upgrades.</b> ${escapeHtml(st.error)} Refresh the save to try again.</p></div>`;
  } else if (st.status === "ready" && st.plan) {
    html = renderPathsToolbar() + renderPathsPage();
  } else if (st.status === "loading" || st.status === "idle") {
    html = '<div class="gp-loading" role="status"><div class="gp-shimmer gp-shimmer-block"></div></div>';
  }
  body.innerHTML = html;
  renderUpgradePathsInputs();
  pathsRestoreFocus(focus);
}

function renderUpgradePathsCredits() {
  const el = document.getElementById("paths-credits");
  if (!el) return;
  const lib = window.MavrikonGameData || null;
  const credits = (lib && lib.CREDITS) || {};
  const text = typeof credits.text === "string" && credits.text ? credits.text : "The planning formulas come from the community’s effective-stat planning sheet; credit goes to its authors.";
  const supporter = typeof credits.supporterCode === "string" && credits.supporterCode ? ` Supporter code: <b>${escapeHtml(credits.supporterCode)}</b>.` : "";
  const commit = lib && typeof lib.SDK_COMMIT === "string" ? lib.SDK_COMMIT.slice(0, 7) : "";
  const link = (url, label) => (typeof url === "string" && /^https?:\/\//.test(url) ? `<a href="#" ${dataAttrs({ action: "open-url", url })}>${escapeHtml(label)}</a>` : "");
  const links = [
    link((lib && lib.SOURCE_URL) || GAME_DATA_LIBRARY.source, `${(lib && lib.NAME) || GAME_DATA_LIBRARY.name}${commit ? ` ${commit}` : ""}`),
    link((lib && lib.LICENSE_URL) || GAME_DATA_LIBRARY.license, "MIT license and notices"),
    link(credits.sheetUrl, "Planning sheet"),
  ].filter(Boolean);
  const html = `<p>${escapeHtml(text)}${supporter}</p><p class="paths-credit-links">${links.join(" · ")}</p>`;
  if (el.dataset.markup !== html) {
    el.innerHTML = html;
    el.dataset.markup = html;
  }
}

function pathsSeg(k, items, current, extraClass) {
  return (
    `<div class="paths-seg ${extraClass || ""}" role="group">` +
    items
      .map(([v, label, tip]) => `<button type="button" class="paths-seg-btn${v === current ? " is-active" : ""}" aria-pressed="${v === current}" ${tip ? `title="${escapeAttr(tip)}"` : ""} ${dataAttrs({ action: "paths-set", k, v })}>${escapeHtml(label)}</button>`)
      .join("") +
    "</div>"
  );
}

function pathsSetupChoice() {
  const st = upgradePathsState.load;
  const setups = st.engine.setups;
  const stored = st.prefs.setup || {};
  if (setups.isStoredInGame(stored)) return "game";
  const g = setups.matchGlobal(stored, st.presets);
  return g ? `g${g.index}` : "custom";
}

function renderPathsSetupBar() {
  const st = upgradePathsState.load;
  const info = st.presets;
  const warnings = (st.setupWarnings || []).map((w) => `<div class="gp-banner gp-banner-warning" role="status"><p>${escapeHtml(w)}</p></div>`).join("");
  if (!info) return warnings;
  const choices = PATHS_SETUP_KINDS.some(([kind]) => (info.kinds[kind] || []).filter((p) => !p.unread).length > 1);
  if (!choices && info.globals.length < 2) return warnings;
  const current = pathsSetupChoice();
  const inGameGlobal = info.globals.find((g) => g.inGame);
  const items = [["game", inGameGlobal ? `In game · ${inGameGlobal.name}` : "In game", "What is equipped in the game now"]];
  for (const g of info.globals) if (!g.inGame || current === `g${g.index}`) items.push([`g${g.index}`, g.name, `The game’s “${g.name}” global preset`]);
  if (choices) items.push(["custom", "Custom", "Pick one preset of each kind"]);
  const worn = st.engine.setups.normalize(st.prefs.setup, info);
  const summary = PATHS_SETUP_KINDS.map(([kind, label]) => {
    const n = worn[kind] === null || worn[kind] === undefined ? info.current[kind] : worn[kind];
    const p = (info.kinds[kind] || []).find((x) => x.index === n);
    const name = p ? (kind === "cards" ? `${p.name} · ${pathsPlural(p.count || 0, "card")}` : p.name) : `Preset ${n + 1}`;
    const unused = kind === "bots" && (upgradePathsState.metric === "ehp" || upgradePathsState.metric === "regen");
    return `<span class="paths-setup-part${worn[kind] !== null && worn[kind] !== undefined ? " is-changed" : ""}${unused ? " is-unused" : ""}"${unused ? ' title="Bots don’t change this path"' : ""}>${escapeHtml(`${label} ${name}`)}</span>`;
  }).join("");
  let fields = "";
  if (upgradePathsState.setupOpen) {
    fields =
      '<div class="paths-setup-fields">' +
      PATHS_SETUP_KINDS.map(([kind, label, tip]) => {
        const options = (info.kinds[kind] || []).filter((p) => !p.unread || p.index === info.current[kind]);
        const n = worn[kind] === null || worn[kind] === undefined ? info.current[kind] : worn[kind];
        const unused = kind === "bots" && (upgradePathsState.metric === "ehp" || upgradePathsState.metric === "regen");
        return (
          `<label class="paths-setup-field" title="${escapeAttr(tip)}"><span>${escapeHtml(label)}</span>` +
          `<select ${options.length < 2 ? "disabled " : ""}${dataAttrs({ action: "paths-setup", kind })}>` +
          options.map((p) => `<option value="${p.index}"${p.index === n ? " selected" : ""}>${escapeHtml(p.name + (p.index === info.current[kind] ? " (in game)" : ""))}</option>`).join("") +
          `</select>${unused ? '<small class="muted">Not used by this path</small>' : ""}</label>`
        );
      }).join("") +
      "</div>";
  }
  const off = !st.engine.setups.isInGame(worn)
    ? '<p class="paths-setup-note">Planned for presets you don’t have equipped. Highlighted parts come from them; labs, relics, perks, the vault and your coins are the account’s own. Marks you make here stay with this setup.</p>'
    : "";
  return (
    warnings +
    `<div class="paths-setup"><span class="paths-kicker">Plan for</span>${pathsSeg("setup", items, current)}` +
    `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "paths-setup-toggle" })}>${upgradePathsState.setupOpen ? "Hide presets" : "Customize"}</button>` +
    `<div class="paths-setup-summary">${summary}</div>${fields}${off}</div>`
  );
}

function pathsModuleRows() {
  const st = upgradePathsState.load;
  const variant = pathsCurrentVariant();
  if (upgradePathsState.metric === "econ" && variant === "discount") return [];
  const names = new Set();
  const plans = [st.plan, st.plan && st.plan.stone].filter(Boolean);
  for (const p of plans) {
    for (const s of p.steps || []) names.add(s.sheetName);
    for (const e of p.excluded || []) if (/cap|cooldown/.test(String(e.reason))) names.add(e.sheetName);
  }
  const buys = pathsVariantBuysModules(upgradePathsState.metric, variant);
  return (st.modules || []).filter((m) => m.metric === upgradePathsState.metric && ((buys && m.level >= PATHS_MODULE_MIN_LEVEL) || names.has(`${m.role === "primary" ? "Primary" : "Assist"} Module - ${m.category}`)));
}

function renderPathsModuleBar() {
  const rows = pathsModuleRows();
  if (!rows.length) return "";
  return (
    '<section class="paths-modules"><h3>Module levels</h3><p class="muted">The path levels each module up to its max. It starts at the level your shards reach; lower it if coins run short.</p>' +
    rows
      .map((m) => {
        const role = m.role === "primary" ? "Primary" : "Assist";
        const off = m.shardDiscount > 0 ? ` with ${m.shardDiscount}% off` : "";
        const other = (upgradePathsState.load.modules || []).find((o) => o !== m && o.category === m.category);
        const shared = m.sharedPool && other ? ` · shared with the ${other.role} ${m.category}` : "";
        let why;
        if (!m.rarityKnown) why = `The export doesn’t say this module’s rarity, so its level cap is unknown; it stays at L${m.level}`;
        else if (m.level >= m.rarityCap) why = `${m.rarity} caps at L${m.rarityCap}`;
        else if (m.custom !== null) why = `Your shards reach L${m.shardMax} · ${m.rarity} caps at L${m.rarityCap}`;
        else if (m.limitedBy === "rarity") why = `${m.rarity} caps at L${m.rarityCap}; it takes ${pathsNum(m.shardsToMax)} of your ${pathsNum(m.shards)} shards${off}`;
        else if (m.shardMax <= m.level) why = `${pathsNum(m.shards)} ${m.category} shards don’t buy L${m.level + 1}${off}`;
        else why = `${pathsNum(m.shards)} ${m.category} shards reach L${m.shardMax}${off}`;
        return (
          `<div class="paths-module-row"><div><b>${escapeHtml(`${role} ${m.category}`)}</b><div class="muted">${escapeHtml(`${m.rarity || "Unknown rarity"} · now L${m.level}`)}</div></div>` +
          `<label>Max <input type="number" step="1" min="${m.level}" max="${m.rarityCap}" value="${m.max}" ${m.level >= m.rarityCap ? "disabled " : ""}${dataAttrs({ action: "paths-module-max", key: m.key })}></label>` +
          `<p class="paths-module-why">${escapeHtml(why + shared)}</p>` +
          (m.custom !== null ? `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "paths-module-reset", key: m.key })}>${escapeHtml(`Use shards · L${m.shardMax}`)}</button>` : "") +
          "</div>"
        );
      })
      .join("") +
    "</section>"
  );
}

function renderPathsBoughtBanner() {
  const st = upgradePathsState.load;
  const diff = st.prefs && st.prefs.lastDiff;
  const at = Date.parse(st.meta && st.meta.exported_at);
  if (!diff || diff.to !== at) return "";
  const gap = pathsLongDuration((diff.to - diff.from) / 1000);
  if (!diff.items.length) return `<div class="gp-banner gp-banner-neutral" role="status"><p>${escapeHtml(`Nothing on these paths changed since the export ${gap} earlier.`)}</p></div>`;
  const shown = diff.items.slice(0, 12).map((i) => `${i.name} ${i.from} → ${i.to}`).join(" · ");
  const more = diff.items.length > 12 ? ` · and ${diff.items.length - 12} more` : "";
  return `<div class="gp-banner gp-banner-neutral" role="status"><p>${escapeHtml(`Bought since the last export (${gap} earlier): ${shown}${more}. The path is re-planned from these levels.`)}</p></div>`;
}

function renderPathsToolbar() {
  const metricItems = PATHS_METRICS.map(([v, label]) => [v, label, ""]);
  const variant = pathsCurrentVariant();
  return (
    '<div class="paths-toolbar">' +
    renderPathsSetupBar() +
    `<div class="paths-tabs">${pathsSeg("metric", metricItems, upgradePathsState.metric, "paths-metrics")}` +
    `<span class="paths-kicker">Spend</span>${pathsSeg(upgradePathsState.metric === "econ" ? "variant" : "dvariant", PATHS_VARIANTS[upgradePathsState.metric], variant)}</div>` +
    renderPathsModuleBar() +
    (upgradePathsState.metric === "econ" ? renderPathsBoughtBanner() : "") +
    "</div>"
  );
}

function pathsSetupTag() {
  const st = upgradePathsState.load;
  if (st.setupKey === "game" || !st.setupKey) return "";
  const g = st.engine.setups.matchGlobal(st.prefs.setup, st.presets);
  return `<span class="pill paths-setup-tag" title="Planned for presets that are not equipped in game">${escapeHtml(g ? g.name : "Custom setup")}</span>`;
}

function pathsStepCategory(step, stonePath) {
  const { band, key } = pathsBandKey(step.id);
  const id = String(step.id);
  if (upgradePathsState.metric === "econ") {
    if (key.startsWith("enhancement")) return "Workshop";
    if (key.endsWith("ModuleGenerator")) return "Modules";
    if (PATHS_STONE_MASTERIES.includes(key)) return stonePath ? "Card mastery" : "Labs";
    if (band === "stone" || id.startsWith("stone:stone.")) return key.startsWith("assist") ? "Modules" : "Ultimate Weapons";
    return "Labs";
  }
  if (band) {
    if (band === "keys") return "Vault";
    if (key.startsWith("enhancement")) return "Workshop";
    if (key.includes("Module") || key.startsWith("assist")) return "Modules";
    if (band === "stone") return "Ultimate weapons";
    return "Labs";
  }
  if (key.startsWith("enhancement")) return "Workshop";
  if (/^(primary|assist)Module(Armor|Generator)$/.test(key) || /^assist(Substat|Bonus)(Armor|Generator)/.test(key)) return "Modules";
  return "Labs";
}

// Plan rows: level before, value after, relative gain, category, mark and affordability.
function pathsRows(plan, variant, levelsFlat, budget) {
  const marks = pathsMarks(false);
  const seen = {};
  let value = Number(plan.startingEffectiveEconomy !== undefined ? plan.startingEffectiveEconomy : plan.defense ? plan.defense.start : 0);
  const cph = Number((upgradePathsState.load.built.options || {}).coinsPerHour);
  return (plan.steps || []).map((s) => {
    const { flat, key } = pathsBandKey(s.id);
    const before = seen[s.id] !== undefined ? seen[s.id] : levelsFlat[flat];
    seen[s.id] = s.level;
    const after = Number.isFinite(Number(s.value)) ? Number(s.value) : value + Number(s.gain || 0);
    const rel = value > 0 ? (Number(s.gain) / value) * 100 : null;
    const row = {
      step: s, before, after, rel, spend: Number(s.cost), cumulative: Number(s.cumulativeCost),
      hours: variant === "coin" ? (cph > 0 ? Number(s.cost) / cph : null) : variant === "time" ? Number(s.cost) * 24 : null,
      unlock: variant === "stone" && String(s.id).startsWith("stone:") && PATHS_STONE_MASTERIES.includes(key),
      category: pathsStepCategory(s, variant === "stone"), key: pathsStepKey(s), bought: marks[pathsStepKey(s)] !== undefined,
      affordable: budget !== null && budget !== undefined && Number(s.cumulativeCost) <= budget,
    };
    value = after;
    return row;
  });
}

function pathsBudget(variant) {
  const w = upgradePathsState.load.wallet || {};
  if (variant === "time" || variant === "lab-time" || variant === "schedule") return PATHS_TIME_WINDOW_DAYS;
  if (variant === "stone") return w.stones;
  if (variant === "keys") return w.keys;
  if (variant === "coin" || variant === "lab-coins") return w.coins;
  return null;
}

function pathsAmount(value, variant) {
  if (variant === "stone") return `${pathsNum(value)} stones`;
  if (variant === "keys") return `${pathsNum(value)} keys`;
  if (variant === "time" || variant === "lab-time" || variant === "farm-time" || variant === "discount" || variant === "schedule") return pathsDuration(value);
  return pathsNum(value);
}

function pathsStepsControl() {
  const steps = pathsSteps();
  return (
    `<div class="paths-steps"><label>Steps to plan <input type="number" min="1" max="${PATHS_MAX_STEPS}" step="1" value="${steps}" ${dataAttrs({ action: "paths-steps" })}></label>` +
    pathsSeg("steps", PATHS_STEP_PRESETS.map((n) => [String(n), n === PATHS_MAX_STEPS ? `All ${n}` : String(n), ""]), String(steps)) +
    "</div>"
  );
}

function pathsCategoryChips(rows) {
  const counts = new Map();
  for (const r of rows) counts.set(r.category, (counts.get(r.category) || 0) + 1);
  if (counts.size < 2) return "";
  const items = [["all", `All ${rows.length}`, ""]].concat([...counts].map(([c, n]) => [c, `${c} ${n}`, ""]));
  return pathsSeg("cat", items, upgradePathsState.category, "paths-cats");
}

function pathsMarksBar() {
  const n = Object.keys(pathsMarks(false)).length;
  if (!n) return "";
  return (
    `<div class="paths-marks"><p>${escapeHtml(`${pathsPlural(n, "step")} marked bought.`)} They stay on the path, dimmed, until Refresh save reads the new levels from the game and re-plans.</p>` +
    `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "paths-undo-bought" })}>Undo last mark</button>` +
    `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "paths-clear-bought" })}>Clear marks</button></div>`
  );
}

function pathsMarkButton(row) {
  if ((upgradePathsState.load.setupWarnings || []).length) return "";
  const what = `${row.step.name} ${row.unlock ? "unlock" : row.step.level}`;
  return `<button type="button" class="btn btn-subtle btn-sm paths-mark${row.bought ? " is-bought" : ""}" aria-label="${escapeAttr(row.bought ? `Unmark ${what}` : `Mark ${what} bought`)}" ${dataAttrs({ action: "paths-bought", key: row.key })}>${row.bought ? "✓ Bought" : "Mark bought"}</button>`;
}

function pathsLevelText(row) {
  if (row.unlock) return "Unlock";
  if (row.before === undefined || row.before === null) return `→ ${row.step.level}`;
  return `${row.before} → ${row.step.level}`;
}

function pathsVisible(rows) {
  const filtered = upgradePathsState.category === "all" ? rows : rows.filter((r) => r.category === upgradePathsState.category);
  return { filtered, shown: upgradePathsState.showAll ? filtered : filtered.slice(0, PATHS_STEPS_SHOWN) };
}

function pathsShowMore(filtered, shown, timePath) {
  if (filtered.length <= PATHS_STEPS_SHOWN) return "";
  return (
    `<p class="paths-more">${escapeHtml(`${shown.length} of ${filtered.length} steps shown · gold numbers are ${timePath ? "within a week" : "affordable now"}`)} ` +
    `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "paths-set", k: "all", v: upgradePathsState.showAll ? "0" : "1" })}>${escapeHtml(upgradePathsState.showAll ? `Show the first ${PATHS_STEPS_SHOWN}` : `Show all ${filtered.length} steps`)}</button></p>`
  );
}

// The hero's total: a plan without steps says why rather than pricing nothing.
function pathsTotalCell(steps, amount, note, emptyText) {
  if (!steps) return `<div class="paths-cell"><span class="paths-kicker">Total cost</span><span>${escapeHtml(emptyText)}</span></div>`;
  return `<div class="paths-cell"><span class="paths-kicker">Total cost</span><b>${escapeHtml(amount)}</b><span>${escapeHtml(note)}</span></div>`;
}

function pathsEmptyText(plan, words) {
  const unlockish = (plan.excluded || []).some((e) => new RegExp(words).test(String(e.reason)));
  return unlockish ? "Nothing on this path is open to this account yet. Not on this path says what unlocks each one." : "Nothing left to buy on this path.";
}

function pathsExcludedReason(row, defense) {
  const reason = String(row.reason || "");
  const m = /^already at its cap of (\d+)/.exec(reason);
  const mod = (upgradePathsState.load.modules || []).find((x) => `${x.role === "primary" ? "Primary" : "Assist"} Module - ${x.category}` === row.sheetName);
  if (mod && (m || reason === "longest cooldown is under 110 seconds")) {
    if (!mod.rarityKnown) return "rarity not in the export";
    if (mod.level >= mod.rarityCap) return "already at max level";
    if (mod.custom !== null) return `at the max you set, L${mod.max}`;
    return `your shards reach no further than L${mod.max}`;
  }
  if (reason === "longest cooldown is under 110 seconds") return row.sheetName === "UW CD" ? reason : "already at max level";
  if (defense && upgradePathsState.load.defense && upgradePathsState.load.defense.reasonsByName && upgradePathsState.load.defense.reasonsByName[row.sheetName]) return upgradePathsState.load.defense.reasonsByName[row.sheetName];
  return reason;
}

function pathsLowerPanels(plan, notes, defense) {
  const excluded = (plan.excluded || []).filter((e) => !(defense && String(e.reason).startsWith("not bought with ")));
  const ex = excluded.length
    ? `<ul>${excluded.map((e) => {
        const reason = pathsExcludedReason(e, defense);
        return `<li><b>${escapeHtml(e.sheetName)}</b> ${reason === "already at max level" ? "✓ Maxed" : escapeHtml(reason)}</li>`;
      }).join("")}</ul>`
    : '<p class="muted">Every upgrade the sheet tracks is on this path.</p>';
  const issues = (plan.issues || []).map((i) => ({ tone: "warning", text: typeof i === "string" ? i : String((i && i.message) || "") }));
  const all = notes.concat(issues);
  const nb = all.length ? all.map((n) => `<div class="gp-banner gp-banner-${n.tone || "neutral"}" role="status"><p>${escapeHtml(n.text)}</p></div>`).join("") : '<p class="muted">Nothing to flag.</p>';
  return (
    '<div class="paths-lower">' +
    `<section class="card"><div class="card-header"><h3 class="card-title">${escapeHtml(`Not on this path · ${excluded.length}`)}</h3></div><div class="card-body">${ex}</div></section>` +
    `<section class="card"><div class="card-header"><h3 class="card-title">${escapeHtml(`Notes on this plan · ${all.length}`)}</h3></div><div class="card-body">${nb}</div></section>` +
    "</div>"
  );
}

function pathsCommonNotes(rows, vaultNote) {
  const st = upgradePathsState.load;
  const notes = [];
  const labs = st.labs;
  if (labs && labs.slots > 0 && rows.some((r) => r.category === "Labs") && labs.busy >= labs.slots) {
    let t = `All ${labs.slots} labs are busy. Lab steps can start when a slot frees up`;
    if (labs.nextFree !== null) {
      const exported = Date.parse(st.meta && st.meta.exported_at);
      const since = Number.isFinite(exported) ? (Date.now() - exported) / 1000 : 0;
      const left = labs.nextFree - since;
      t += left > 0 ? `, the first in about ${pathsLongDuration(left)}` : "; one may have finished since the export";
    }
    t += ".";
    if (rows.some((r) => r.category !== "Labs")) t += " Other steps can be bought now.";
    notes.push({ tone: "neutral", text: t });
  }
  const overrides = Object.keys((st.prefs && st.prefs.overrides) || {});
  if (overrides.length) {
    const labels = overrides.slice(0, 3).map(pathsInputLabel).join(", ") + (overrides.length > 3 ? ", …" : "");
    notes.push({ tone: "neutral", text: `${overrides.length === 1 ? "One input is yours" : `${overrides.length} inputs are yours`} (${labels})${overrides.length === 1 ? " replaces" : " replace"} the save or sheet value. Reset under Inputs if that was a test.` });
  }
  if (vaultNote) {
    const vault = ((st.built && st.built.vault) || []).filter((v) => !(st.prefs.overrides || {})[v.path] && (st.prefs.overrides || {})[v.path] !== 0);
    if (vault.length) {
      const names = vault.map((v) => `${v.name} L${v.level}`).join(", ");
      notes.push({ tone: "warning", text: `${vault.length === 1 ? "Your vault node isn’t counted yet" : "Your vault nodes aren’t counted yet"}: ${names}. The library has no checked value per level for game 29, so the plan uses 0. Enter the bonus the game shows under Inputs (as a fraction, 5% = 0.05).` });
    }
  }
  return notes;
}

function pathsChart(rows, variant, affordableWord) {
  if (rows.length < 2) return "";
  const W = 960;
  const H = 260;
  const [L, R, T, B] = [52, 12, 12, 30];
  const total = rows[rows.length - 1].cumulative || 1;
  const start = rows[0].after - Number(rows[0].step.gain || 0);
  const top = Math.max(start, ...rows.map((r) => r.after));
  const span = top - start || 1;
  const x = (c) => L + ((W - L - R) * c) / total;
  const y = (v) => H - B - ((H - T - B) * (v - start)) / span;
  let d = `M${x(0).toFixed(1)},${y(start).toFixed(1)}`;
  let prev = start;
  for (const r of rows) {
    d += ` H${x(r.cumulative).toFixed(1)} V${y(r.after).toFixed(1)}`;
    prev = r.after;
  }
  const area = `${d} V${(H - B).toFixed(1)} H${x(0).toFixed(1)} Z`;
  const radius = rows.length > 60 ? 2 : rows.length > 30 ? 3 : 4;
  const dots = rows.map((r) => `<circle cx="${x(r.cumulative).toFixed(1)}" cy="${y(r.after).toFixed(1)}" r="${radius}" class="${r.affordable ? "paths-dot is-gold" : "paths-dot"}"><title>${escapeHtml(`#${r.step.step} ${r.step.name} ${r.step.level} · eEcon ${pathsNum(r.after)}`)}</title></circle>`).join("");
  const covered = rows.filter((r) => r.affordable);
  const shade = covered.length ? `<rect class="paths-shade" x="${L}" y="${T}" width="${(x(covered[covered.length - 1].cumulative) - L).toFixed(1)}" height="${H - T - B}"/><line class="paths-shade-edge" x1="${x(covered[covered.length - 1].cumulative).toFixed(1)}" x2="${x(covered[covered.length - 1].cumulative).toFixed(1)}" y1="${T}" y2="${H - B}"/>` : "";
  // The last tick ends at the plot's edge, so the right margin never cuts its text.
  const xt = [0, 0.25, 0.5, 0.75, 1].map((f, i) => `<text x="${x(total * f).toFixed(1)}" y="${H - 8}" text-anchor="${i === 4 ? "end" : "middle"}">${escapeHtml(i === 0 ? "0" : pathsAmount(total * f, variant))}</text>`).join("");
  const yt = [start, start + span / 2, top].map((v) => `<line class="paths-grid" x1="${L}" x2="${W - R}" y1="${y(v).toFixed(1)}" y2="${y(v).toFixed(1)}"/><text x="${L - 6}" y="${(y(v) + 4).toFixed(1)}" text-anchor="end">${escapeHtml(pathsNum(v, 3))}</text>`).join("");
  const unit = variant === "stone" ? "stones" : variant === "time" ? "days of research and farming" : "coins";
  return (
    '<section class="card paths-chart"><div class="card-header"><h3 class="card-title">eEcon against what you spend</h3></div><div class="card-body">' +
    `<p class="muted">Each dot is one step.${covered.length ? (variant === "time" ? " The shaded part is the next 7 days." : ` The shaded part is what your ${variant === "stone" ? "stones" : "coins"} already cover.`) : ""}</p>` +
    `<svg viewBox="0 0 ${W} ${H}" class="paths-svg" role="img" aria-label="eEcon after each step">${shade}${yt}<path class="paths-area" d="${area}"/><path class="paths-line" d="${d}"/>${dots}${xt}</svg>` +
    `<p class="paths-legend"><span class="paths-key"></span>eEcon after each step <span class="paths-key is-gold"></span>${escapeHtml(affordableWord)} · Cumulative cost in ${escapeHtml(unit)}</p>` +
    "</div></section>"
  );
}

function renderPathsPage() {
  const plan = upgradePathsState.load.plan;
  if (plan.schedule) return renderPathsSchedulePage(plan);
  if (plan.discount) return renderPathsDiscountPage(plan);
  if (plan.defense) return renderPathsDefensePage(plan);
  return renderPathsEconPage(plan);
}

function renderPathsEconPage(plan) {
  const st = upgradePathsState.load;
  const variant = upgradePathsState.variant;
  const budget = pathsBudget(variant);
  const rows = pathsRows(plan, variant, st.gameLevels || {}, budget);
  const n = rows.length;
  const start = Number(plan.startingEffectiveEconomy);
  const final = Number(plan.finalEffectiveEconomy);
  const last = n ? rows[n - 1].cumulative : 0;
  const cph = Number((st.built.options || {}).coinsPerHour);
  let totalNote;
  if (variant === "stone") totalNote = `stones for the next ${n} steps`;
  else if (variant === "time") totalNote = `of research and farming for the next ${n} steps`;
  else totalNote = cph > 0 ? `≈ ${pathsDuration(last / cph / 24)} of farming at ${pathsNum(cph)}/h` : "coins for the whole plan";
  const affordable = rows.filter((r) => r.affordable);
  const affordCost = affordable.length ? affordable[affordable.length - 1].cumulative : 0;
  let reach;
  if (variant === "time") reach = `<div class="paths-cell"><span class="paths-kicker">This week</span><b>${escapeHtml(pathsPlural(affordable.length, "step"))}</b><span>${escapeHtml(`fit in the next 7 days, ${pathsAmount(affordCost, variant)} in all`)}</span>`;
  else if (budget === null || budget === undefined) reach = '<div class="paths-cell"><span class="paths-kicker">Buy now</span><span>The export has no wallet balance.</span>';
  else reach = `<div class="paths-cell"><span class="paths-kicker">Buy now</span><b>${escapeHtml(pathsPlural(affordable.length, "step"))}</b><span>${escapeHtml(`cost ${pathsAmount(affordCost, variant)} of the ${pathsNum(budget)} ${variant === "stone" ? "stones" : "coins"} you have`)}</span>`;
  reach += `<span class="paths-bar"><span style="width:${last > 0 ? Math.min(100, (affordCost / last) * 100).toFixed(1) : 0}%"></span></span></div>`;
  const marked = rows.filter((r) => r.bought).length;
  const hero =
    '<div class="paths-hero">' +
    `<div class="paths-cell paths-main"><span class="paths-kicker">eEcon ${pathsSetupTag()}</span><b class="paths-big">${escapeHtml(`${pathsNum(start)} → ${pathsNum(final)}`)}</b>${start > 0 ? `<span class="pill">${escapeHtml(`×${pathsNum(final / start, 3)}`)}</span>` : ""}<span>${escapeHtml(`eEcon now → after ${pathsPlural(n, "step")} · coin income multiplier`)}</span></div>` +
    pathsTotalCell(n, pathsAmount(last, variant), totalNote, pathsEmptyText(plan, "unlock")) +
    reach +
    `<div class="paths-cell"><span class="paths-kicker">Marked bought</span><b>${escapeHtml(`${marked} / ${n}`)}</b><span>Until Refresh save reads the new levels</span></div></div>`;
  const chart = pathsChart(rows, variant, variant === "time" ? "This week" : "Affordable now");
  const { filtered, shown } = pathsVisible(rows);
  const third = variant === "stone" ? "Gain per 1K stones" : variant === "coin" ? "Time to earn" : "Gain per day";
  const thirdValue = (r) => {
    if (variant === "stone") return r.spend > 0 ? `+${pathsNum((Number(r.step.gain) / r.spend) * 1000)}` : "—";
    if (variant === "coin") return r.hours === null ? "—" : pathsDuration(r.hours / 24);
    return r.spend > 0 ? `+${pathsNum(Number(r.step.gain) / r.spend)}/d` : "—";
  };
  const body = shown
    .map(
      (r) =>
        `<tr class="${r.affordable ? "is-gold" : ""}${r.bought ? " is-bought" : ""}"><td>${r.step.step}</td><td><b>${escapeHtml(r.step.name)}</b><small class="muted">${escapeHtml(r.category)}</small></td>` +
        `<td>${escapeHtml(pathsLevelText(r))}</td><td>${escapeHtml(pathsAmount(r.spend, variant))}</td><td>${escapeHtml(thirdValue(r))}</td>` +
        `<td>+${escapeHtml(pathsNum(r.step.gain))}</td><td>${escapeHtml(pathsAmount(r.cumulative, variant))}</td><td>${pathsMarkButton(r)}</td></tr>`,
    )
    .join("");
  const table = n
    ? `<table class="paths-table"><thead><tr><th>#</th><th>Upgrade</th><th>Level</th><th>Cost</th><th>${third}</th><th>eEcon gain</th><th>Cumulative</th><th></th></tr></thead><tbody>${body}</tbody></table>${pathsShowMore(filtered, shown, variant === "time")}`
    : `<p class="muted">${escapeHtml(pathsEmptyText(plan, "unlock"))}</p>`;
  return (
    hero +
    chart +
    `<section class="card paths-plan"><div class="card-header"><h3 class="card-title">${escapeHtml(`The plan · ${pathsPlural(n, "step")}`)}</h3>${pathsStepsControl()}</div><div class="card-body">` +
    pathsCategoryChips(rows) +
    pathsMarksBar() +
    table +
    "</div></section>" +
    pathsLowerPanels(plan, pathsCommonNotes(rows, true), false)
  );
}

// The time path laid over the lab slots and coins, in days from now.
function pathsScheduleRows(plan) {
  const st = upgradePathsState.load;
  const { lib } = st.engine;
  const cpd = Number((st.built.options || {}).coinsPerHour) * PATHS_FARM_HOURS_PER_DAY || 0;
  const hand = (st.wallet && st.wallet.coins) || 0;
  const exported = Date.parse(st.meta && st.meta.exported_at);
  const elapsed = Number.isFinite(exported) ? Math.max(0, (Date.now() - exported) / 86400000) : 0;
  const labs = st.labs;
  const slots = labs && labs.slots > 0 ? labs.running.map((r) => (r ? Math.max(0, r.remaining / 86400 - elapsed) : 0)) : [0];
  const labEnds = {};
  const rows = pathsRows(plan, "time", st.gameLevels || {}, PATHS_TIME_WINDOW_DAYS);
  let total = 0;
  const mods = (st.built.options || {}).labModifiers || {};
  for (const r of rows) {
    const { key } = pathsBandKey(r.step.id);
    const lab = (lib.EFFECTIVE_ECONOMY_UPGRADES || []).find((u) => u.id === r.step.id);
    const slug = lab ? lab.sheetName.toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_|_$/g, "") : key;
    const days = r.category === "Labs" ? Number(lib.labDurationDaysToReachLevel(slug, r.step.level - 1, r.step.level, 1 + (Number(mods.labSpeedLabLevel) || 0) * 0.02)) || 0 : 0;
    const runningSlot = labs ? labs.running.findIndex((x) => x && x.slug === slug && x.level === r.step.level) : -1;
    if (r.category === "Labs" && runningSlot >= 0) {
      Object.assign(r, { inProgress: true, slot: runningSlot, start: -1, done: slots[runningSlot], coins: null });
      labEnds[slug] = slots[runningSlot];
      continue;
    }
    const coins = Math.max(0, r.spend - days) * cpd;
    total += coins;
    let start = cpd > 0 ? Math.max(0, (total - hand) / cpd) : total > hand ? Infinity : 0;
    if (labEnds[slug] !== undefined) start = Math.max(start, labEnds[slug]);
    let slot = null;
    if (r.category === "Labs") {
      slot = 0;
      for (let i = 1; i < slots.length; i += 1) if (slots[i] < slots[slot]) slot = i;
      start = Math.max(start, slots[slot]);
      slots[slot] = start + days;
      labEnds[slug] = start + days;
    }
    Object.assign(r, { inProgress: false, slot, start, done: r.category === "Labs" ? start + days : null, coins });
  }
  return rows;
}

function renderPathsSchedulePage(plan) {
  const st = upgradePathsState.load;
  const rows = pathsScheduleRows(plan);
  const minute = 1 / 1440;
  const now = rows.filter((r) => !r.inProgress && r.start <= minute);
  const week = rows.filter((r) => r.inProgress || r.start <= PATHS_TIME_WINDOW_DAYS);
  const labs = st.labs;
  const onPath = rows.filter((r) => r.inProgress).length;
  const stones = st.wallet && st.wallet.stones;
  const stoneRows = plan.stone ? pathsRows(plan.stone, "stone", st.gameLevels || {}, stones) : [];
  const covered = stones === null || stones === undefined ? [] : stoneRows.filter((r) => r.cumulative <= stones);
  const hero =
    '<div class="paths-hero">' +
    `<div class="paths-cell paths-main"><span class="paths-kicker">Start now ${pathsSetupTag()}</span><b class="paths-big">${escapeHtml(pathsPlural(now.length, "step"))}</b><span>${escapeHtml(now.length ? now.slice(0, 3).map((r) => `${r.step.name} ${r.step.level}`).join(", ") : "Nothing fits your coins and free labs yet")}</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">Lab slots</span><b>${escapeHtml(labs ? `${labs.busy} / ${labs.slots} busy` : "—")}</b><span>${escapeHtml(onPath ? `${onPath} already on this path` : "none researching this path")}</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">This week</span><b>${escapeHtml(pathsPlural(week.length, "step"))}</b><span>start in the next 7 days</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">Stones now</span><b>${escapeHtml(pathsPlural(covered.length, "step"))}</b><span>${escapeHtml(stones === null || stones === undefined ? "no stone balance in the export" : `with your ${pathsNum(stones)} stones`)}</span></div></div>`;
  const { filtered, shown } = pathsVisible(rows);
  const when = (r) => (r.inProgress ? "started" : r.start <= minute ? "now" : Number.isFinite(r.start) ? `in ${pathsDuration(r.start)}` : "—");
  const where = (r) => (r.slot !== null && r.slot !== undefined ? `Lab ${r.slot + 1}${r.inProgress ? " · researching" : ""}` : r.category);
  const body = shown
    .map(
      (r) =>
        `<tr class="${!r.inProgress && r.start <= PATHS_TIME_WINDOW_DAYS ? "is-gold" : ""}${r.bought ? " is-bought" : ""}"><td>${r.step.step}</td><td><b>${escapeHtml(r.step.name)}</b></td><td>${escapeHtml(pathsLevelText(r))}</td>` +
        `<td>${escapeHtml(where(r))}</td><td>${escapeHtml(when(r))}</td><td>${r.done === null || r.done === undefined ? "" : escapeHtml(pathsDuration(r.done))}</td><td>${r.inProgress ? "—" : escapeHtml(pathsNum(r.coins))}</td><td>${r.inProgress ? "" : pathsMarkButton(r)}</td></tr>`,
    )
    .join("");
  const table = rows.length
    ? `<table class="paths-table"><thead><tr><th>#</th><th>Upgrade</th><th>Level</th><th>Where</th><th>Starts</th><th>Done</th><th>Coins</th><th></th></tr></thead><tbody>${body}</tbody></table>${pathsShowMore(filtered, shown, true)}`
    : '<p class="muted">Nothing left on the time path.</p>';
  const stonePanel =
    `<section class="card"><div class="card-header"><h3 class="card-title">${escapeHtml(`With stones now · ${covered.length}`)}</h3></div><div class="card-body"><p class="muted">The stone path’s next steps that your stones cover. Stones don’t compete with coins or lab time.</p>` +
    (covered.length
      ? `<ul>${covered.map((r) => `<li>${escapeHtml(r.unlock ? `${r.step.name} unlock` : `${r.step.name} → ${r.step.level}`)} · ${escapeHtml(`${pathsNum(r.spend)} stones`)} ${pathsMarkButton(r)}</li>`).join("")}</ul>`
      : "<p>Your stones don’t cover the stone path’s next step yet.</p>") +
    "</div></section>";
  const cph = Number((st.built.options || {}).coinsPerHour);
  const how = { tone: "neutral", text: `How the schedule counts. Steps keep the time path’s order. Coins are your ${pathsNum((st.wallet && st.wallet.coins) || 0)} at export plus ${pathsNum(cph)} an hour of farming, 23 hours a day, from now; a lab step takes the slot that frees first. Refresh save after you spend to re-plan.` };
  return (
    hero +
    `<section class="card paths-plan"><div class="card-header"><h3 class="card-title">${escapeHtml(`Schedule · ${pathsPlural(rows.length, "step")}`)}</h3>${pathsStepsControl()}</div><div class="card-body">${pathsMarksBar()}${table}</div></section>` +
    stonePanel +
    pathsLowerPanels(plan, [how].concat(pathsCommonNotes(rows, true)), false)
  );
}

function renderPathsDiscountPage(plan) {
  const st = upgradePathsState.load;
  const rows = pathsRows(plan, "discount", st.gameLevels || {}, PATHS_TIME_WINDOW_DAYS);
  const n = rows.length;
  const last = n ? rows[n - 1].cumulative : 0;
  const wud = rows.filter((r) => pathsBandKey(r.step.id).key === "workshopUtilityDiscount").pop();
  const marked = rows.filter((r) => r.bought).length;
  const hero =
    '<div class="paths-hero">' +
    `<div class="paths-cell paths-main"><span class="paths-kicker">Coins saved ${pathsSetupTag()}</span><b class="paths-big">${escapeHtml(pathsNum(plan.totalCoinsSaved))}</b><span>${escapeHtml(`over the research still to buy, after ${pathsPlural(n, "step")}${wud && Number.isFinite(Number(wud.step.value)) ? ` · workshop cost ×${pathsNum(wud.step.value)}` : ""}`)}</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">Lab time</span><b>${escapeHtml(pathsDuration(last))}</b><span>of research for the whole plan</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">This week</span><b>${escapeHtml(pathsPlural(rows.filter((r) => r.affordable).length, "step"))}</b><span>fit in the next 7 days</span></div>` +
    `<div class="paths-cell"><span class="paths-kicker">Marked bought</span><b>${escapeHtml(`${marked} / ${n}`)}</b></div></div>`;
  const { filtered, shown } = pathsVisible(rows);
  const body = shown
    .map((r) => {
      const saves = pathsBandKey(r.step.id).key === "workshopUtilityDiscount" ? `cost ×${pathsNum(r.step.value)}` : `${pathsNum(r.step.coinsSaved)} coins`;
      return `<tr class="${r.affordable ? "is-gold" : ""}${r.bought ? " is-bought" : ""}"><td>${r.step.step}</td><td><b>${escapeHtml(r.step.name)}</b></td><td>${escapeHtml(pathsLevelText(r))}</td><td>${escapeHtml(pathsDuration(r.spend))}</td><td>${escapeHtml(saves)}</td><td>${escapeHtml(pathsDuration(r.cumulative))}</td><td>${pathsMarkButton(r)}</td></tr>`;
    })
    .join("");
  const retro = !!st.prefs.discountRetro;
  const table = n
    ? `<table class="paths-table"><thead><tr><th>#</th><th>Lab</th><th>Level</th><th>Lab time</th><th>Saves</th><th>Cumulative</th><th></th></tr></thead><tbody>${body}</tbody></table>${pathsShowMore(filtered, shown, true)}`
    : `<p class="muted">${escapeHtml(`No discount lab is left to buy${retro ? "" : ". Include discounts on coins already spent to see the other five"}.`)}</p>`;
  const t = (st.built.discount || {}).totals || {};
  const omitted = ((st.built.discount || {}).omittedLabs || []).length;
  const what = {
    tone: "neutral",
    text:
      `What the savings count. Labs Coin Discount saves 0.3% a level on the ${pathsNum(t.labCoins)} coins of research you haven’t bought, at today’s lab costs${omitted ? ` (${omitted} enemy and fleet labs left out, as the sheet does)` : ""}. ` +
      (retro
        ? `Enhancement discounts count what you’ve spent on enhancements (attack ${pathsNum(t.enhancementAttackCoins)}, defense ${pathsNum(t.enhancementDefenseCoins)}, utility ${pathsNum(t.enhancementUtilityCoins)}) and Module Coin Cost your equipped modules (${pathsNum(t.moduleCoins)}).`
        : "The sheet leaves out the five discounts that only pay back coins already spent; tick the box to rank them too."),
  };
  return (
    hero +
    `<section class="card paths-plan"><div class="card-header"><h3 class="card-title">${escapeHtml(`Discount labs · ${pathsPlural(n, "step")}`)}</h3>${pathsStepsControl()}` +
    `<label class="paths-check"><input type="checkbox" ${retro ? "checked " : ""}${dataAttrs({ action: "paths-discount-retro" })}> Include discounts on coins already spent</label></div>` +
    `<div class="card-body">${pathsMarksBar()}${table}</div></section>` +
    pathsLowerPanels(plan, [what].concat(pathsCommonNotes(rows, false)), false)
  );
}

function renderPathsDefensePage(plan) {
  const st = upgradePathsState.load;
  const variant = plan.variant;
  const metricName = { damage: "eDamage", ehp: "eHP", regen: "eRegen" }[upgradePathsState.metric];
  const budget = variant === "lab-time" ? PATHS_TIME_WINDOW_DAYS : pathsBudget(variant === "farm-time" ? "none" : variant);
  const levelsFlat = pathsFlatLevels(st.defense.levels);
  const rows = pathsRows(plan, variant, levelsFlat, budget);
  const n = rows.length;
  const { start, final } = plan.defense;
  const last = n ? rows[n - 1].cumulative : 0;
  const spendWord = variant === "lab-time" ? "of research" : variant === "stone" ? "stones" : variant === "keys" ? "keys" : variant === "farm-time" ? "of farming" : "coins";
  const what = upgradePathsState.metric === "damage" ? "damage per second against the sheet’s enemy wave, all sources" : upgradePathsState.metric === "regen" ? "health regen per second, times the wall’s share" : "health, after defense and damage reduction";
  const affordable = rows.filter((r) => r.affordable);
  let third;
  if (variant === "lab-time") third = `<div class="paths-cell"><span class="paths-kicker">Lab slots</span><b>${affordable.length}</b><span>${escapeHtml(`${affordable.length === 1 ? "step" : "steps"} in the next 7 days of one slot`)}</span></div>`;
  else if (budget === null || budget === undefined) third = '<div class="paths-cell"><span class="paths-kicker">Buy now</span><span>The export has no wallet balance.</span></div>';
  else third = `<div class="paths-cell"><span class="paths-kicker">Buy now</span><b>${escapeHtml(pathsPlural(affordable.length, "step"))}</b><span>${escapeHtml(`of the ${pathsNum(budget)} ${variant === "stone" ? "stones" : variant === "keys" ? "keys" : "coins"} you have`)}</span></div>`;
  const hero =
    '<div class="paths-hero">' +
    `<div class="paths-cell paths-main"><span class="paths-kicker">${escapeHtml(metricName)} ${pathsSetupTag()}</span><b class="paths-big">${escapeHtml(`${pathsNum(start)} → ${pathsNum(final)}`)}</b>${start > 0 ? `<span class="pill">${escapeHtml(`×${pathsNum(final / start, 3)}`)}</span>` : ""}<span>${escapeHtml(`${metricName} now → after ${pathsPlural(n, "step")} · ${what}`)}</span></div>` +
    pathsTotalCell(n, pathsAmount(last, variant), `${spendWord} for the next ${n} steps${variant === "farm-time" ? ` · about ${pathsDuration(last)} of farming` : ""}`, pathsEmptyText(plan, "unlock|needs|no ")) +
    third +
    "</div>";
  const { filtered, shown } = pathsVisible(rows);
  const cost = (v) => (variant === "lab-time" || variant === "farm-time" ? pathsDuration(v) : variant === "stone" ? `${pathsNum(v)} stones` : variant === "keys" ? `${pathsNum(v)} keys` : pathsNum(v));
  const body = shown
    .map(
      (r) =>
        `<tr class="${r.affordable ? "is-gold" : ""}"><td>${r.step.step}</td><td><b>${escapeHtml(r.step.name)}</b><small class="muted">${escapeHtml(r.category)}</small></td><td>${escapeHtml(pathsLevelText(r))}</td>` +
        `<td>${escapeHtml(cost(r.spend))}</td><td>${escapeHtml(r.rel !== null ? `+${pathsNum(r.rel, 3)}%` : `+${pathsNum(r.step.gain)}`)}</td><td>${escapeHtml(cost(r.cumulative))}</td></tr>`,
    )
    .join("");
  const table = n
    ? `<table class="paths-table"><thead><tr><th>#</th><th>Upgrade</th><th>Level</th><th>Cost</th><th>${escapeHtml(`${metricName} gain`)}</th><th>Cumulative</th></tr></thead><tbody>${body}</tbody></table>${pathsShowMore(filtered, shown, variant === "lab-time")}`
    : `<p class="muted">${escapeHtml(pathsEmptyText(plan, "unlock|needs|no "))}</p>`;
  const notes = [];
  const d = st.defense;
  if (upgradePathsState.metric === "damage") {
    notes.push({ tone: "neutral", text: "Planned against the sheet’s default wave: 4.48 enemies spawning a second on a 35-second wave. Ultimate weapon and Amplifying Strike shares of kills use the sheet’s defaults." });
    if ((d.vault || []).length) notes.push({ tone: "warning", text: `Your vault has ${d.vault.map((v) => `${v.name} L${v.level}`).join(", ")}. Its bonus is not counted yet.` });
    if (d.config && d.config.dissonance && d.config.dissonance.active) notes.push({ tone: "neutral", text: "Includes the Dissonance attack boost for your tier’s best wave." });
    const modules = (d.config && d.config.modules) || {};
    if (Object.keys(modules).some((k) => modules[k] && modules[k].hasAssist)) notes.push({ tone: "neutral", text: "Unique effects on assist modules count for nothing here; only the primary module’s unique is read." });
    if (variant === "stone" && Number((d.options || {}).uwPlusOwnedCount) > 0) notes.push({ tone: "neutral", text: "Ultimate weapon + stats are ranked at their level; their value is the sheet’s." });
    if (variant === "keys") notes.push({ tone: "neutral", text: "Keys buy vault attack nodes at the sheet’s prices and per-level bonuses, which are from before game 29’s vault." });
    if (variant === "coin" && !(d.options || {}).workshopEnhancementsUnlocked) notes.push({ tone: "neutral", text: "Workshop enhancements open with the Workshop Enhancements lab, so this path has only module levels until then." });
  } else {
    if (d.config && d.config.chainThunder && d.config.chainThunder.has) notes.push({ tone: "neutral", text: "Chain Thunder counts for nothing here: how much of the damage you take it blocks depends on your run, and the sheet asks for it. Its lab is ranked as if it blocked none." });
    notes.push({ tone: "neutral", text: "Planned for one enemy hitting the tower at a time, the sheet’s default." });
    if (d.config && d.config.dissonance && d.config.dissonance.active) notes.push({ tone: "neutral", text: "Includes the Dissonance defense boost for your tier’s best wave." });
    if (upgradePathsState.metric === "regen" && !(Number(d.levels.wallRegen) > 0)) notes.push({ tone: "warning", text: "eRegen counts the wall’s regeneration, so it stays at 0 until the Wall Regen lab has a level." });
    if (variant === "stone" && !(d.config && d.config.armor && d.config.armor.hasAssist)) notes.push({ tone: "neutral", text: "Stones buy assist module capacity, and this account has no assist module slot open." });
  }
  return (
    hero +
    `<section class="card paths-plan"><div class="card-header"><h3 class="card-title">${escapeHtml(`The plan · ${pathsPlural(n, "step")}`)}</h3>${pathsStepsControl()}</div><div class="card-body">${pathsCategoryChips(rows)}${table}</div></section>` +
    pathsLowerPanels(plan, notes, true)
  );
}

function renderUpgradePathsInputs() {
  const el = document.getElementById("paths-inputs");
  if (!el) return;
  const st = upgradePathsState.load;
  const inputs = st.status === "ready" && st.built ? st.built : null;
  if (!inputs) {
    el.hidden = true;
    el.innerHTML = "";
    return;
  }
  el.hidden = false;
  const overrides = (st.prefs && st.prefs.overrides) || {};
  const rows = [];
  for (const path of Object.keys(inputs.provenance || {}).sort()) {
    const p = inputs.provenance[path];
    const value = pathsGetPath(inputs, path);
    if (typeof value !== "number" && typeof value !== "boolean") continue;
    if (upgradePathsState.inputsFilter === "review" && p.source === "save") continue;
    const basePrev = p.source === "user" ? (p.saved || {}) : p;
    const original = st.base ? pathsGetPath(st.base, path) : undefined;
    const field =
      typeof value === "boolean"
        ? `<label class="paths-check"><input type="checkbox" ${value ? "checked " : ""}${dataAttrs({ action: "paths-override", path })}> ${value ? "yes" : "no"}</label>`
        : `<input type="number" step="any" value="${escapeAttr(String(value))}" aria-label="${escapeAttr(pathsInputLabel(path))}" ${dataAttrs({ action: "paths-override", path })}>`;
    const badge = p.source === "user" ? '<span class="pill paths-badge-you">You</span>' : p.source === "save" ? '<span class="pill paths-badge-save">Save</span>' : '<span class="pill paths-badge-default">Default</span>';
    const hint = p.source === "user" ? `<small class="muted">${escapeHtml(`${basePrev.source === "save" ? "save" : "sheet"}: ${original === undefined ? "—" : String(original)}`)}</small><button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "reset-paths-input", path })}>Reset</button>` : "";
    const note = basePrev.note || p.note || "";
    rows.push(`<div class="paths-input-row"><div><b>${escapeHtml(pathsInputLabel(path))}</b><small class="muted">${escapeHtml(note)}</small></div>${field}${badge}${hint}</div>`);
  }
  const n = Object.keys(overrides).length;
  el.innerHTML =
    '<div class="card-header"><h2 class="card-title">Inputs</h2>' +
    pathsSeg("inputs", [["all", "All inputs", ""], ["review", "Defaults and your changes", ""]], upgradePathsState.inputsFilter) +
    (n ? `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "reset-paths-input" })}>${escapeHtml(`Reset ${n} ${n === 1 ? "change" : "changes"}`)}</button>` : "") +
    "</div><div class=\"card-body\">" +
    `<p class="muted">Values read from your save, ${escapeHtml(PATHS_METHOD_NAME)} defaults the save can’t answer, and your changes.</p>` +
    `<p class="paths-legend"><span class="pill paths-badge-save">Save</span> read from your game export <span class="pill paths-badge-default">Default</span> ${escapeHtml(PATHS_METHOD_NAME)} value <span class="pill paths-badge-you">You</span> changed by you</p>` +
    (rows.length ? rows.join("") : '<p class="muted">Every input comes from your save. Choose “All inputs” to see them.</p>') +
    "</div>";
}

// ---- actions -------------------------------------------------------------------------------------------

function pathsReplan() {
  writePathsPrefs();
  computeUpgradePaths();
}

function pathsSet(el) {
  const k = el.getAttribute("data-k");
  const v = el.getAttribute("data-v") || "";
  const st = upgradePathsState.load;
  if (k === "metric" && PATHS_VARIANTS[v]) {
    upgradePathsState.metric = v;
    upgradePathsState.category = "all";
    return computeUpgradePaths();
  }
  if (k === "variant" && PATHS_VARIANTS.econ.some(([x]) => x === v)) {
    upgradePathsState.variant = v;
    return computeUpgradePaths();
  }
  if (k === "dvariant" && upgradePathsState.metric !== "econ" && PATHS_VARIANTS[upgradePathsState.metric].some(([x]) => x === v)) {
    upgradePathsState.defenseVariant[upgradePathsState.metric] = v;
    return computeUpgradePaths();
  }
  if (k === "inputs" && (v === "all" || v === "review")) {
    upgradePathsState.inputsFilter = v;
    return renderUpgradePaths();
  }
  if (k === "cat") {
    upgradePathsState.category = v || "all";
    return renderUpgradePaths();
  }
  if (k === "all") {
    upgradePathsState.showAll = v === "1";
    return renderUpgradePaths();
  }
  if (!st.prefs) return undefined;
  if (k === "steps") {
    const n = Math.round(Number(v));
    if (Number.isFinite(n) && n >= 1) st.prefs.steps = Math.min(PATHS_MAX_STEPS, n);
    return pathsReplan();
  }
  if (k === "retro") {
    st.prefs.discountRetro = v === "1";
    return pathsReplan();
  }
  if (k === "setup" && st.presets) {
    if (v === "game") st.prefs.setup = {};
    else if (v === "custom") {
      upgradePathsState.setupOpen = true;
      return renderUpgradePaths();
    } else {
      const g = st.presets.globals.find((x) => `g${x.index}` === v);
      if (!g) return undefined;
      const setup = { global: g.index };
      for (const kind of st.engine.setups.KINDS) setup[kind] = g.indices[kind] === null ? null : g.indices[kind];
      st.prefs.setup = setup;
    }
    return pathsReplan();
  }
  return undefined;
}

function pathsSetupKind(el) {
  const st = upgradePathsState.load;
  const kind = el.getAttribute("data-kind");
  if (!st.prefs || !st.presets || !st.engine.setups.KINDS.includes(kind)) return;
  const n = Math.floor(Number(el.value));
  if (!Number.isInteger(n) || n < 0) return;
  const info = st.presets;
  const norm = st.engine.setups.normalize(st.prefs.setup, info);
  const next = {};
  for (const k of st.engine.setups.KINDS) next[k] = norm[k] === null || norm[k] === undefined ? info.current[k] : norm[k];
  next[kind] = n;
  st.prefs.setup = st.engine.setups.isInGame(st.engine.setups.normalize(next, info)) ? {} : next;
  pathsReplan();
}

function pathsOverride(el) {
  const st = upgradePathsState.load;
  const path = el.getAttribute("data-path");
  if (!st.prefs || !path || !window.UpgradePathsInputs || !window.UpgradePathsInputs.safePath(path)) return;
  if (el.type === "checkbox") st.prefs.overrides[path] = !!el.checked;
  else if (String(el.value).trim() === "") delete st.prefs.overrides[path];
  else {
    const n = Number(el.value);
    if (!Number.isFinite(n)) return;
    st.prefs.overrides[path] = n;
  }
  pathsReplan();
}

function pathsResetInput(el) {
  const st = upgradePathsState.load;
  if (!st.prefs) return;
  const path = el.getAttribute("data-path");
  if (path) delete st.prefs.overrides[path];
  else st.prefs.overrides = {};
  pathsReplan();
}

function pathsStepsField(el) {
  const st = upgradePathsState.load;
  if (!st.prefs) return;
  const n = Math.round(Number(el.value));
  if (!Number.isFinite(n)) return;
  st.prefs.steps = Math.min(PATHS_MAX_STEPS, Math.max(1, n));
  pathsReplan();
}

function pathsModuleMax(el) {
  const st = upgradePathsState.load;
  const key = el.getAttribute("data-key");
  if (!st.prefs || !key) return;
  const m = (st.modules || []).find((x) => x.key === key);
  const n = Math.floor(Number(el.value));
  if (!m || String(el.value).trim() === "" || !Number.isFinite(n)) delete st.prefs.moduleMax[key];
  else {
    const clamped = Math.min(m.rarityCap, Math.max(m.level, n));
    if (clamped === m.shardMax) delete st.prefs.moduleMax[key];
    else st.prefs.moduleMax[key] = clamped;
  }
  pathsReplan();
}

function pathsModuleReset(el) {
  const st = upgradePathsState.load;
  if (!st.prefs) return;
  delete st.prefs.moduleMax[el.getAttribute("data-key")];
  pathsReplan();
}

UI_ACTIONS.click["refresh-upgrade-paths"] = () => refreshUpgradePathsSave();
UI_ACTIONS.click["reset-paths-input"] = (el) => pathsResetInput(el);
UI_ACTIONS.click["paths-set"] = (el) => pathsSet(el);
UI_ACTIONS.click["paths-bought"] = (el) => pathsToggleBought(el.getAttribute("data-key"));
UI_ACTIONS.click["paths-undo-bought"] = () => pathsUndoBought();
UI_ACTIONS.click["paths-clear-bought"] = () => pathsClearBought();
UI_ACTIONS.click["paths-setup-toggle"] = () => {
  upgradePathsState.setupOpen = !upgradePathsState.setupOpen;
  renderUpgradePaths();
};
UI_ACTIONS.click["paths-module-reset"] = (el) => pathsModuleReset(el);
UI_ACTIONS.change["paths-override"] = (el) => pathsOverride(el);
UI_ACTIONS.change["paths-steps"] = (el) => pathsStepsField(el);
UI_ACTIONS.change["paths-setup"] = (el) => pathsSetupKind(el);
UI_ACTIONS.change["paths-module-max"] = (el) => pathsModuleMax(el);
UI_ACTIONS.change["paths-discount-retro"] = (el) => {
  if (!upgradePathsState.load.prefs) return;
  upgradePathsState.load.prefs.discountRetro = !!el.checked;
  pathsReplan();
};
