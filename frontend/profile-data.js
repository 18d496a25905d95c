// The Game Profile view model: the game's tool export (as parsed JSON, PascalCase keys)
// and the game-data library's camelCase reading of the same text, turned into one plain
// object per section. A section that cannot be built is null and named in `errors`; the
// others are unaffected.
(function (root) {
  "use strict";

  // ---- reading rules -----------------------------------------------------------------------

  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const obj = (v) => (isObj(v) ? v : {});
  function num(v) {
    const n = typeof v === "number" ? v : Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  const list = (v) => (Array.isArray(v) ? v : isObj(v) && Array.isArray(v.values) ? v.values : []);
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const fold = (s) => String(s === null || s === undefined ? "" : s).toLowerCase().replace(/[^a-z0-9]/g, "");
  const trimText = (v) => (typeof v === "string" ? v.trim() : "");
  const sum = (a) => a.reduce((t, v) => t + num(v), 0);
  const round = (v, d) => Math.round(v * Math.pow(10, d)) / Math.pow(10, d);

  // ---- formatters --------------------------------------------------------------------------

  const SUFFIXES = ["", "K", "M", "B", "T", "q", "Q", "s", "S", "O", "N", "D", "aa", "ab", "ac", "ad", "ae", "af", "ag"];
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const US = (digits) => ({ minimumFractionDigits: 0, maximumFractionDigits: digits });
  const pad2 = (n) => String(n).padStart(2, "0");
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  const asDate = (d) => (d instanceof Date ? d : new Date(d));

  function fmt(value) {
    let v = num(value);
    const sign = v < 0 ? "-" : "";
    v = Math.abs(v);
    if (v < 1e6) return sign + Math.round(v).toLocaleString("en-US");
    let i = 0;
    while (v >= 1000 && i < SUFFIXES.length - 1) {
      v /= 1000;
      i += 1;
    }
    return `${sign}${v.toFixed(2)}${SUFFIXES[i]}`;
  }
  const fmtInt = (v) => Math.round(num(v)).toLocaleString("en-US");
  function fmtMult(value) {
    const v = num(value);
    const a = Math.abs(v);
    const digits = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1.995 ? 2 : 3;
    return "×" + v.toLocaleString("en-US", US(digits));
  }
  function fmtDuration(seconds) {
    const s = Math.max(0, Math.round(num(seconds)));
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    if (d > 0) return `${d}d ${h}h ${m}m`;
    if (h > 0) return `${h}h ${pad2(m)}m`;
    if (m > 0) return `${m}m ${pad2(s % 60)}s`;
    return `${s}s`;
  }
  function fmtHm(seconds) {
    const s = Math.max(0, Math.round(num(seconds)));
    return `${Math.floor(s / 3600)}h ${pad2(Math.floor((s % 3600) / 60))}m`;
  }
  function parseDate(value) {
    if (typeof value !== "string" || !value.trim()) return null;
    const d = new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  const fmtDate = (d) => {
    const x = asDate(d);
    return `${MONTHS[x.getMonth()]} ${x.getDate()}, ${x.getFullYear()}`;
  };
  const fmtMonthYear = (d) => `${MONTHS[asDate(d).getMonth()]} ${asDate(d).getFullYear()}`;
  const fmtShortDate = (d) => `${MONTHS[asDate(d).getMonth()]} ${asDate(d).getDate()}`;
  function fmtTime(d) {
    const x = asDate(d);
    const h = x.getHours();
    return `${h % 12 === 0 ? 12 : h % 12}:${pad2(x.getMinutes())} ${h < 12 ? "AM" : "PM"}`;
  }
  const fmtDateTime = (d) => `${fmtDate(d)}, ${fmtTime(d)}`;
  function fmtAge(d, now) {
    const s = Math.max(0, ((now === undefined ? Date.now() : num(now)) - asDate(d).getTime()) / 1000);
    if (s < 60) return "just now";
    if (s < 3600) return `${Math.floor(s / 60)} min ago`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
    const days = Math.floor(s / 86400);
    return days === 1 ? "1 day ago" : `${days} days ago`;
  }
  function fmtSpan(from, to) {
    const a = asDate(from);
    const b = asDate(to);
    let months = (b.getFullYear() - a.getFullYear()) * 12 + (b.getMonth() - a.getMonth());
    if (b.getDate() < a.getDate()) months -= 1;
    months = Math.max(0, months);
    const y = Math.floor(months / 12);
    const m = months % 12;
    const parts = [];
    if (y > 0) parts.push(plural(y, "year", "years"));
    if (m > 0 || y === 0) parts.push(plural(m, "month", "months"));
    return parts.join(", ");
  }
  const pct = (part, total) => (num(total) > 0 ? Math.round((num(part) / num(total)) * 100) : 0);
  function monogram(text) {
    const clean = String(text === null || text === undefined ? "" : text).replace(/[^A-Za-z0-9 ]/g, " ");
    const words = clean.split(" ").filter(Boolean);
    if (words.length === 0) return "··";
    if (words.length === 1) {
      const caps = words[0].replace(/[^A-Z]/g, "");
      if (caps.length >= 2) return caps.slice(0, 2);
      return words[0].slice(0, 2).toUpperCase();
    }
    return (words[0][0] + words[1][0]).toUpperCase();
  }

  const format = { fmt, fmtInt, fmtMult, fmtDuration, fmtHm, parseDate, fmtDate, fmtMonthYear, fmtShortDate, fmtTime, fmtDateTime, fmtAge, fmtSpan, pct, monogram };

  // ---- shared rules --------------------------------------------------------------------------

  const WORD_SWAPS = { CPW: "per wave", CPM: "per minute", ILM: "inner land mine", UW: "ultimate weapon", Ult: "ultimate" };
  function labelFromKey(key) {
    let k = String(key || "").replace(/ThisRound$/, "").replace(/_v2$/, "");
    k = k.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/([A-Z]+)([A-Z][a-z])/g, "$1 $2");
    const words = k.split(/[\s_]+/).filter(Boolean).map((w, i) => {
      if (Object.prototype.hasOwnProperty.call(WORD_SWAPS, w)) return WORD_SWAPS[w];
      return i === 0 ? w : w.toLowerCase();
    });
    const text = words.join(" ");
    return text ? text[0].toUpperCase() + text.slice(1) : text;
  }
  const presetName = (name, index) => trimText(name) || `Preset ${index + 1}`;
  const RARITIES = ["Common", "Rare", "Epic", "Legendary", "Mythic", "Ancestral"];
  function rarityBase(label) {
    const text = String(label || "");
    return RARITIES.find((r) => text.startsWith(r)) || "Common";
  }
  function rarityStars(label) {
    const m = /^Ancestral\s*(\d+)/.exec(String(label || ""));
    return m ? Number(m[1]) : 0;
  }
  function median(values) {
    const v = values.filter(Number.isFinite).sort((a, b) => a - b);
    if (!v.length) return 0;
    const mid = v.length >> 1;
    return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  }

  // Share rows from the summed value of each definition (in definition order).
  function shareRowsOf(defs, sums, total) {
    const rows = [];
    defs.forEach((d, i) => {
      if (sums[i] > 0) rows.push({ name: d.name, color: d.color, value: sums[i] });
    });
    let known = 0;
    for (const r of rows) known += r.value;
    const grand = total === null ? known : Math.max(num(total), known);
    rows.sort((a, b) => b.value - a.value);
    if (total !== null && grand > known && known > 0 && grand - known > grand * 0.001) rows.push({ name: "Other", color: "#5b6380", value: grand - known });
    const top = rows.reduce((m, r) => Math.max(m, r.value), 0);
    for (const r of rows) {
      r.share = grand > 0 ? r.value / grand : 0;
      r.rel = top > 0 ? r.value / top : 0;
    }
    return rows;
  }
  function shareRows(defs, source, total, counterIndex) {
    const sums = defs.map((d) => d[counterIndex].reduce((a, k) => a + num(source[k]), 0));
    return shareRowsOf(defs, sums, total);
  }

  const COIN_SOURCES = [
    ["Golden Tower", "#f2c14e", ["CoinsFromGoldenTower", "CoinsFromGoldenTowerPlus"], ["GoldenTowerCoinsThisRound", "GoldenTowerPlusCoinsThisRound"]],
    ["Black Hole", "#c58cff", ["CoinsFromBlackHole"], ["BlackHoleCoinsThisRound"]],
    ["Death Wave", "#ff6b7d", ["CoinsFromDeathWave"], ["DeathWaveCoinsThisRound"]],
    ["Spotlight", "#4fd8ff", ["CoinsFromSpotlight"], ["SpotlightCoinsThisRound"]],
    ["Golden Bot", "#ffa24c", ["GoldenBotCoinsEarned"], ["TotalCoinsByBotThisRound"]],
    ["Orbs", "#8aa3ff", ["CoinsFromOrbs"], ["OrbCoinsThisRound"]],
    ["Critical Coin", "#4fe08c", ["CoinsFromCritCoin"], ["CritCoinCoinsThisRound"]],
    ["Coin upgrade", "#5cb8ff", ["CoinsFromCoinUpgrade"], ["CoinsBonusUpgradeCoinsThisRound"]],
    ["Wave skip", "#9fe7ff", ["CoinsEarnedWaveSkip"], ["CoinsEarnedWaveSkipThisRound"]],
    ["Coins per wave", "#d08a5c", ["CoinsEarnedCPW"], ["CoinsEarnedCPWThisRound"]],
    ["Guardian", "#c0c7d6", ["GuardianCoinsStolen", "GuardianCoinsFetched"], ["TotalCoinsStolenByGuardianThisRound", "TotalCoinsFetchedByGuardianThisRound"]],
  ].map(([name, color, history, current]) => ({ name, color, history, current }));
  const DAMAGE_SOURCES = [
    ["Projectiles", "ProjectilesDamage", "DamageByProjectilesThisRound"], ["Thorns", "ThornDamage", "DamageByThornThisRound"],
    ["Orbs", "OrbDamage", "DamageByOrbsThisRound"], ["Rend Armor", "RendArmorDamage", "DamageByRenderArmorThisRound"],
    ["Death Ray", "DeathRayDamage", "DamageByDeathRayThisRound"], ["Land Mines", "LandMineDamage", "DamageByDroppedLandMineThisRound"],
    ["Inner Land Mines", "InnerLandMineDamage", "TotalDamageByInnerLandMinesThisRound"], ["Smart Missiles", "SmartMissileDamage", "TotalDamageBySmartMissilesThisRound"],
    ["Chain Lightning", "ChainLightningDamage", "TotalDamageByChainLightningThisRound"], ["Death Wave", "DeathWaveDamage", "TotalDamageByDeathWaveThisRound"],
    ["Poison Swamp", "SwampDamage", "TotalDamageBySwampThisRound"], ["Black Hole", "BlackHoleDamage", "TotalDamageByBlackHoleThisRound"],
    ["Electrons", "ElectronsDamage", null], ["Flame Bot", "FlameBotDamage", "TotalDamageByBotThisRound"], ["Guardian", "GuardianDamage", "TotalDamageByGuardianThisRound"],
  ].map(([name, h, c]) => ({ name, history: [h], current: c ? [c] : [] }));
  const ENEMY_TYPES = [
    ["Basic", "TotalBasic", "Normal"], ["Fast", "TotalFast", "Fast"], ["Tank", "TotalTank", "Tank"], ["Ranged", "TotalRanged", "Ranged"],
    ["Boss", "TotalBoss", "Boss"], ["Protector", "TotalProtector", "Protector"], ["Elite", "TotalElites", "Elites"], ["Vampire", "TotalVampires", "Vampires"],
    ["Ray", "TotalRays", "Rays"], ["Scatter", "TotalScatters", "Scatters"], ["Saboteur", "TotalSaboteurs", "Saboteurs"],
    ["Commander", "TotalCommanders", "Commanders"], ["Overcharge", "TotalOvercharges", "Overcharges"],
  ].map(([name, h, c]) => ({ name, history: [h], current: [`TotalEnemiesDestroyed${c}ThisRound`] }));

  // Counter key → [share table, definition position] for one pass over a run's keys.
  const SHARE_TABLES = [COIN_SOURCES, DAMAGE_SOURCES, ENEMY_TYPES];
  const HISTORY_SHARES = new Map();
  SHARE_TABLES.forEach((defs, t) => defs.forEach((d, i) => d.history.forEach((k) => HISTORY_SHARES.set(k, [t, i]))));

  const RUN_KEYS = new Set(["Tier", "Wave", "GameTime", "RealTime", "KilledBy", "IsTournament", "SelectedTower", "DissonanceType", "BattleDate"]);
  function counterGroup(key) {
    if (RUN_KEYS.has(key)) return "Run";
    if (key.startsWith("Guardian")) return "Guardian";
    if (key.includes("Bot")) return "Bots";
    if (key.includes("Coins") || key.includes("Interest") || key.startsWith("Cash")) return "Coins";
    if (/^Total[A-Z]/.test(key) || /^(DestroyedBy|DestroyedIn|EnemiesHitBy|TaggedBy)/.test(key)) return "Enemies";
    if (/Damage|Blocked|Absorbed|Lifesteal|Regen|DeathDefy|HealthFrom/.test(key)) return "Damage";
    return "Economy";
  }

  const COUNTER_SKIP = new Set(["SelectedTower", "DissonanceType", "KilledBy", "Tier", "IsTournament"]);
  // Battle histories repeat the same few dozen keys in every run.
  const COUNTER_META = new Map();
  function counterMeta(key) {
    let meta = COUNTER_META.get(key);
    if (!meta) COUNTER_META.set(key, (meta = { group: counterGroup(key), label: labelFromKey(key) }));
    return meta;
  }

  function leagueForTier(lib, tier) {
    const bases = Array.isArray(lib.TOURNAMENT_LEAGUE_TIER_BASES) ? lib.TOURNAMENT_LEAGUE_TIER_BASES : [];
    let best = null;
    for (const b of bases) if (num(b.tier) <= tier && (!best || num(b.tier) > num(best.tier))) best = b;
    return best ? best.league : null;
  }

  // ---- sections ----------------------------------------------------------------------------

  const S = {};

  S.meta = (c) => {
    const name = trimText(c.ex.UserName);
    const started = parseDate(c.ex.GameStartedDate);
    return {
      name,
      monogram: monogram(name),
      gameStarted: started,
      playingFor: started && c.exportedAt ? fmtSpan(started, c.exportedAt) : null,
      exportedAt: c.exportedAt,
      inGuild: c.ex.InGuild === true,
    };
  };

  function durationParts(text) {
    const parts = String(text === undefined || text === null ? "" : text).split(":").map((p) => Number(p));
    if (parts.length !== 3 || !parts.every(Number.isFinite)) return 0;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
  }

  S.labs = (c) => {
    const reading = c.labReading;
    if (!reading) throw new Error("the lab reading failed");
    const clock = c.exportedAt ? c.exportedAt.getTime() : c.now;
    const rows = [];
    const byIndex = new Map();
    for (const r of list(reading.researches)) {
      const level = num(r.level);
      const index = num(r.index);
      const known = !!trimText(r.name);
      if (!known && level <= 0) continue;
      if (!known) c.unknown("Lab", index, `level ${level}`);
      const lab = known ? c.lib.findToolLabBySlug(r.slug) : null;
      const table = lab ? list(lab.levels) : null;
      const at = (l) => (table ? table.find((t) => num(t.level) === l) : null);
      const next = at(level + 1);
      const row = {
        index,
        name: known ? r.name.trim() : `Lab #${index}`,
        known,
        slug: r.slug || "",
        category: trimText(r.category) || "Other",
        level,
        maxLevel: table ? table.length : null,
        atMax: table ? level >= table.length : false,
        nextDuration: next ? durationParts(next.duration) : null,
        nextCost: next ? num(next.cost) : null,
        timeDone: table ? sum(table.filter((t) => num(t.level) <= level).map((t) => durationParts(t.duration))) : 0,
        timeLeft: table ? sum(table.filter((t) => num(t.level) > level).map((t) => durationParts(t.duration))) : 0,
        coinsLeft: table ? sum(table.filter((t) => num(t.level) > level).map((t) => t.cost)) : 0,
        running: false,
        percent: num(r.percentComplete),
      };
      rows.push(row);
      byIndex.set(index, row);
    }
    const running = [];
    for (const q of list(reading.activeQueue)) {
      const row = byIndex.get(num(q.research));
      if (!row) continue;
      row.running = true;
      const speed = num(q.speedUp) > 1 ? num(q.speedUp) : null;
      running.push({ slot: num(q.slotIndex), index: row.index, name: row.name, from: row.level, to: row.level + 1, percent: num(q.percentComplete) || row.percent, remainingSeconds: num(q.remainingSeconds), speed, speedRemainingSeconds: speed ? num(q.speedRemainingSeconds) : 0 });
    }
    const speeds = running.map((r) => r.speed);
    const sameSpeed = speeds.length && speeds.every((s) => s !== null && s === speeds[0]) ? speeds[0] : null;
    const categories = [];
    for (const r of rows.filter((x) => x.known)) {
      let cat = categories.find((x) => x.name === r.category);
      if (!cat) categories.push((cat = { name: r.category, total: 0, maxed: 0, levels: 0, maxLevels: 0 }));
      cat.total += 1;
      if (r.atMax) cat.maxed += 1;
      cat.levels += r.level;
      cat.maxLevels += r.maxLevel === null ? r.level : r.maxLevel;
    }
    const history = [];
    for (const h of list(c.ex.CompletedLabs)) {
      const item = obj(h);
      const date = parseDate(item.dateCompleted);
      if (!date) continue;
      const index = num(item.labNumber);
      const row = byIndex.get(index);
      if (!row) c.unknown("Lab", index, "in the research history");
      history.push({ date, index, name: row ? row.name : `Lab #${index}`, level: num(item.level) });
    }
    history.sort((a, b) => b.date - a.date);
    const historyDays = {};
    for (const h of history) {
      const d = h.date;
      const key = `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
      historyDays[key] = (historyDays[key] || 0) + 1;
    }
    const known = rows.filter((r) => r.known);
    return {
      rows,
      running,
      sameSpeed,
      categories,
      history: history.slice(0, 40),
      historyDays,
      historyCount: history.length,
      historyFirst: history.length ? history[history.length - 1].date : null,
      total: known.length,
      started: known.filter((r) => r.level > 0).length,
      maxed: known.filter((r) => r.atMax).length,
      noCatalogMax: known.filter((r) => r.maxLevel === null).length,
      researchesComplete: isNum(c.ex.ResearchesComplete) ? c.ex.ResearchesComplete : num(reading.researchesComplete),
      coinsSpent: isNum(c.ex.TotalCoinsSpentOnResearch) ? c.ex.TotalCoinsSpentOnResearch : num(reading.coinsSpent),
      totalLabTime: sum(rows.map((r) => r.timeDone)),
      slots: list(c.ex.LabResearchInt).length || num(reading.slots),
      slotsMax: Math.max(5, list(c.ex.LabResearchInt).length),
      now: clock,
    };
  };

  function runSeconds(c, v) {
    if (typeof c.lib.readDurationSecondsFromSave === "function") {
      try {
        const s = c.lib.readDurationSecondsFromSave(v);
        if (Number.isFinite(s)) return s;
      } catch (_) {
        // read as a number below
      }
    }
    return num(v);
  }
  function killedBy(c, raw) {
    if (typeof c.lib.getKilledByFromSave !== "function") return `Enemy type ${raw}`;
    try {
      const name = c.lib.getKilledByFromSave(raw, "Unknown");
      return name ? String(name) : "Unknown";
    } catch (_) {
      return `Enemy type ${raw}`;
    }
  }

  // A run's labelled counters and breakdowns, worked out when first read: the tabs show
  // them for the selected run only, and a history holds up to a thousand runs.
  function lazy(run, name, make) {
    let value;
    let made = false;
    Object.defineProperty(run, name, {
      enumerable: true,
      get() {
        if (!made) {
          value = make();
          made = true;
        }
        return value;
      },
    });
  }
  function withDetails(run, b) {
    let sums = null;
    const sumsOf = () => {
      if (sums) return sums;
      sums = SHARE_TABLES.map((defs) => new Array(defs.length).fill(0));
      for (const k of Object.keys(b)) {
        const at = HISTORY_SHARES.get(k);
        if (at) sums[at[0]][at[1]] += num(b[k]);
      }
      return sums;
    };
    lazy(run, "coinSources", () => shareRowsOf(COIN_SOURCES, sumsOf()[0], num(b.CoinsEarned)));
    lazy(run, "damageSources", () => shareRowsOf(DAMAGE_SOURCES, sumsOf()[1], num(b.DamageDealt)));
    lazy(run, "enemyTypes", () => shareRowsOf(ENEMY_TYPES, sumsOf()[2], null));
    lazy(run, "counters", () => {
      const counters = [];
      for (const k of Object.keys(b)) {
        if (!isNum(b[k]) || COUNTER_SKIP.has(k)) continue;
        const meta = counterMeta(k);
        counters.push({ key: k, value: b[k], group: meta.group, label: meta.label });
      }
      return counters;
    });
    return run;
  }

  S.battle = (c) => {
    const runs = list(c.ex.BattleHistory).map((raw, i) => {
      const b = obj(raw);
      const date = parseDate(b.BattleDate);
      const tournament = b.IsTournament === true;
      const tier = num(b.Tier);
      const realSeconds = runSeconds(c, b.RealTime);
      const coins = num(b.CoinsEarned);
      const cells = num(b.CellsEarned);
      const helpers = [
        ["Golden Bot coins", num(b.GoldenBotCoinsEarned)], ["Flame Bot damage", num(b.FlameBotDamage)], ["Thunder Bot stuns", Math.round(num(b.ThunderBotStuns))],
        ["Guardian damage", num(b.GuardianDamage)], ["Guardian coins", num(b.GuardianCoinsStolen) + num(b.GuardianCoinsFetched)],
        ["Guardian gems", Math.round(num(b.GuardianGems))], ["Guardian modules", Math.round(num(b.GuardianCommonModules) + num(b.GuardianRareModules))],
        ["Enemies in black holes", num(b.DestroyedInBlackhole)],
      ].filter((h) => h[1] > 0).map(([name, value]) => ({ name, value }));
      return {
        n: i + 1,
        date,
        when: date ? `${fmtShortDate(date)}, ${fmtTime(date)}` : "",
        tournament,
        tier,
        league: tournament ? leagueForTier(c.lib, tier) : null,
        wave: num(b.Wave),
        realSeconds,
        gameSeconds: runSeconds(c, b.GameTime),
        coins,
        cph: realSeconds > 0 ? coins / (realSeconds / 3600) : 0,
        cells,
        cellsPerHour: realSeconds > 0 ? cells / (realSeconds / 3600) : 0,
        cash: num(b.CashEarned),
        gems: num(b.GemsThisRound),
        wavesSkipped: num(b.WavesSkipped),
        bosses: num(b.TotalBoss),
        enemies: num(b.TotalEnemies),
        damage: num(b.DamageDealt),
        killedBy: killedBy(c, b.KilledBy),
        dissonance: b.DissonanceType,
        helpers,
      };
    }).map((run, i) => withDetails(run, obj(list(c.ex.BattleHistory)[i])));
    const farm = runs.filter((r) => !r.tournament);
    const timed = farm.filter((r) => r.realSeconds > 0);
    const hours = sum(timed.map((r) => r.realSeconds)) / 3600;
    let best = null;
    for (const r of runs) if (!best || r.wave > best.wave) best = r;
    const killers = new Map();
    for (const r of runs) killers.set(r.killedBy, (killers.get(r.killedBy) || 0) + 1);
    const metricKeys = new Set();
    for (const raw of list(c.ex.BattleHistory)) {
      const b = obj(raw);
      for (const k of Object.keys(b)) if (isNum(b[k]) && !COUNTER_SKIP.has(k)) metricKeys.add(k);
    }
    return {
      runs,
      farmCount: farm.length,
      tournamentCount: runs.length - farm.length,
      avgCph: hours > 0 ? sum(timed.map((r) => r.coins)) / hours : 0,
      avgCellsPerHour: hours > 0 ? sum(timed.map((r) => r.cells)) / hours : 0,
      avgCoins: farm.length ? sum(farm.map((r) => r.coins)) / farm.length : 0,
      medianFarmSeconds: median(farm.map((r) => r.realSeconds)),
      medianFarmWave: median(farm.map((r) => r.wave)),
      totalCoins: sum(runs.map((r) => r.coins)),
      totalSeconds: sum(runs.map((r) => r.realSeconds)),
      best,
      killers: [...killers.entries()].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count),
      metrics: [...metricKeys].sort().map((key) => ({ key, label: labelFromKey(key), group: counterGroup(key) })),
    };
  };

  S.currentRun = (c) => {
    const e = c.ex;
    const realSeconds = num(e.RealTimeThisRound);
    const coins = num(e.CoinsEarnedThisRound);
    const perks = list(e.PerksPicked).map((p) => {
      const o = obj(p);
      const index = num(o.Perk);
      let name = null;
      try {
        name = c.lib.findPerkNameByIndex(index);
      } catch (_) {
        name = null;
      }
      if (!name) c.unknown("Perk", index, "picked in the current run");
      const row = c.perkCatalog.get(index);
      return { wave: num(o.Wave), index, name: name || `Perk #${index}`, pool: row ? row.pool : "unknown" };
    }).sort((a, b) => a.wave - b.wave);
    const battle = c.model.battle;
    const farm = battle ? battle.runs.filter((r) => !r.tournament) : [];
    const tier = num(e.CurrentTier);
    const sameTierRuns = farm.filter((r) => r.tier === tier);
    const sameTier = sameTierRuns.length >= 3;
    const refRuns = sameTier ? sameTierRuns : farm;
    const medianSeconds = median(refRuns.map((r) => r.realSeconds));
    const medianWave = median(refRuns.map((r) => r.wave));
    const cph = realSeconds > 0 ? coins / (realSeconds / 3600) : 0;
    const wave = num(e.CurrentWave);
    return {
      active: e.RoundActiveBool === true,
      wave,
      highestWave: num(e.HighestWaveReachedThisRound),
      tier,
      realSeconds,
      gameSeconds: e.GameplayTimeThisRound !== undefined ? num(e.GameplayTimeThisRound) : num(e.RoundTime),
      coins,
      cph,
      cells: num(e.CellsEarnedThisRound),
      cash: num(e.CashEarnedThisRound),
      interest: num(e.CashEarnedFromInterestThisRound),
      gems: num(e.GemsThisRound) + num(e.AdGemsThisRound),
      rerollShards: num(e.RerollCurrencyEarnedThisRound),
      wavesSkipped: num(e.WavesSkippedThisRound),
      enemies: num(e.TotalEnemiesDestroyedThisRound),
      bosses: num(e.TotalEnemiesDestroyedBossThisRound),
      damage: num(e.DamageDealtThisRound),
      damageTaken: num(e.DamageTakenThisRound),
      deathDefies: num(e.DeathDefyThisRound),
      secondWinds: num(e.SecondWindsUsedThisRound),
      perksPicked: isNum(e.PerksPickedCount) ? e.PerksPickedCount : perks.length,
      perks,
      coinSources: shareRows(COIN_SOURCES, e, coins, "current"),
      damageSources: shareRows(DAMAGE_SOURCES, e, num(e.DamageDealtThisRound), "current"),
      enemyTypes: shareRows(ENEMY_TYPES, e, null, "current"),
      reference: {
        runs: refRuns.length,
        sameTier,
        medianSeconds,
        medianWave,
        projectedCoins: medianSeconds > realSeconds && cph > 0 ? cph * (medianSeconds / 3600) : coins,
        progress: medianWave > 0 ? Math.min(1, wave / medianWave) : 0,
      },
    };
  };

  S.tiers = (c) => {
    const e = c.ex;
    const bonus = list(c.lib.TIER_COIN_BONUS_ROWS);
    const reqs = list(c.lib.TIER_UNLOCK_REQUIREMENT_ROWS);
    const last = Math.max(bonus.length, reqs.length);
    const waves = list(e.HighestWaveThisTier);
    const started = list(e.RoundsStartedThisTier);
    const current = num(e.CurrentTier);
    const rows = [];
    const cond = (key, t) => num(list(e[key])[t]);
    for (let tier = 1; tier <= last; tier += 1) {
      const req = reqs.find((r) => num(r.tier) === tier) || null;
      const coinBonus = (bonus.find((b) => num(b.tier) === tier) || {}).coinBonus ?? null;
      const unlocked = tier === 1 || num(waves[tier]) > 0 || num(started[tier]) > 0 || (req && num(waves[num(req.previousTier)]) >= num(req.wave)) || tier <= current;
      if (!unlocked) {
        rows.push({ tier, unlocked: false, requirement: req && req.previousTier ? { tier: num(req.previousTier), wave: num(req.wave) } : null, coinBonus });
        continue;
      }
      rows.push({
        tier, unlocked: true, current: tier === current, wave: num(waves[tier]), cycleWave: num(list(e.HighestWavePerTierThisCycle)[tier]),
        runs: num(started[tier]), coins: num(list(e.HighestCoinsEarnedThisTier)[tier]), cells: num(list(e.HighestCellsEarnedThisTier)[tier]), coinBonus,
        conditions: { damage: cond("DissonanceDamageBoost", tier), health: cond("DissonanceHealthBoost", tier), coin: cond("DissonanceCoinBoost", tier), ultimate: cond("DissonanceUltDamageBoost", tier) },
      });
    }
    const unlockedRows = rows.filter((r) => r.unlocked);
    let highest = null;
    for (const r of unlockedRows) if (r.wave > 0) highest = r;
    return {
      rows, current, unlockedCount: unlockedRows.length, highest, currentRow: rows.find((r) => r.tier === current) || null,
      maxWave: unlockedRows.reduce((m, r) => Math.max(m, r.wave), 0), dissonanceActive: e.DissonanceActive === true, dissonanceSelected: e.DissonanceSelected ?? null,
    };
  };

  S.tournaments = (c) => {
    const names = list(c.lib.TOURNAMENT_LEAGUE_LIST);
    const leagueName = (id) => (typeof names[id] === "string" ? names[id] : `League ${num(id) + 1}`);
    const records = list(c.ex.TournamentRecords).filter(isObj).map((r) => ({
      number: num(r.Number), date: parseDate(r.Date), leagueId: num(r.LeagueID), league: leagueName(num(r.LeagueID)), wave: num(r.Wave), rank: num(r.Rank),
    }));
    records.sort((a, b) => (a.date && b.date ? a.date - b.date : a.number - b.number));
    records.forEach((r, i) => {
      const next = records[i + 1];
      r.move = !next ? "latest" : next.leagueId > r.leagueId ? "promoted" : next.leagueId < r.leagueId ? "demoted" : "stayed";
    });
    const highestId = num(c.ex.HighestLeague);
    const inHighest = records.filter((r) => r.leagueId === highestId);
    let bestRank = null;
    let bestWave = null;
    for (const r of inHighest) {
      if (r.rank > 0 && (!bestRank || r.rank < bestRank.rank)) bestRank = r;
      if (!bestWave || r.wave > bestWave.wave) bestWave = r;
    }
    const year = c.exportedAt ? c.exportedAt.getFullYear() : null;
    return {
      records, count: records.length, firstPlaces: records.filter((r) => r.rank === 1).length, year,
      promotionsThisYear: year === null ? 0 : records.filter((r) => r.move === "promoted" && r.date && r.date.getFullYear() === year).length,
      currentLeague: leagueName(num(c.ex.LeagueID)), currentLeagueId: num(c.ex.LeagueID), highestLeague: leagueName(highestId), highestLeagueId: highestId,
      bestRank, bestWave, leagues: names.slice(),
    };
  };

  function cardPresetSlots(e, count) {
    const ints = list(e.SlotPresetCardInt);
    const flags = list(e.SlotPresetCardAssignedBool);
    const nested = ints.length && Array.isArray(ints[0]);
    const block = nested ? 0 : Math.floor(ints.length / Math.max(1, count));
    const out = [];
    for (let p = 0; p < count; p += 1) {
      const vi = nested ? list(ints[p]) : ints.slice(p * block, (p + 1) * block);
      const vf = nested ? list(flags[p]) : flags.slice(p * block, (p + 1) * block);
      out.push(vi.map((v, i) => (vf[i] === true ? num(v) : null)));
    }
    return out;
  }

  S.cards = (c) => {
    const lib = c.lib;
    const templates = list(lib.CARD_TEMPLATES);
    const byName = new Map(templates.map((t) => [fold(t.name), t]));
    const maxStars = list(lib.CARD_LEVELS).length || 7;
    const masteryMax = list(lib.CARD_MASTERY_LEVELS).length || 9;
    const copiesAt = list(lib.CARD_SAVE_LEVEL_COPY_REQUIREMENTS);
    const e = c.ex;
    const names = list(e.PresetName);
    const presetCount = names.length || 5;
    const slotLists = cardPresetSlots(e, presetCount);
    const slotsUnlocked = num(e.SlotsUnlocked);
    const bsInts = list(e.BattleStartSlotCardInt);
    const bsFlags = list(e.BattleStartSlotCardAssignedBool);
    const presets = slotLists.map((slots, index) => {
      let lastFilled = -1;
      slots.forEach((s, i) => { if (s !== null) lastFilled = i; });
      return {
        index, name: presetName(names[index], index), current: num(e.CurrentPreset) === index,
        slots: slots.slice(0, Math.max(slotsUnlocked, lastFilled + 1)),
        battleStart: bsInts.filter((_, i) => bsFlags[i] === true).map(num),
      };
    });
    const labs = c.model.labs ? c.model.labs.rows : [];
    const labLevel = (slug) => {
      const exact = labs.find((l) => l.slug === `${slug}_mastery`);
      if (exact) return exact.level;
      let best = null;
      for (const l of labs) {
        if (!l.slug.endsWith("_mastery")) continue;
        const stem = l.slug.slice(0, -8);
        if ((slug === stem || slug.startsWith(stem + "_")) && (!best || stem.length > best.stem.length)) best = { stem, level: l.level };
      }
      return best ? best.level : 0;
    };
    const cards = [];
    for (const r of list(lib.readCardsFromSaveRoot(c.root))) {
      if (!trimText(r.name) && !r.unlocked && !num(r.count) && !r.active) continue;
      const t = byName.get(fold(r.name)) || null;
      if (!t && r.unlocked) c.unknown("Card", r.index, "unlocked in the save");
      const stars = num(r.level);
      const atMax = stars >= maxStars;
      const values = t ? list(t.values) : [];
      const masteryLevel = t && t.mastery ? labLevel(t.slug) : 0;
      cards.push({
        index: r.index, name: t ? t.name : trimText(r.name) || `Card #${r.index}`,
        rarity: t && t.rarity ? t.rarity[0].toUpperCase() + t.rarity.slice(1).toLowerCase() : "Common",
        unlocked: r.unlocked, stars, maxStars, atMax, copies: num(r.count), spare: atMax ? num(r.count) : 0,
        nextCopies: atMax ? 0 : Math.max(0, num(copiesAt[stars + 1]) - num(copiesAt[stars])),
        active: r.active, description: t ? t.description || "" : "",
        value: stars > 0 && values.length ? values[Math.min(stars, values.length) - 1] : null,
        valueType: t ? t.valueType || "" : "", masteryName: t && t.mastery ? t.mastery.name : "",
        masteryUnlocked: r.masteryUnlocked, masteryLevel, masteryMax, masteryValue: null,
        inPresets: presets.filter((p) => p.slots.includes(r.index)).map((p) => p.index), known: !!t,
      });
    }
    const unlocked = cards.filter((x) => x.unlocked);
    const wrapped = list(e.WrappedStats).map(obj).find((w) => c.exportedAt && num(w.Year) === c.exportedAt.getFullYear());
    return {
      cards, total: templates.length || cards.length, unlocked: unlocked.length, atMax: unlocked.filter((x) => x.atMax).length,
      masteriesUnlocked: cards.filter((x) => x.masteryUnlocked).length, masteriesMaxed: cards.filter((x) => x.masteryUnlocked && x.masteryLevel >= x.masteryMax).length,
      slotsUnlocked, spare: sum(cards.map((x) => x.spare)), boughtTotal: num(e.CardsBoughtTotal),
      pulledThisYear: wrapped && isNum(wrapped.CardsPulledAmount) ? wrapped.CardsPulledAmount : null,
      presets, currentPreset: num(e.CurrentPreset), rarities: RARITIES.filter((r) => cards.some((x) => x.rarity === r)),
    };
  };

  const SUBSTAT_LEVELS = [41, 101, 141, 161, 201, 241];
  function substatSlots(rarity, level) {
    if (rarityBase(rarity) === "Common") return 1;
    return 2 + SUBSTAT_LEVELS.filter((l) => level >= l).length;
  }
  const MODULE_TYPES = ["Cannon", "Armor", "Generator", "Core"];

  function buildModuleRow(c, m, extra) {
    const lib = c.lib;
    let cat = null;
    try {
      cat = typeof lib.findModuleInfoCatalogRow === "function" ? lib.findModuleInfoCatalogRow(m.infoIndex) : null;
    } catch (_) {
      cat = null;
    }
    const rarity = trimText(m.rarity) || "Unknown";
    const base = rarityBase(rarity);
    const name = trimText(m.name) || (cat && trimText(cat.name)) || `Module #${m.infoIndex}`;
    if (!trimText(m.name) && !(cat && trimText(cat.name))) c.unknown("Module", m.infoIndex, "not in the module catalog");
    const level = num(m.level);
    const slots = substatSlots(rarity, level);
    const category = trimText(m.category) || (cat ? cat.type : "") || "";
    const subs = list(m.effects).slice(0, slots).filter((id) => num(id) > 0).map((id) => {
      let eff = null;
      try {
        eff = lib.findModuleEffect(id);
      } catch (_) {
        eff = null;
      }
      if (!eff) {
        c.unknown("Module substat", id, name);
        return { id, label: `Substat #${id}`, rarity: base, value: "" };
      }
      const chart = obj(obj(lib.MODULE_SUBSTAT_CANONICAL_DATA)[category])[eff.label];
      const value = chart && chart[base] ? chart[base] : eff.benefitValue !== undefined ? `+${eff.benefitValue}` : "";
      return { id, label: eff.label, rarity: base, value };
    });
    let effect = "";
    if (cat && cat.unique) {
      const tpl = obj(lib.UNIQUE_MODULE_TEMPLATES)[cat.name];
      if (tpl) {
        const rank = RARITIES.indexOf(base);
        const bonus = list(tpl.bonuses).filter((b) => RARITIES.indexOf(b.rarity) <= rank).pop();
        if (bonus) {
          try {
            effect = String(tpl.description(bonus.value));
          } catch (_) {
            effect = "";
          }
        }
      }
    }
    return Object.assign({
      guid: m.guid || "", category, infoIndex: num(m.infoIndex), rarity, rarityBase: base, stars: rarityStars(rarity),
      maxLevel: obj(lib.MODULE_RARITY_LEVEL_CAPS)[rarity] || null, name, initials: trimText(m.initials) || (cat && cat.initials) || monogram(name),
      unique: !!(cat && cat.unique), effect, subs, level, coinsSpent: num(m.coinsSpent), shardsSpent: num(m.shardsSpent),
      favorite: !!m.favorite, isNew: !!m.isNew, substatSlots: slots,
    }, extra);
  }

  S.modules = (c) => {
    const reading = c.lib.readModulesFromSaveRoot(c.root);
    const e = c.ex;
    const usable = (m) => isObj(m) && (m.guid || num(m.infoIndex) >= 0);
    const equipped = list(reading.equipped).filter((m) => usable(m) && (m.guid || num(m.infoIndex) > 0)).map((m) => buildModuleRow(c, m, { slot: num(m.slot), role: m.role || "primary", equipped: true }));
    const equippedGuids = new Set(equipped.map((m) => m.guid).filter(Boolean));
    const inventory = list(reading.inventory).filter(usable).map((m) => buildModuleRow(c, m, { recordIndex: num(m.recordIndex), equipped: equippedGuids.has(m.guid) }));
    const byGuid = new Map();
    for (const m of inventory.concat(equipped)) if (m.guid && !byGuid.has(m.guid)) byGuid.set(m.guid, m);
    const presets = list(e.ModulePresets).map(obj).map((p, index) => {
      const slotOf = (guids) => MODULE_TYPES.map((type, i) => {
        const guid = list(guids)[i];
        const module = guid ? byGuid.get(guid) || null : null;
        return { type, guid: guid || "", module, missing: !!guid && !module };
      });
      const slots = slotOf(p.PrimaryModuleGuids);
      const assistSlots = slotOf(p.AssistModuleGuids);
      return { index, name: presetName(p.Name, index), current: num(e.CurrentModulePreset) === index, slots, assistSlots, filled: slots.filter((s) => s.module).length, missing: slots.concat(assistSlots).filter((s) => s.missing).length };
    });
    const assists = list(e.AssistModuleSlots).filter(isObj).map((a, index) => {
      const em = obj(a.EquippedModule);
      let module = em.Guid ? byGuid.get(em.Guid) || null : null;
      if (!module && (em.Guid || em.ModuleIndex !== undefined)) {
        let rarity = "";
        try {
          rarity = c.lib.findRarityLabel(em.CurrentRarity) || "";
        } catch (_) {
          rarity = "";
        }
        module = buildModuleRow(c, { guid: em.Guid || "", infoIndex: num(em.ModuleIndex), rarity, level: num(em.Level), effects: list(em.Effects) }, { equipped: true });
      }
      const t = num(a.Type);
      return {
        index, type: MODULE_TYPES[t] || `Type ${t}`, unlocked: a.Unlocked === true, level: num(a.Level),
        efficiency: { unique: num(a.UniqueEffectEfficiencyLevel), main: num(a.MainEffectEfficiencyLevel), substat: num(a.SubstatEfficiencyLevel) },
        coinsSpent: num(a.CoinsSpent), shardsSpent: num(a.ShardsSpent), module,
      };
    });
    const slots = MODULE_TYPES.map((type, i) => ({
      type, level: num(list(e.SlotLevels)[i]), shards: num(list(e.SlotShardsSpent)[i]), coins: num(list(e.SlotCoinsSpent)[i]),
      assistShards: sum(assists.filter((a) => a.type === type).map((a) => a.shardsSpent)),
    }));
    const owned = inventory.slice();
    const seen = new Set(inventory.map((m) => m.guid).filter(Boolean));
    for (const m of equipped.concat(assists.map((a) => a.module).filter(Boolean))) if (!m.guid || !seen.has(m.guid)) { owned.push(m); if (m.guid) seen.add(m.guid); }
    const collection = list(c.lib.MODULE_INFO_CATALOG).filter((r) => r && r.unique && trimText(r.name)).map((r) => {
      const copies = owned.filter((m) => m.infoIndex === num(r.index) || m.name === r.name);
      let best = null;
      const score = (m) => RARITIES.indexOf(m.rarityBase) * 10 + m.stars;
      for (const m of copies) if (!best || score(m) > score(best) || (score(m) === score(best) && m.level > best.level)) best = m;
      return { index: num(r.index), name: r.name, initials: r.initials || monogram(r.name), type: r.type, owned: copies.length > 0, copies: copies.length, best };
    });
    const shardOf = (t) => {
      const k = t.toLowerCase();
      const rs = obj(reading.shards)[k];
      if (isNum(rs)) return rs;
      return isNum(e[`Module${t}Shards_v2`]) ? e[`Module${t}Shards_v2`] : num(e[`Module${t}Shards`]);
    };
    return {
      equipped, inventory, presets, currentPreset: num(e.CurrentModulePreset), assists,
      assistsAvailable: assists.some((a) => a.unlocked), slots, owned, collection, collected: collection.filter((u) => u.owned).length,
      uniqueTotal: collection.length, ancestral: collection.filter((u) => u.best && u.best.rarityBase === "Ancestral").length,
      ancestralFive: collection.filter((u) => u.best && u.best.rarityBase === "Ancestral" && u.best.stars >= 5).length,
      shards: { cannon: shardOf("Cannon"), armor: shardOf("Armor"), generator: shardOf("Generator"), core: shardOf("Core"), reroll: num(e.ModuleRerollCurrency), tickets: num(e.ModuleTickets) },
      lifetimeShards: { cannon: num(e.ModuleCannonShardsLifetime), armor: num(e.ModuleArmorShardsLifetime), generator: num(e.ModuleGeneratorShardsLifetime), core: num(e.ModuleCoreShardsLifetime), reroll: num(e.ModuleRerollCurrencyLifetime) },
      pity: { epic: num(e.ModulePity), rare: num(e.ModuleRarePity) },
      obtained: { common: num(e.CommonModulesObtained), rare: num(e.RareModulesObtained), epic: num(e.EpicModulesObtained) },
      merges: num(e.TotalMergesDone), shattered: num(e.TotalModulesShattered), gemsSpent: num(e.TotalGemsSpentOnModules),
      shardsInvested: sum(slots.map((s) => s.shards + s.assistShards)), types: MODULE_TYPES.slice(), rarities: RARITIES.slice().reverse(),
    };
  };

  S.ultimateWeapons = (c) => {
    const rows = list(c.lib.buildUltimateWeaponSaveRows(c.lib.readUltimateWeaponsFromSaveRoot(c.root)));
    const charts = obj(c.lib.uwStoneChartData);
    const weapons = rows.map((w) => {
      const key = String(w.name || "").toLowerCase().replace(/[^a-z0-9]/g, "_");
      const chart = charts[key];
      if (!chart) c.unknown("Ultimate weapon", w.slotIndex, w.name);
      const stats = list(w.stats).map((s, i) => {
        const cs = chart ? list(chart.stats).find((x) => x.name === s.name) || list(chart.stats)[i] : null;
        const levels = cs ? list(cs.levels) : [];
        const level = num(s.level);
        const maxLevel = levels.length ? num(levels[levels.length - 1].level) : null;
        const at = (l) => levels.find((x) => num(x.level) === l);
        const nowRow = at(level) || (levels.length && level > maxLevel ? levels[levels.length - 1] : null);
        const nextRow = at(level + 1);
        return {
          name: s.name, level, maxLevel, now: nowRow ? nowRow.value : s.display !== "—" ? s.display : null, next: nextRow ? nextRow.value : null,
          nextCost: nextRow ? num(nextRow.cost) : null, toMax: sum(levels.filter((x) => num(x.level) > level).map((x) => x.cost)),
          spent: sum(levels.filter((x) => num(x.level) <= level).map((x) => x.cost)), atMax: maxLevel !== null && level >= maxLevel,
          isPlus: !!s.isPlus, locked: !!s.advancedLocked, known: !!cs,
        };
      });
      const main = stats.filter((s) => !s.isPlus);
      return { slotIndex: num(w.slotIndex), name: w.label || w.name, unlocked: !!w.unlocked, plusUnlocked: !!w.plusUnlocked, stats, spent: sum(stats.map((s) => s.spent)), toMax: sum(stats.map((s) => s.toMax)), maxed: main.filter((s) => s.atMax).length, statCount: main.length };
    });
    const unlocked = weapons.filter((w) => w.unlocked);
    return {
      weapons, unlocked: unlocked.length, total: weapons.length, plusUnlocked: weapons.filter((w) => w.plusUnlocked).length,
      statsMaxed: sum(unlocked.map((w) => w.maxed)), statsTotal: sum(unlocked.map((w) => w.statCount)), stonesSpentEstimate: sum(unlocked.map((w) => w.spent)),
      stones: num(c.ex.Stones), stonesEarned: num(c.ex.TotalStonesEarned), stonesSpent: num(c.ex.TotalStonesSpent),
    };
  };

  S.relics = (c) => {
    const en = list(c.lib.RELIC_ENUM);
    const tpl = obj(c.lib.RELIC_TEMPLATES);
    const tplByName = new Map(Object.keys(tpl).map((k) => [fold(k), tpl[k]]));
    const showcase = list(c.ex.ProfileRelics).map(num);
    const relics = list(c.ex.RelicsUnlocked).map((state, index) => {
      const owned = state === true || num(state) >= 1;
      const row = en.find((r) => num(r.value) === index);
      const t = row ? tplByName.get(fold(row.label)) : null;
      if (!row && owned) c.unknown("Relic", index, "owned, not in the relic list");
      return {
        index, name: row ? row.label : `Relic #${index}`, known: !!row, owned, bonus: t ? t.bonusType : "", value: t ? t.value : "",
        rarity: t ? String(t.rarity || "").replace(/^\d-/, "") : "", source: t ? t.source : "", event: t ? t.event : "",
        requirement: t ? t.requirement : "", onProfile: showcase.includes(index),
      };
    });
    const bonuses = new Map();
    for (const r of relics) {
      if (!r.bonus) continue;
      let b = bonuses.get(r.bonus);
      if (!b) bonuses.set(r.bonus, (b = { name: r.bonus, count: 0, amount: 0, unit: null, total: 0 }));
      b.total += 1;
      if (!r.owned) continue;
      const m = /^([-+]?\d+(?:\.\d+)?)\s*(%|s|m)?$/.exec(String(r.value).trim());
      b.count += 1;
      if (!m) continue;
      const unit = m[2] || "";
      if (b.unit === null) b.unit = unit;
      if (unit === b.unit) b.amount = round(b.amount + Number(m[1]), 2);
    }
    const list2 = [...bonuses.values()].filter((b) => b.count > 0).map((b) => Object.assign(b, { unit: b.unit || "", label: `+${b.amount}${b.unit || ""}` }));
    list2.sort((a, b) => (a.unit === "%") !== (b.unit === "%") ? (a.unit === "%" ? -1 : 1) : b.amount - a.amount);
    const coins = list2.find((b) => b.name === "Coins");
    return {
      relics, total: relics.length, catalogTotal: en.length, owned: relics.filter((r) => r.owned).length, unknownOwned: relics.filter((r) => r.owned && !r.known).length,
      bonuses: list2, biggest: list2.find((b) => b.unit === "%") || null, coinBonus: coins ? coins.amount : 0,
      showcase: showcase.map((i) => relics[i]).filter(Boolean), sources: [...new Set(relics.map((r) => r.source).filter(Boolean))],
    };
  };

  const THEME_KEYS = [["tower", ["towerUnlocked", "diceTowers"]], ["background", ["backgroundUnlocked", "diceBackgrounds"]], ["menu", ["menuUnlocked"]], ["profileBanner", ["profileBannerUnlocked"]], ["guardian", ["guardianSkinUnlocked"]], ["song", ["trackAvailable"]]];
  const THEME_NAMES = { profileBanner: "Profile banner", song: "Songs", guardian: "Guardian skins" };
  S.themes = (c) => {
    const defs = obj(c.lib.THEME_CATEGORY_DEFINITIONS);
    const set = (v) => v === true || (typeof v === "number" && v > 0);
    const categories = THEME_KEYS.map(([key, flags]) => {
      let rows = [];
      try {
        rows = list(c.lib.listThemeCatalogRowsByCategory(key));
      } catch (_) {
        rows = [];
      }
      const lists = flags.map((f) => list(c.root[f]));
      const isOwned = (i) => lists.some((l) => set(l[i]));
      const ownedRows = rows.filter((r) => isOwned(num(r.catalogIndex)));
      const flagCount = Math.max(0, ...lists.map((l) => l.filter(set).length));
      const def = obj(defs[key]);
      const each = rows.length ? num(rows[0].passiveCoinBonusPerOwnedPercent) : num(def.passiveCoinBonusPerOwnedPercent);
      return {
        key, name: THEME_NAMES[key] || def.label || key[0].toUpperCase() + key.slice(1), total: rows.length, owned: rows.length ? ownedRows.length : flagCount,
        unknownOwned: Math.max(0, flagCount - ownedRows.length), each, names: ownedRows.map((r) => r.name), missing: rows.filter((r) => !isOwned(num(r.catalogIndex))).map((r) => r.name), hasNames: key !== "song",
      };
    });
    const owned = {};
    const total = {};
    for (const cat of categories) { owned[cat.key] = cat.owned; total[cat.key] = cat.total; }
    let multiplier = 1;
    let maxMultiplier = 1;
    try {
      const r = c.lib.computeThemePassiveCoinBonus(owned, total) || {};
      multiplier = isNum(r.multiplier) ? r.multiplier : 1;
      maxMultiplier = isNum(r.maxMultiplier) ? r.maxMultiplier : 1;
    } catch (_) {
      multiplier = 1 + sum(categories.map((x) => (x.each / 100) * x.owned));
      maxMultiplier = 1 + sum(categories.map((x) => (x.each / 100) * x.total));
    }
    const bonusCats = categories.filter((x) => x.each > 0);
    const e = c.ex;
    return {
      categories, multiplier, maxMultiplier, owned: sum(bonusCats.map((x) => x.owned)), total: sum(bonusCats.map((x) => x.total)),
      selected: { tower: e.SelectedTower ?? null, background: e.SelectedBackground ?? null, menu: e.SelectedMenu ?? null, banner: e.SelectedProfileBanner ?? null },
      skinsBought: num(e.TotalSkinsBought),
    };
  };

  const WORKSHOP_CATS = [
    ["attack", "Attack", "UpgradeWorkshopLevel", "PresetUpgradeWorkshopLevel", "EnhancementLevel", "PresetEnhancementLevel", "TotalCoinsSpentAttackEnhancements"],
    ["defense", "Defense", "UpgradeWorkshopDefenseLevel", "PresetUpgradeWorkshopDefenseLevel", "EnhancementDefenseLevel", "PresetEnhancementDefenseLevel", "TotalCoinsSpentDefenseEnhancements"],
    ["utility", "Utility", "UpgradeWorkshopUtilityLevel", "PresetUpgradeWorkshopUtilityLevel", "EnhancementUtilityLevel", "PresetEnhancementUtilityLevel", "TotalCoinsSpentUtilityEnhancements"],
  ];
  S.workshop = (c) => {
    const e = c.ex;
    const stats = list(c.lib.getWorkshopStatDefinitions());
    const enh = list(c.lib.getWorkshopEnhancementDefinitions());
    const names = list(e.WorkshopPresetName);
    const count = names.length || 5;
    const reading = obj(c.lib.readWorkshopFromSaveRoot(c.root));
    const meta = obj(reading.meta);
    const current = num(e.CurrentWorkshopPreset);
    const blocks = (key, n) => {
      const all = list(e[key]).map(num);
      const size = Math.floor(all.length / n);
      return Array.from({ length: n }, (_, p) => (size > 0 ? all.slice(p * size, (p + 1) * size) : []));
    };
    const presetBlocks = WORKSHOP_CATS.map(([, , , pk, , pe]) => ({ levels: blocks(pk, count), enh: blocks(pe, count) }));
    const anyPresetLevel = presetBlocks.some((b) => b.levels.some((l) => l.some((v) => v > 0)));
    const overReported = new Set();
    const statRow = (def, level) => {
      const values = list(def.values);
      const coins = list(def.coins);
      const max = isNum(def.maxLevel) ? def.maxLevel : values.length - 1;
      const atMax = level >= max;
      if (level > max && !overReported.has(def.name)) {
        overReported.add(def.name);
        c.unknown("Workshop level", def.name, `level ${level} is above the catalog max ${max}`);
      }
      return {
        key: def.key, name: def.name, level, maxLevel: max, value: values[level] !== undefined ? values[level] : values[values.length - 1],
        next: level < max ? values[level + 1] : null, nextCost: level < max ? num(coins[level + 1]) : null,
        toMax: sum(coins.slice(level + 1, max + 1)), atMax, overMax: level > max, levelsLeft: Math.max(0, max - level),
      };
    };
    const categoryOf = (ci, levels, enhLevels) => {
      const [key, name] = WORKSHOP_CATS[ci];
      const defs = stats.filter((d) => d.category === key);
      const rows = defs.map((d, i) => statRow(d, num(levels[i])));
      const edefs = enh.filter((d) => d.category === key);
      const enhancements = edefs.map((d, i) => ({ key: d.key, name: d.name, level: num(enhLevels[i]), maxLevel: d.maxLevel ?? null, atMax: d.maxLevel !== undefined && num(enhLevels[i]) >= d.maxLevel }));
      return {
        key, name, stats: rows, enhancements, maxed: rows.filter((r) => r.atMax).length, total: rows.length, levels: sum(rows.map((r) => r.level)),
        maxLevels: sum(rows.map((r) => r.maxLevel)), levelsLeft: sum(rows.map((r) => r.levelsLeft)), coinsToMax: sum(rows.map((r) => r.toMax)),
      };
    };
    const liveCats = WORKSHOP_CATS.map((cat, ci) => categoryOf(ci, list(e[cat[2]]), list(e[cat[4]])));
    const presets = [];
    for (let p = 0; p < count; p += 1) {
      const saved = presetBlocks.some((b) => b.levels[p].some((v) => v > 0));
      const useLive = p === current && (!saved || !anyPresetLevel);
      const cats = useLive ? liveCats : WORKSHOP_CATS.map((_, ci) => categoryOf(ci, presetBlocks[ci].levels[p], presetBlocks[ci].enh[p]));
      presets.push({
        index: p, name: presetName(names[p], p), current: p === current, empty: !saved && !useLive, source: useLive ? "live" : "preset", categories: cats,
        maxed: sum(cats.map((x) => x.maxed)), total: sum(cats.map((x) => x.total)), levelsLeft: sum(cats.map((x) => x.levelsLeft)),
        enhancementLevels: sum(cats.map((x) => sum(x.enhancements.map((h) => h.level)))),
      });
    }
    const live = presets.find((p) => p.current && !p.empty) || presets.find((p) => !p.empty) || null;
    const unlock = list(e.UpgradeTierUnlocked);
    const pick = (a, b) => (isNum(a) ? a : num(b));
    return {
      presets, currentPreset: current, live, statTotal: stats.length, enhancementTotal: enh.length, maxed: live ? live.maxed : 0, levelsLeft: live ? live.levelsLeft : 0,
      coinsSpent: pick(meta.totalCoinsSpentWorkshop, e.TotalCoinsSpentWorkshop), enhancementCoinsSpent: pick(meta.totalCoinsSpentEnhancements, e.TotalCoinsSpentEnhancements),
      enhancementSpentByCategory: WORKSHOP_CATS.map(([key, name, , , , , coins]) => ({ key, name, coins: num(e[coins]) })),
      upgradesBought: pick(meta.totalUpgradesBought, e.TotalWorkshopUpgradesBought), unlockGroups: unlock.filter((v) => v === true).length, unlockGroupsTotal: unlock.length,
      presetsSaved: presets.filter((p) => p.source === "preset" && !p.empty).length,
    };
  };

  const GUARD_LABELS = { percentage: "Damage", cooldown: "Cooldown", targets: "Targets", multiplier: "Multiplier", recoveryAmount: "Recovery amount", maxRecovery: "Max recovery", findChance: "Find chance", doubleFindChance: "Double find chance", duration: "Duration", cashBonus: "Cash bonus", rangeBonus: "Range bonus" };
  const costKey = (s) => (s === "percentage" ? "attackCost" : s === "recoveryAmount" ? "recoveryCost" : `${s}Cost`);
  S.guardian = (c) => {
    const reading = obj(c.lib.readGuardiansFromSaveRoot(c.root));
    const tables = obj(c.lib.guardianUpgrades);
    const defs = {};
    for (const key of Object.keys(tables)) {
      const rows = list(tables[key]);
      const first = obj(rows[0]);
      const statKeys = Object.keys(first).filter((k) => k !== "level" && !k.endsWith("Cost"));
      defs[key] = statKeys.map((stat) => {
        const values = rows.map((r) => obj(r)[stat]);
        let maxLevel = 0;
        values.forEach((v, i) => { if (v !== undefined && v !== null && v !== "") maxLevel = i; });
        return { key: stat, label: GUARD_LABELS[stat] || stat[0].toUpperCase() + stat.slice(1), values, costs: rows.map((r) => num(obj(r)[costKey(stat)])), maxLevel };
      });
    }
    const statAt = (d, level) => ({
      key: d.key, label: d.label, level, maxLevel: d.maxLevel, spent: sum(d.costs.slice(1, level + 1)), toMax: sum(d.costs.slice(level + 1, d.maxLevel + 1)),
      atMax: level >= d.maxLevel, value: d.values[level] !== undefined ? String(d.values[level]) : "", next: level < d.maxLevel ? String(d.values[level + 1] ?? "") : "",
      nextCost: level < d.maxLevel ? d.costs[level + 1] : null,
    });
    const chipAt = (ch, levels) => {
      const d = defs[ch.targetKey];
      if (!d) {
        c.unknown("Guardian chip", ch.type || ch.slot, ch.type ? `${ch.type} has no upgrade table` : "unlocked");
        return list(levels).map((l, i) => ({ key: `stat${i + 1}`, label: `Stat ${i + 1}`, level: num(l), maxLevel: null, atMax: false, value: "", next: "", nextCost: null, spent: 0, toMax: 0 }));
      }
      return d.map((s, i) => statAt(s, num(list(levels)[i])));
    };
    const chips = list(reading.chips).filter((ch) => ch && (ch.type || ch.unlocked)).map((ch) => {
      const stats = chipAt(ch, ch.statLevels);
      return { index: num(ch.slot), type: ch.type || "", name: ch.label || ch.type || `Chip #${ch.slot}`, unlocked: !!ch.unlocked, known: !!defs[ch.targetKey], stats, maxed: stats.every((s) => s.atMax), toMax: sum(stats.map((s) => s.toMax)), spent: sum(stats.map((s) => s.spent)), equippedSlot: num(ch.equippedSlot) };
    });
    const skins = list(reading.skins).map((s, i) => ({ index: num(s.index ?? i), name: trimText(s.name) || `Skin #${i}`, owned: !!s.owned, selected: !!s.selected }));
    const e = c.ex;
    const presets = list(e.GuardianPresets).filter(isObj).map((p, index) => {
      const slotsUnlocked = num(p.SlotsUnlocked);
      const levels = list(p.ChipLevel);
      const slots = list(p.ChipSlot).slice(0, slotsUnlocked).map((v) => {
        const i = typeof v === "number" ? v : -1;
        const ch = i >= 0 ? chips.find((x) => x.index === i) : null;
        if (!ch) return null;
        return Object.assign({}, ch, { stats: chipAt({ targetKey: ch.type.toLowerCase(), type: ch.type, slot: ch.index }, levels.slice(i * 3, i * 3 + 3)) });
      });
      const skin = skins.find((s) => s.index === num(p.SkinIndex));
      return { index, name: presetName(p.Name, index), current: num(e.CurrentGuardianPreset) === index, unlocked: p.Unlocked === true, slotsUnlocked, slots, skin: skin ? skin.name : null };
    });
    const unlocked = chips.filter((ch) => ch.unlocked);
    return {
      unlocked: !!reading.guardianUnlocked, chips, chipsUnlocked: unlocked.length, chipsTotal: chips.length,
      statsMaxed: sum(unlocked.map((ch) => ch.stats.filter((s) => s.atMax).length)), statsTotal: sum(unlocked.map((ch) => ch.stats.length)),
      equipped: chips.filter((ch) => ch.equippedSlot >= 0), slotsUnlocked: num(e.GuardianSlotsUnlocked), skins, skinsOwned: skins.filter((s) => s.owned).length,
      skin: (skins.find((s) => s.selected) || {}).name || null, presets, currentPreset: num(e.CurrentGuardianPreset), bits: num(e.Bits),
      bitsEarned: num(e.TotalBitsEarned), bitsSpent: num(e.TotalBitsSpent), totalDamage: num(e.TotalGuardianDamage), totalCoins: num(e.TotalGuardianCoins), totalCatches: num(e.TotalGuardianCatches),
    };
  };

  const botValue = (s, level) => round(num(s.base) + num(s.perLevel) * level, 3);
  const botShown = (unit, v) => (unit === "x" ? `×${v}` : unit === "M" ? `${v}m` : `${v}${unit || ""}`);
  S.bots = (c) => {
    const reading = obj(c.lib.readBotsFromSaveRoot(c.root));
    const defs = list(c.lib.BOT_UPGRADES_DATA);
    const e = c.ex;
    const botRow = (b, i) => {
      const def = defs.find((d) => d.name === b.name) || defs[i] || null;
      if (!def && b.unlocked) c.unknown("Bot", b.name || i, "unlocked");
      const stats = def ? list(def.statOrder).map((key, k) => {
        const s = list(def.stats).find((x) => x.key === key) || {};
        const level = num(list(b.levels)[k]);
        const max = num(s.maxLevel);
        const costs = list(s.costs);
        return {
          key, label: s.label || key, level, maxLevel: max, base: botShown(s.unit, botValue(s, 0)), value: botShown(s.unit, botValue(s, level)),
          next: level < max ? botShown(s.unit, botValue(s, level + 1)) : "", nextCost: level < max ? num(costs[level + 1]) : null,
          spent: sum(costs.slice(1, level + 1)), toMax: sum(costs.slice(level + 1, max + 1)), atMax: level >= max, rangeValue: key === "range" ? botValue(s, level) : null,
          labLevel: num(obj(obj(reading.labLevels)[b.name])[key]),
        };
      }) : [];
      return {
        index: i, name: def ? def.label || def.name : b.name || `Bot #${i}`, known: !!def, unlocked: !!b.unlocked, active: !!b.active, stats,
        plus: def && def.plus ? { label: def.plus.label, unlocked: !!b.plusUnlocked, unlockStoneCost: num(def.plus.unlockStoneCost), stats: [] } : null,
        labs: def ? list(def.labInfo).map((l) => ({ name: l.name, level: 0, maxLevel: l.maxLevel, maxValue: l.maxValue })) : [],
        spent: sum(stats.map((s) => s.spent)), toMax: sum(stats.map((s) => s.toMax)), maxed: stats.filter((s) => s.atMax).length, statCount: stats.length,
      };
    };
    const bots = list(reading.bots).map(botRow);
    const readerPresets = list(reading.presets);
    const exportLists = defs.map((d) => list(e[`${String(d.name).replace(/\s+/g, "")}Presets`]));
    const count = Math.max(readerPresets.length, ...exportLists.map((l) => l.length));
    const names = list(e.BotPresetName);
    const current = isNum(reading.currentPreset) ? reading.currentPreset : num(e.CurrentBotPreset);
    const presets = [];
    for (let p = 0; p < count; p += 1) {
      let pbots;
      if (exportLists.some((l) => l.length)) {
        pbots = defs.map((d, i) => {
          const rec = obj(exportLists[i][p]);
          const lv = list(rec.Levels).map(num);
          // The save keeps secondary, range, cooldown, primary; the definitions list primary, cooldown, secondary, range.
          const levels = lv.length === 4 ? [lv[3], lv[2], lv[0], lv[1]] : lv;
          return botRow({ name: d.name, unlocked: rec.Unlocked === true, active: rec.Active === true, plusUnlocked: rec.PlusUnlocked === true, plusLevel: num(rec.PlusLevel), levels }, i);
        });
      } else {
        pbots = list(obj(readerPresets[p]).bots).map(botRow);
      }
      const unlockedBots = pbots.filter((b) => b.unlocked);
      presets.push({
        index: p, name: trimText(names[p]) || presetName(obj(readerPresets[p]).name, p), current: p === current, bots: pbots,
        active: pbots.filter((b) => b.active).map((b) => b.name), medalsSpent: sum(unlockedBots.map((b) => b.spent)), empty: unlockedBots.length === 0,
      });
    }
    return {
      bots, unlocked: bots.filter((b) => b.unlocked).length, active: bots.filter((b) => b.active).length, total: bots.length, presets, currentPreset: current,
      medals: num(e.Medals), medalsEarned: num(e.TotalMedalsEarned), medalsSpent: isNum(reading.totalMedalsSpent) ? reading.totalMedalsSpent : num(e.TotalMedalsSpent),
      totalCoins: num(e.TotalBotCoins), totalDamage: num(e.TotalBotDamage), totalStuns: num(e.TotalBotStuns),
      synchronicity: { unlocked: e.SynchronicityUnlocked === true, level: num(e.SynchronicityLevel), slots: num(e.SynchronicitySlots), bots: list(e.SynchronicityBots).filter((x) => typeof x === "string") },
    };
  };

  const PERK_LABS = { unlock_perks: "unlocked", waves_required: "wavesRequired", standard_perks_bonus: "standardBonus", perk_option_quantity: "optionQuantity", first_perk_choice: "firstChoice", improve_trade_off_perks: "tradeOffBonus", auto_pick_perks: "autoPick", ban_perks: "banSlots", auto_pick_ranking: "rankingSlots" };
  S.perks = (c) => {
    const e = c.ex;
    const entry = (index) => {
      const row = c.perkCatalog.get(index);
      if (!row) c.unknown("Perk", index, "perk choice");
      return { index, name: row ? row.name : `Perk #${index}`, pool: row ? row.pool : "standard" };
    };
    const labs = {};
    const labRows = c.model.labs ? c.model.labs.rows : [];
    for (const slug of Object.keys(PERK_LABS)) {
      const l = labRows.find((r) => r.slug === slug);
      labs[PERK_LABS[slug]] = l ? { name: l.name, level: l.level, maxLevel: l.maxLevel } : null;
    }
    const lv = (k) => (labs[k] ? labs[k].level : 0);
    const banned = list(e.BannedPerksIndex).map((v) => num(v)).filter((v) => v >= 0);
    const seen = new Set();
    const ranking = [];
    for (const v of list(e.AutoPickOrder)) {
      const i = num(v);
      if (seen.has(i) || banned.includes(i)) continue;
      seen.add(i);
      ranking.push(Object.assign(entry(i), { rank: ranking.length + 1, counted: ranking.length + 1 <= lv("rankingSlots") }));
    }
    const cat = [...c.perkCatalog.values()];
    return {
      banned: banned.map(entry), ranking, rankingSlots: lv("rankingSlots"), banSlots: lv("banSlots"),
      first: isNum(e.FirstPerkIndex) && e.FirstPerkIndex >= 0 ? entry(e.FirstPerkIndex) : null,
      firstTradeOff: isNum(e.FirstTradeOffPerkIndex) && e.FirstTradeOffPerkIndex >= 0 ? entry(e.FirstTradeOffPerkIndex) : null,
      autoPick: e.AutoPickPerk === true, autoPickUnlocked: lv("autoPick") > 0, labs, optionsPerOffer: 2 + lv("optionQuantity"),
      standardBonus: lv("standardBonus"), tradeOffBonus: lv("tradeOffBonus"), catalogSize: cat.length,
      pools: [["standard", "Standard"], ["ultimate_weapon", "Ultimate weapon"], ["trade_off", "Trade-off"]].map(([key, label]) => ({ key, label, count: cat.filter((p) => p.pool === key).length })),
    };
  };

  S.vault = (c) => {
    const reading = obj(c.lib.readVaultFromSaveRoot(c.root));
    const v29 = obj(reading.v29);
    const levels = obj(v29.levels);
    for (const id of list(v29.unknownVaultIds)) c.unknown("Vault upgrade", id, "not in the v29 catalog");
    for (const id of list(v29.unknownGroups)) c.unknown("Vault group", id, "not in the v29 catalog");
    const vo = obj(c.ex.Vault);
    const trees = [["power", "Power", c.lib.VAULT_V29_POWER], ["harmony", "Harmony", c.lib.VAULT_V29_HARMONY], ["enemy", "Enemies", c.lib.VAULT_V29_ENEMY]].map(([kind, name, tree]) => {
      const categories = list(obj(tree).categories).map((g) => {
        const unlocked = g.autoUnlocked === true || num(levels[c.lib.vaultV29RowKey(kind, g.key, "__unlock__")]) > 0;
        const upgrades = list(g.upgrades).map((u) => {
          const rowName = kind === "enemy" ? `${u.enemy}:${u.stat}` : u.name;
          const level = num(levels[c.lib.vaultV29RowKey(kind, g.key, rowName)]);
          const costs = list(u.levelCosts).map(num);
          return { name: kind === "enemy" ? `${u.enemy}: ${u.stat}` : u.name, level, maxLevel: costs.length, atMax: level >= costs.length, nextCost: level < costs.length ? costs[level] : null, spent: sum(costs.slice(0, level)), toMax: sum(costs.slice(level)) };
        });
        return { key: g.key, name: g.name, unlocked, unlockCost: num(g.unlockCost), upgrades, levels: sum(upgrades.map((u) => u.level)), maxLevels: sum(upgrades.map((u) => u.maxLevel)), spent: sum(upgrades.map((u) => u.spent)) };
      });
      return { kind, name, categories, upgrades: categories.flatMap((g) => g.upgrades) };
    });
    const groups = trees.flatMap((t) => t.categories);
    const respec = parseDate(vo.LastRespecDate);
    return {
      present: Object.keys(vo).length > 0, verified: false, trees, groupsUnlocked: list(vo.UnlockedGroups).length, groupsTotal: groups.length,
      upgradeCount: num(v29.upgradeCount), keys: isNum(reading.keys) ? reading.keys : num(c.ex.Keys), keysEarned: num(reading.totalKeysEarned),
      keysSpent: sum(groups.map((g) => g.spent)) + sum(groups.filter((g) => g.unlocked).map((g) => g.unlockCost)), freeRespecs: num(vo.FreeRespecsAvailable),
      lastRespec: respec && respec.getFullYear() > 2000 ? respec : null, viewed: vo.HasViewedVault === true,
    };
  };

  S.milestones = (c) => {
    const waves = list(c.lib.MILESTONE_WAVES).map(num);
    const perTier = waves.length || 23;
    const tracks = list(c.lib.MILESTONE_TIER_TRACKS);
    const free = list(c.ex.MilestonesRewardClaimed);
    const prem = list(c.ex.MilestonesRewardPremiumClaimed);
    const owned = list(c.ex.MilestonesPremiumUnlocked);
    const tierRows = c.model.tiers ? c.model.tiers.rows : [];
    const tierNums = [...new Set(tracks.map((t) => num(t.tier)))].sort((a, b) => a - b);
    const tiers = tierNums.map((tier) => {
      const best = num((tierRows.find((r) => r.tier === tier) || {}).wave);
      const track = Math.floor((tier - 1) / 3);
      const premiumOwned = owned[track] === true;
      const lane = (kind, flags, locked) => {
        const t = tracks.find((x) => num(x.tier) === tier && x.track === kind);
        return list(t && t.waveRewards).map((w) => {
          const pos = tier * perTier + waves.indexOf(num(w.wave));
          const claimed = flags[pos] === true;
          const reached = best >= num(w.wave);
          return { wave: num(w.wave), rewards: w.rewards, claimed, reached, locked, ready: reached && !claimed && !locked };
        });
      };
      const f = lane("standard", free, false);
      const p = lane("premium", prem, !premiumOwned);
      return {
        tier, best, track, premiumOwned, free: f, premium: p, freeClaimed: f.filter((x) => x.claimed).length, premiumClaimed: p.filter((x) => x.claimed).length,
        reached: f.filter((x) => x.reached).length, ready: f.concat(p).filter((x) => x.ready).length,
      };
    });
    const trackCount = owned.length || 8;
    const trackRows = Array.from({ length: trackCount }, (_, index) => {
      const ts = tiers.filter((t) => t.track === index);
      return { index, owned: owned[index] === true, from: ts.length ? ts[0].tier : index * 3 + 1, to: ts.length ? ts[ts.length - 1].tier : index * 3 + 3, claimed: sum(ts.map((t) => t.premiumClaimed)), total: sum(ts.map((t) => t.premium.length)) };
    });
    const all = (k) => tiers.flatMap((t) => t[k]);
    return {
      tiers, tracks: trackRows, freeClaimed: all("free").filter((x) => x.claimed).length, freeTotal: all("free").length,
      premiumClaimed: all("premium").filter((x) => x.claimed).length, premiumTotal: all("premium").filter((x) => !x.locked).length,
      tracksOwned: trackRows.filter((t) => t.owned).length, tracksTotal: trackRows.length, reached: all("free").filter((x) => x.reached).length,
      readyFree: all("free").filter((x) => x.ready).length, readyPremium: all("premium").filter((x) => x.ready).length,
    };
  };

  S.presets = (c) => {
    const e = c.ex;
    const m = c.model;
    const find = (sec, i) => (sec && list(sec.presets).find((p) => p.index === i)) || null;
    const rows = list(e.GlobalPresets).filter(isObj).map((p, index) => {
      const indexes = { workshop: num(p.WorkshopIndex), cards: num(p.CardsIndex), modules: num(p.ModulesIndex), bots: num(p.BotsIndex), guardian: num(p.GuardiansIndex) };
      return {
        index, name: presetName(p.Name, index), current: num(e.CurrentGlobalPreset) === index, indexes,
        parts: { workshop: find(m.workshop, indexes.workshop), cards: find(m.cards, indexes.cards), modules: find(m.modules, indexes.modules), bots: find(m.bots, indexes.bots), guardian: find(m.guardian, indexes.guardian) },
      };
    });
    const auto = [["TierPreset", "Tier runs"], ["TournamentPreset", "Tournaments"], ["DissonantPreset", "Battle conditions"]].map(([key, label]) => {
      const index = isNum(e[key]) ? e[key] : -1;
      const row = rows.find((r) => r.index === index);
      return { key, label, index, preset: row ? row.name : null, set: !!row };
    });
    return { rows, auto, current: num(e.CurrentGlobalPreset) };
  };

  const YEAR_GROUPS = ["Battles", "Tournaments", "Ultimate weapons", "Modules", "Enemies destroyed", "Deaths", "Missions", "Other"];
  function yearGroup(k) {
    if (k.startsWith("Game") || k.includes("CardsPulled")) return "Battles";
    if (k.startsWith("Tournament")) return "Tournaments";
    if (/^(ChainLightning|SmartMissil|DeathWave|ChronoField|InnerLandMines|GoldenTower|PoisonSwamp|BlackHole|Spotlight)/.test(k)) return "Ultimate weapons";
    if (k.startsWith("Modules")) return "Modules";
    if (k.startsWith("Killed")) return "Enemies destroyed";
    if (k.startsWith("DiedTo")) return "Deaths";
    if (k.includes("Missions")) return "Missions";
    return "Other";
  }
  function yearLabel(k) {
    let s = k.replace(/^Game/, "").replace(/^Killed/, "").replace(/Missils/g, "Missiles");
    const died = s.startsWith("DiedTo");
    if (died) s = s.slice(6);
    let label = labelFromKey(s);
    if (died) label = "Died to " + (label ? label[0].toLowerCase() + label.slice(1) : "");
    return label.replace(/^Is\b/, "Wave skip (IS)");
  }
  S.year = (c) => {
    const entries = list(c.ex.WrappedStats).filter(isObj).filter((w) => num(w.Year) > 0).sort((a, b) => num(b.Year) - num(a.Year));
    const byYear = new Map(entries.map((w) => [num(w.Year), w]));
    const exportYear = c.exportedAt ? c.exportedAt.getFullYear() : null;
    const ratio = (v, p) => (p !== null && p > 0 ? v / p : null);
    const years = entries.map((w) => {
      const year = num(w.Year);
      const prevEntry = byYear.get(year - 1) || null;
      const counters = Object.keys(w).filter((k) => k !== "Year" && isNum(w[k])).map((k) => {
        const prev = prevEntry && isNum(prevEntry[k]) ? prevEntry[k] : null;
        return { key: k, group: yearGroup(k), label: yearLabel(k), value: w[k], prev, ratio: ratio(w[k], prev) };
      });
      const deaths = counters.filter((x) => x.group === "Deaths").map((x) => ({ name: x.label.replace(/^Died to /, ""), count: x.value, prev: x.prev })).sort((a, b) => b.count - a.count);
      const deathRuns = sum(deaths.map((d) => d.count));
      const killed = counters.filter((x) => x.group === "Enemies destroyed");
      const hl = (label, key) => {
        const x = counters.find((k) => k.key === key);
        return x ? { label, value: x.value, prev: x.prev, ratio: x.ratio } : null;
      };
      const enemies = killed.length ? { label: "Enemies destroyed", value: sum(killed.map((k) => k.value)), prev: prevEntry ? sum(killed.map((k) => num(k.prev))) : null } : null;
      if (enemies) enemies.ratio = ratio(enemies.value, enemies.prev);
      const highlights = [hl("Battles", "GameBattlesStarted"), hl("Waves cleared", "GameWavesCleared"), enemies, hl("Modules earned", "ModulesEarnedAmount")].filter(Boolean);
      const gt = hl("Golden Tower coins", "GoldenTowerCoinAmount");
      if (gt) gt.gold = true;
      const heroStats = [hl("Battles", "GameBattlesStarted"), hl("Waves cleared", "GameWavesCleared"), enemies, gt, hl("Modules earned", "ModulesEarnedAmount"), hl("Promotions", "TournamentPromotionsAmount")].filter(Boolean);
      const leagues = list(c.lib.TOURNAMENT_LEAGUE_LIST);
      return {
        year, partial: year === exportYear, prevYear: prevEntry ? year - 1 : null, counters,
        groups: YEAR_GROUPS.filter((g) => counters.some((x) => x.group === g)),
        nemesis: deaths.length ? { name: deaths[0].name, count: deaths[0].count, share: deathRuns > 0 ? deaths[0].count / deathRuns : 0, deathRuns } : null,
        deaths, highlights, heroStats,
        tournaments: { played: num(w.TournamentAmount), promotions: num(w.TournamentPromotionsAmount), demotions: num(w.TournamentDemotionsAmount), highestLeague: isNum(w.TournamentHighestLeague) ? leagues[w.TournamentHighestLeague] || null : null },
        weapons: counters.filter((x) => x.group === "Ultimate weapons" && x.key.endsWith("Amount") && x.value).map((x) => ({ name: x.label.replace(/ amount$/i, ""), uses: x.value, prev: x.prev })).sort((a, b) => b.uses - a.uses),
        timeInBattle: num(w.GameTimeInBattle),
      };
    });
    return { years, latest: years[0] || null };
  };

  const LIFE_GROUPS = [
    ["Coins", /Coins|Cash|Interest/, "TotalCoinsEarnedFrom"], ["Enemies destroyed", /EnemiesDestroyed|Catches|Stuns/, "TotalEnemiesDestroyedBy"],
    ["Damage", /Damage|Lifesteal|DeathDefy/, "TotalDamageBy"], ["Currencies", /Gems|Stones|Medals|Cells|Keys|Tokens|Bits/, null],
    ["Upgrades", /Upgrades|Merges|Modules|Skins|Research/, null], ["Waves", /Waves|LandMinesSpawned/, null], ["Other", /.*/, null],
  ];
  S.lifetime = (c) => {
    const e = c.ex;
    const rows = Object.keys(e).filter((k) => k.startsWith("Total") && !k.endsWith("ThisRound") && isNum(e[k])).map((key) => {
      let label = labelFromKey(key.replace(/^Total/, ""));
      if (label === "Enemies destroyed normal") label = "Enemies destroyed: basic";
      const g = LIFE_GROUPS.find(([, re]) => re.test(key));
      return { key, label, value: e[key], group: g[0], split: !!(g[2] && key.startsWith(g[2])) };
    });
    const groups = LIFE_GROUPS.map(([name]) => {
      const gr = rows.filter((r) => r.group === name);
      const split = gr.filter((r) => r.split && r.value > 0);
      const splitTotal = split.length >= 2 ? sum(split.map((r) => r.value)) : null;
      for (const r of gr) r.share = r.split && splitTotal ? r.value / splitTotal : null;
      return { name, rows: gr, count: gr.length, splitTotal };
    }).filter((g) => g.rows.length);
    const head = (label, key) => (isNum(e[key]) ? { label, key, value: e[key] } : null);
    return {
      rows, count: rows.length, groups,
      headline: [head("Coins earned", "TotalCoinsEarned"), head("Enemies destroyed", "TotalEnemiesDestroyed"), head("Waves completed", "TotalWavesCompleted"), head("Damage dealt", "TotalDamageDealt")].filter(Boolean),
    };
  };

  S.wallet = (c) => {
    const e = c.ex;
    const v = (k) => (k && isNum(e[k]) ? e[k] : null);
    const mod = c.model.modules;
    const coinParts = [
      { name: "Workshop", value: num(e.TotalCoinsSpentWorkshop) }, { name: "Enhancements", value: num(e.TotalCoinsSpentEnhancements) },
      { name: "Labs", value: num(e.TotalCoinsSpentOnResearch) },
      { name: "Modules", value: (mod ? sum(mod.inventory.map((m) => m.coinsSpent)) : 0) + sum(list(e.SlotCoinsSpent)) },
    ];
    const cur = (key, name, color, bal, earned, spent, note) => ({ key, name, color, balance: v(bal), earned: v(earned), spent: typeof spent === "number" ? spent : v(spent), note: note || "" });
    return {
      currencies: [
        cur("coins", "Coins", "#f2c14e", "Coins", "TotalCoinsEarned", sum(coinParts.map((p) => p.value)), "workshop, enhancements, labs and modules"),
        cur("gems", "Gems", "#ff6b7d", "Gems", "TotalGemsEarned", "TotalGemsSpentOnModules", "on modules only"),
        cur("stones", "Stones", "#4fe08c", "Stones", "TotalStonesEarned", "TotalStonesSpent"),
        cur("medals", "Medals", "#ffa24c", "Medals", "TotalMedalsEarned", "TotalMedalsSpent"),
        cur("cells", "Cells", "#4fd8ff", "Cells", "TotalCellsEarned_v2", "TotalCellsSpent_v2"),
        cur("keys", "Keys", "#c58cff", "Keys", "TotalKeysEarned", "TotalKeysSpent"),
        cur("tokens", "Tokens", "#8aa3ff", "Tokens", "TotalTokensEarned", "TotalTokensSpent"),
        cur("bits", "Bits", "#c9cfe3", "Bits", "TotalBitsEarned", "TotalBitsSpent"),
      ],
      coinSpending: coinParts,
      shards: mod ? mod.shards : null,
      rerollShards: isNum(e.RerollShards) ? e.RerollShards : num(e.RerollTokens),
    };
  };

  S.overview = (c) => {
    const m = c.model;
    const ring = (key, label, sec, done, total) => (sec ? { key, label, done, total, pct: pct(done, total), full: total > 0 && done >= total } : null);
    const rings = [
      ring("cards", "Cards", m.cards, m.cards && m.cards.unlocked, m.cards && m.cards.total),
      ring("modules", "Modules", m.modules, m.modules && m.modules.collected, m.modules && m.modules.uniqueTotal),
      ring("uws", "Ultimate Weapons", m.ultimateWeapons, m.ultimateWeapons && m.ultimateWeapons.unlocked, m.ultimateWeapons && m.ultimateWeapons.total),
      ring("labs", "Labs", m.labs, m.labs && m.labs.maxed, m.labs && m.labs.total),
      ring("relics", "Relics", m.relics, m.relics && m.relics.owned, m.relics && m.relics.total),
      ring("themes", "Themes", m.themes, m.themes && m.themes.owned, m.themes && m.themes.total),
    ].filter(Boolean);
    const runs = m.battle ? m.battle.runs : [];
    const t = m.tournaments;
    return {
      rings,
      chart: runs.slice(-30).map((r) => ({ n: r.n, date: r.date, tournament: r.tournament, tier: r.tier, league: r.league, wave: r.wave, cph: r.cph })),
      chartAverage: m.battle ? m.battle.avgCph : 0,
      tournaments: t ? t.records.slice(-10) : [],
      promotionsThisYear: t ? t.promotionsThisYear : 0,
      researching: m.labs ? m.labs.running : [],
      labSpeed: m.labs ? m.labs.sameSpeed : null,
      loadout: m.modules ? m.modules.presets : [],
      yearTeaser: m.year ? m.year.latest : null,
      highestTier: m.tiers ? m.tiers.highest : null,
      currentTier: m.tiers ? m.tiers.currentRow : null,
      league: { highest: t ? t.highestLeague : null, current: t ? t.currentLeague : null, bestRank: t ? t.bestRank : null, bestWave: t ? t.bestWave : null },
      relicShowcase: m.relics ? m.relics.showcase : [],
      playSeconds: isNum(c.ex.PlayTime) ? c.ex.PlayTime : null,
    };
  };

  const SECTIONS = ["meta", "labs", "battle", "currentRun", "tiers", "tournaments", "cards", "modules", "ultimateWeapons", "relics", "themes", "workshop", "guardian", "bots", "perks", "vault", "milestones", "presets", "year", "lifetime", "wallet", "overview"];

  const errorText = (error) => (error && typeof error.message === "string" ? error.message : String(error));

  function build(lib, saveRoot, exportObject, options) {
    const opts = obj(options);
    const model = { format, errors: [], unknowns: [] };
    const seen = new Set();
    let exportedAt = null;
    if (opts.exportedAt instanceof Date && !Number.isNaN(opts.exportedAt.getTime())) exportedAt = opts.exportedAt;
    else exportedAt = parseDate(opts.exportedAt);
    const c = {
      lib: obj(lib), root: obj(saveRoot), ex: obj(exportObject), model,
      now: isNum(opts.now) ? opts.now : Date.now(), exportedAt, perkCatalog: new Map(), labReading: null,
      unknown(kind, id, note) {
        const key = `${kind}\u0000${id}`;
        if (seen.has(key)) return;
        seen.add(key);
        model.unknowns.push({ kind, id, note });
      },
    };
    try {
      for (const row of list(c.lib.listPerkCatalogRows())) if (row) c.perkCatalog.set(num(row.index), { name: row.name, pool: row.pool });
    } catch (error) {
      model.errors.push({ section: "perks", message: errorText(error) });
    }
    try {
      c.labReading = c.lib.readLabsFromSaveRoot(c.root);
    } catch (error) {
      model.errors.push({ section: "labs", message: errorText(error) });
    }
    for (const key of SECTIONS) {
      try {
        model[key] = S[key](c);
      } catch (error) {
        model[key] = null;
        if (!model.errors.some((e) => e.section === key)) model.errors.push({ section: key, message: errorText(error) });
      }
    }
    return model;
  }

  const api = { build, format, SECTIONS, labelFromKey, shareRows: (defs, source, total) => shareRows(defs, source, total, "history"), COIN_SOURCES };
  root.GameProfileData = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
