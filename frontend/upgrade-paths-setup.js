// Upgrade Paths setups: the save's workshop, card, module and bot presets, and a chosen setup
// worn by copying the save root and rewriting its live fields from those presets, so every
// reader and planner works on it unchanged. The export stores presets flat, one block per
// preset, so they are read here rather than by the library.
(function (root) {
  "use strict";

  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : isObj(v) && Array.isArray(v.values) ? v.values : []);
  const num = (v, d = 0) => {
    const n = typeof v === "number" ? v : Number(v);
    return Number.isFinite(n) ? n : d;
  };
  const field = (record, name) => (isObj(record) ? (record[name] !== undefined ? record[name] : record[name[0].toUpperCase() + name.slice(1)]) : undefined);
  const truthy = (v) => v === true || (typeof v === "number" && v > 0);

  const KINDS = ["workshop", "cards", "modules", "bots"];
  const LETTER = { workshop: "w", cards: "c", modules: "m", bots: "b" };
  const NOUN = { workshop: "workshop", cards: "card", modules: "module", bots: "bot" };
  const CURRENT = { workshop: "currentWorkshopPreset", cards: "currentPreset", modules: "currentModulePreset", bots: "currentBotPreset" };
  const GLOBAL_INDEX = { workshop: "workshopIndex", cards: "cardsIndex", modules: "modulesIndex", bots: "botsIndex" };
  const WORKSHOP_LISTS = ["upgradeWorkshopLevel", "upgradeWorkshopDefenseLevel", "upgradeWorkshopUtilityLevel", "enhancementLevel", "enhancementDefenseLevel", "enhancementUtilityLevel"];
  const BOT_LISTS = ["flameBotPresets", "thunderBotPresets", "goldenBotPresets", "amplifyBotPresets", "botBotPresets"];
  const BOT_NAMES = ["Flame Bot", "Thunder Bot", "Golden Bot", "Amplify Bot", "Bot Bot"];
  const PRESET_SLOTS = 5;

  const presetList = (name) => `preset${name[0].toUpperCase()}${name.slice(1)}`;
  const nameAt = (names, i) => {
    const n = list(names)[i];
    return typeof n === "string" && n.trim() ? n.trim() : "";
  };

  // ---- reading presets -------------------------------------------------------------------------

  function workshopPreset(r, index) {
    const blocks = [];
    for (const name of WORKSHOP_LISTS) {
      const live = list(r[name]);
      const flat = list(r[presetList(name)]);
      const len = live.length;
      if (!Array.isArray(r[name]) && !isObj(r[name])) return null;
      const block = flat.slice(index * len, (index + 1) * len);
      if (block.length !== len) return null;
      blocks.push(block.map((v) => Math.max(0, num(v))));
    }
    return blocks;
  }
  function workshopCount(r) {
    let count = Infinity;
    for (const name of WORKSHOP_LISTS) {
      const live = list(r[name]);
      const flat = r[presetList(name)];
      if (!Array.isArray(flat) && !isObj(flat)) return 0;
      if (live.length === 0) return 0;
      count = Math.min(count, Math.floor(list(flat).length / live.length));
    }
    return Number.isFinite(count) ? count : 0;
  }

  function cardPreset(r, index) {
    const names = list(r.presetName);
    const slots = list(r.slotPresetCardInt);
    const assigned = list(r.slotPresetCardAssignedBool);
    if (!names.length || slots.length % names.length !== 0) return null;
    const len = slots.length / names.length;
    if (index < 0 || index >= names.length) return null;
    const cards = list(r.cardActive).length || list(r.cardLevel).length;
    const active = [];
    for (let i = index * len; i < (index + 1) * len; i += 1) {
      const card = Math.floor(num(slots[i], -1));
      if (assigned[i] === true && card >= 0 && card < cards && !active.includes(card)) active.push(card);
    }
    return active;
  }

  function modulesByGuid(r) {
    const map = new Map();
    const add = (m) => {
      const guid = field(m, "guid");
      if (typeof guid === "string" && guid && !map.has(guid)) map.set(guid, m);
    };
    list(r.moduleEquipped).forEach(add);
    for (const s of list(r.assistModuleSlots)) add(field(s, "equippedModule"));
    list(r.modules).forEach(add);
    return map;
  }
  function modulePreset(r, index) {
    const p = list(r.modulePresets)[index];
    if (!isObj(p)) return null;
    const byGuid = modulesByGuid(r);
    let saved = 0;
    let missing = 0;
    const pick = (guids) =>
      list(guids).map((g) => {
        if (typeof g !== "string" || !g) return null;
        saved += 1;
        const m = byGuid.get(g);
        if (!m) missing += 1;
        return m ? g : null;
      });
    const primary = pick(field(p, "primaryModuleGuids"));
    const assist = pick(field(p, "assistModuleGuids"));
    return { name: typeof field(p, "name") === "string" ? field(p, "name") : "", primary, assist, saved, missing };
  }

  function botPreset(r, index) {
    let any = false;
    let found = false;
    const bots = BOT_LISTS.map((name) => {
      const rec = list(r[name])[index];
      if (!isObj(rec)) return null;
      found = true;
      const levels = list(field(rec, "levels")).map((v) => Math.max(0, num(v)));
      const selected = list(field(rec, "selectedLevels"));
      const run = selected.length === levels.length && levels.length ? selected.map((v, i) => Math.min(levels[i], Math.max(0, num(v)))) : levels;
      const active = truthy(field(rec, "active"));
      any = any || active;
      return { unlocked: truthy(field(rec, "unlocked")), active, levels, runLevels: run };
    });
    return found ? { bots, filled: any } : null;
  }

  function readKind(r, kind, index) {
    if (kind === "workshop") return index < workshopCount(r) ? workshopPreset(r, index) : null;
    if (kind === "cards") return cardPreset(r, index);
    if (kind === "modules") return modulePreset(r, index);
    return botPreset(r, index);
  }
  function holdsSomething(kind, p) {
    if (!p) return false;
    if (kind === "workshop") return p.some((block) => block.some((v) => v > 0));
    if (kind === "cards") return p.length > 0;
    if (kind === "modules") return p.primary.some(Boolean) || p.assist.some(Boolean);
    return p.filled;
  }
  function kindNames(r, kind) {
    if (kind === "workshop") return list(r.workshopPresetName);
    if (kind === "cards") return list(r.presetName);
    if (kind === "modules") return list(r.modulePresets).map((p) => field(p, "name"));
    return list(r.botPresetName);
  }
  function kindCount(r, kind) {
    if (kind === "workshop") return Math.max(workshopCount(r), list(r.workshopPresetName).length);
    if (kind === "cards") return list(r.presetName).length;
    if (kind === "modules") return list(r.modulePresets).length;
    return Math.max(list(r.botPresetName).length, ...BOT_LISTS.map((n) => list(r[n]).length), 0);
  }

  // ---- preset information ------------------------------------------------------------------------

  function presets(r) {
    const root0 = isObj(r) ? r : {};
    const current = {};
    for (const kind of KINDS) current[kind] = Math.max(0, Math.floor(num(root0[CURRENT[kind]])));
    const rawGlobals = list(root0.globalPresets).filter(isObj);
    const named = {};
    for (const kind of KINDS) named[kind] = new Set(rawGlobals.map((g) => Math.floor(num(field(g, GLOBAL_INDEX[kind]), current[kind]))));
    const kinds = {};
    for (const kind of KINDS) {
      const names = kindNames(root0, kind);
      const out = [];
      const count = Math.min(Math.max(kindCount(root0, kind), current[kind] + 1), 50);
      for (let index = 0; index < count; index += 1) {
        const p = readKind(root0, kind, index);
        const inGame = index === current[kind];
        if (!inGame && !holdsSomething(kind, p) && !(named[kind].has(index) && p)) continue;
        const entry = { index, name: nameAt(names, index) || `Preset ${index + 1}` };
        if (kind === "cards") entry.count = p ? p.length : 0;
        if (inGame && !p) entry.unread = true;
        out.push(entry);
      }
      kinds[kind] = out;
    }
    const info = { current, kinds, globals: [], currentGlobal: null };
    const currentGlobal = Math.floor(num(root0.currentGlobalPreset, -1));
    rawGlobals.forEach((g, index) => {
      const indices = {};
      const unreadable = [];
      const stored = {};
      for (const kind of KINDS) {
        const v = field(g, GLOBAL_INDEX[kind]);
        indices[kind] = v === undefined || v === null ? null : Math.floor(num(v, current[kind]));
        stored[kind] = indices[kind];
        const at = indices[kind] === null ? current[kind] : indices[kind];
        if (!readKind(root0, kind, at)) unreadable.push(kind);
      }
      const setup = normalize(stored, info);
      const custom = nameAt([field(g, "name")], 0);
      const entry = { index, name: custom || `Preset ${index + 1}`, named: !!custom, indices, setup, unreadable, inGame: index === currentGlobal };
      const k = key(setup);
      // Globals that resolve to the same presets are one choice (unreadable ones stay apart).
      const twin = unreadable.length ? null : info.globals.find((o) => !o.unreadable.length && key(o.setup) === k && sameIndices(o, entry, info));
      if (twin) {
        const better = (entry.named && !twin.named) || (entry.named === twin.named && entry.inGame && !twin.inGame);
        if (better) Object.assign(twin, { index: entry.index, name: entry.name, named: entry.named, indices: entry.indices });
        twin.inGame = twin.inGame || entry.inGame;
        return;
      }
      info.globals.push(entry);
    });
    const cg = info.globals.find((g) => g.inGame);
    info.currentGlobal = cg ? cg.index : null;
    for (const g of info.globals) delete g.named;
    return info;
  }
  function sameIndices(a, b, info) {
    return KINDS.every((kind) => {
      const x = a.indices[kind] === null ? info.current[kind] : a.indices[kind];
      const y = b.indices[kind] === null ? info.current[kind] : b.indices[kind];
      return x === y;
    });
  }

  const offered = (info, kind, n) => list(info && info.kinds && info.kinds[kind]).some((p) => p.index === n && !p.unread);

  // Per kind the stored number when it is offered and not the in-game preset, else null.
  function normalize(setup, info) {
    const s = isObj(setup) ? setup : {};
    const out = {};
    for (const kind of KINDS) {
      const n = s[kind];
      out[kind] = Number.isInteger(n) && n >= 0 && offered(info, kind, n) && n !== info.current[kind] ? n : null;
    }
    if (Number.isInteger(s.global)) out.global = s.global;
    return out;
  }
  function key(setup) {
    const s = isObj(setup) ? setup : {};
    const parts = KINDS.filter((k) => Number.isInteger(s[k])).map((k) => `${LETTER[k]}${s[k]}`);
    return parts.length ? parts.join(".") : "game";
  }
  function isInGame(setup) {
    return key(setup) === "game";
  }
  function isStoredInGame(setup) {
    const s = isObj(setup) ? setup : {};
    return KINDS.every((k) => !Number.isInteger(s[k]));
  }
  // Marks are filed under the preset numbers the player picked, so they stay with that setup
  // when the game later equips it or switches away.
  function marksKey(setup) {
    if (isStoredInGame(setup)) return "game";
    return KINDS.map((k) => `${LETTER[k]}${Number.isInteger(setup[k]) ? setup[k] : "-"}`).join(".");
  }
  function matchGlobal(setup, info) {
    const s = isObj(setup) ? setup : {};
    const globals = list(info && info.globals);
    if (Number.isInteger(s.global)) {
      const g = globals.find((x) => x.index === s.global);
      if (g) return g;
      const same = globals.find((x) => KINDS.every((k) => (x.indices[k] === null ? info.current[k] : x.indices[k]) === (Number.isInteger(s[k]) ? s[k] : info.current[k])));
      return same || null;
    }
    if (isStoredInGame(s)) return null;
    const k = key(normalize(s, info));
    return globals.find((g) => !g.unreadable.length && key(g.setup) === k) || null;
  }

  // ---- wearing a setup ------------------------------------------------------------------------------

  function apply(r, setup, info) {
    const root0 = isObj(r) ? r : {};
    const warnings = [];
    const s = isObj(setup) ? setup : {};
    const wanted = {};
    for (const kind of KINDS) {
      const n = s[kind];
      if (!Number.isInteger(n) || n === info.current[kind]) continue;
      if (!offered(info, kind, n)) {
        warnings.push(`The save has no ${NOUN[kind]} preset ${n + 1} any more; using the in-game ${NOUN[kind]}s.`);
        continue;
      }
      wanted[kind] = n;
    }
    const norm = normalize(wanted, info);
    if (Number.isInteger(s.global)) norm.global = s.global;
    const botIndex = wanted.bots !== undefined ? wanted.bots : info.current.bots;
    const sliders = botPreset(root0, botIndex);
    const slidersLow = !!(sliders && sliders.bots.some((b) => b && b.runLevels.some((v, i) => v < b.levels[i])));
    if (!Object.keys(wanted).length && botIndex === 0 && !slidersLow) return { root: root0, setup: norm, warnings };
    const out = Object.assign({}, root0);
    if (wanted.workshop !== undefined) {
      const p = workshopPreset(root0, wanted.workshop);
      if (p) {
        WORKSHOP_LISTS.forEach((name, i) => (out[name] = p[i].slice()));
        out.currentWorkshopPreset = wanted.workshop;
      } else warnings.push("The save has no full workshop block for that preset; using the in-game workshop.");
    }
    if (wanted.cards !== undefined) {
      const p = cardPreset(root0, wanted.cards);
      if (p) {
        const n = list(root0.cardActive).length || list(root0.cardLevel).length;
        out.cardActive = Array.from({ length: n }, (_, i) => p.includes(i));
        out.currentPreset = wanted.cards;
      } else warnings.push("The save has no card slots for that preset; using the in-game cards.");
    }
    if (wanted.modules !== undefined) {
      const p = modulePreset(root0, wanted.modules);
      if (p) {
        const byGuid = modulesByGuid(root0);
        out.moduleEquipped = p.primary.map((g) => (g ? byGuid.get(g) : null));
        out.equippedModuleGuids = p.primary.map((g) => g || "");
        out.assistModuleSlots = list(root0.assistModuleSlots).map((slot, position) => {
          const type = Math.floor(num(field(slot, "type"), position));
          const g = p.assist[type] !== undefined ? p.assist[type] : p.assist[position];
          return Object.assign({}, slot, { equippedModule: g ? byGuid.get(g) : null });
        });
        out.currentModulePreset = wanted.modules;
        if (p.missing) warnings.push(`${p.missing} module${p.missing === 1 ? " in that preset is" : "s in that preset are"} no longer in the save and count as empty slots.`);
      } else warnings.push("The save has no such module preset; using the in-game modules.");
    }
    if (sliders && (botIndex !== 0 || slidersLow)) {
      const off = [];
      BOT_LISTS.forEach((name, i) => {
        const records = list(root0[name]).slice();
        const b = sliders.bots[i];
        if (!b) {
          if (records.length) {
            off.push(BOT_NAMES[i]);
            records[0] = Object.assign({}, records[0], { Active: false, active: false });
          }
        } else records[0] = { Unlocked: b.unlocked, Active: b.active, Levels: b.runLevels.slice() };
        if (records.length) out[name] = records;
      });
      out.currentBotPreset = 0;
      // The live bot lists the readers use follow the same preset.
      const active = list(root0.botActive).slice();
      const levels = list(root0.botLevels).slice();
      sliders.bots.slice(0, 4).forEach((b, i) => {
        if (!b) {
          if (i < active.length) active[i] = false;
          return;
        }
        active[i] = b.active;
        b.runLevels.slice(0, 4).forEach((v, k) => (levels[i * 4 + k] = v));
      });
      out.botActive = active;
      out.botLevels = levels;
      if (off.length) warnings.push(`Bot preset ${botIndex + 1} has no record of the ${off.join(", ")}; ${off.length === 1 ? "it counts" : "they count"} as switched off.`);
    }
    return { root: out, setup: norm, warnings };
  }

  const api = { KINDS, presets, normalize, apply, key, isInGame, isStoredInGame, marksKey, matchGlobal };
  root.UpgradePathsSetup = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
