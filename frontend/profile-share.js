// Profile share images: the profile laid out as pages made for sharing (a framed card per
// subject, large values, the game's art where it ships) and rasterised in the web view to
// PNG data URLs. No page shows the account name, the Player ID or the device.
(function (root) {
  "use strict";

  const WIDTH = 1080;
  const SITE = "mavrikon.example";
  const C = { cyan: "#3fd4ff", blue: "#5c9dff", green: "#3fe68a", red: "#ff5470", gold: "#ffc94d", orange: "#ff9d42", purple: "#b67bff", pink: "#ff5fcf", grey: "#8c96bd" };
  const RARITY = { common: "#c9d2ee", rare: "#4fc3ff", epic: "#c27bff", legendary: "#ffa24c", mythic: "#ff5a6e", ancestral: "#3fe68a" };
  const LEAGUE = { copper: "#d9895a", silver: "#cdd6ea", gold: "#ffc94d", platinum: "#5fe3ff", champion: "#b67bff", legends: "#ff5a6e", legend: "#ff5a6e", mythic: "#ff8de0" };
  const TYPE = { cannon: C.red, armor: C.green, generator: C.gold, core: C.cyan };
  const POOL = { standard: C.blue, ultimate_weapon: C.purple, trade_off: C.orange };
  const TONES = [C.green, C.red, C.cyan, C.gold, C.purple];
  const ART_SIZE = { cannon: [0.56, 0], armor: [0.56, 0], generator: [0.48, 0], core: [0.42, 0.04] };

  const view = () => root.GameProfileView;
  const icons = () => root.GameIcons || null;
  const esc = (v) => view().esc(v);
  let F = null;
  const fmt = (v) => F.fmt(v);
  const int = (v) => F.fmtInt(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const rarityColour = (label) => RARITY[String(label || "").split(/\s+/)[0].toLowerCase()] || RARITY.common;
  const leagueColour = (name) => LEAGUE[String(name || "").toLowerCase()] || C.cyan;
  const levelText = (level, max) => (max !== null && max !== undefined && level >= max ? "Max" : max ? `Lv. ${Number(level).toLocaleString("en-US")} / ${Number(max).toLocaleString("en-US")}` : `Lv. ${Number(level).toLocaleString("en-US")}`);
  const art = (domain, name, size) => (icons() ? icons().art(domain, name, size) : "");
  const drawing = (domain, name, size) => (icons() ? icons().get(domain, name, size) : "");

  const STYLE = `
.gps{width:${WIDTH}px;box-sizing:border-box;position:relative;background:#060b1f;color:#dce6ff;font:500 20px Inter,"Segoe UI","Noto Sans",system-ui,sans-serif;padding:36px;overflow:hidden}
.gps *{box-sizing:border-box}
.gps-back{position:absolute;inset:0;width:100%;height:100%;object-fit:cover;opacity:.55}
.gps-shade{position:absolute;inset:0;background:linear-gradient(180deg,rgba(6,11,31,.6),rgba(6,11,31,.95))}
.gps-frame{position:relative;border:2px solid ${C.cyan};border-radius:22px;padding:36px;outline:6px solid rgba(63,212,255,.12)}
.gps-title{font-size:64px;font-weight:900;color:#fff;text-align:center;margin:0 0 8px;text-shadow:0 0 18px ${C.cyan}}
.gps-id{text-align:center;color:#9fb2e8;margin-bottom:28px}
.gps-id span+span:before{content:"|";margin:0 14px;color:#4a5a8a}
.gps-tiles{display:grid;grid-template-columns:repeat(4,1fr);gap:14px;margin-bottom:18px}
.gps-tile{border:2px solid var(--c,${C.cyan});border-radius:16px;padding:14px;background:rgba(10,20,50,.8)}
.gps-tile.max{background:rgba(255,201,77,.15);border-color:${C.gold}}
.gps-tile b{display:block;font-size:40px;color:var(--c,#fff)}
.gps-tile.max b{color:${C.gold}}
.gps-label{text-transform:uppercase;font-size:15px;letter-spacing:.06em;color:#9fb2e8}
.gps-foot{font-size:15px;color:#9fb2e8}
.gps-of{font-size:.55em;color:#8c96bd}
.gps-panel{border:2px solid var(--c,${C.cyan});border-radius:16px;padding:16px;margin-bottom:16px;background:rgba(10,20,50,.75)}
.gps-panel h3{margin:0 0 10px;color:var(--c,${C.cyan});display:flex;justify-content:space-between}
.gps-bar{height:10px;border-radius:5px;background:#1b2550;overflow:hidden;margin:6px 0}
.gps-bar i{display:block;height:100%;background:var(--c,${C.cyan})}
.gps-pill{display:inline-block;border:2px solid var(--c,${C.green});color:var(--c,${C.green});border-radius:999px;padding:2px 12px;font-size:16px;margin:0 6px 6px 0}
.gps-grid{display:grid;gap:12px}
.gps-g2{grid-template-columns:repeat(2,1fr)}.gps-g3{grid-template-columns:repeat(3,1fr)}.gps-g4{grid-template-columns:repeat(4,1fr)}.gps-g6{grid-template-columns:repeat(6,1fr)}.gps-g7{grid-template-columns:repeat(7,1fr)}
.gps-chip{display:inline-block;border:1px solid #33437a;border-radius:10px;padding:4px 10px;margin:0 6px 6px 0;font-size:16px}
.gps-chip.max{border-color:${C.gold};color:${C.gold}}
.gps-table{width:100%;border-collapse:collapse;font-size:18px}
.gps-table td,.gps-table th{padding:6px 8px;border-bottom:1px solid #1b2550;text-align:left}
.gps-gold td{color:${C.gold}}
.gps-med{position:relative;display:inline-flex;align-items:center;justify-content:center;border-radius:50%;border:3px solid var(--c,#c9d2ee);font-weight:800;color:var(--c,#c9d2ee)}
.gps-med img,.gps-med svg{position:absolute}
.gps-dim{opacity:.45}
.gps-cols{display:flex;align-items:flex-end;gap:6px;height:200px}
.gps-cols span{flex:1;border-radius:4px 4px 0 0;position:relative}
.gps-cols em{position:absolute;top:-22px;left:0;right:0;text-align:center;font-size:13px;font-style:normal}
.gps-footer{margin:26px auto 0;display:table;border:2px solid #33437a;border-radius:999px;padding:8px 20px;font-size:18px;color:#9fb2e8}
.gps-logo{display:inline-block;width:18px;height:18px;vertical-align:-3px;margin-right:8px;clip-path:polygon(25% 5%,75% 5%,100% 50%,75% 95%,25% 95%,0 50%);background:linear-gradient(135deg,${C.cyan},${C.purple})}
`;

  function frame(model, title, body) {
    const meta = model.meta || {};
    const id = [];
    if (meta.gameStarted) id.push(`<span>${esc(`Playing since ${F.fmtMonthYear(meta.gameStarted)}`)}</span>`);
    if (meta.exportedAt) id.push(`<span>${esc(`Current as of ${F.fmtDate(meta.exportedAt)}`)}</span>`);
    return (
      `<div class="gps"><style>${STYLE}</style>${art("ui", "circuit", 960).replace("<img ", '<img class="gps-back" ')}<div class="gps-shade"></div>` +
      `<section class="gps-frame"><h1 class="gps-title">${esc(title)}</h1><div class="gps-id">${id.join("")}</div>${body}` +
      `<div class="gps-footer"><span class="gps-logo"></span>Created with <b>${esc(SITE)}</b></div></section></div>`
    );
  }
  function tile(label, value, opts) {
    const o = opts || {};
    const v = o.of !== undefined ? `${esc(value)}<span class="gps-of">/ ${esc(o.of)}</span>` : esc(value);
    return `<div class="gps-tile${o.max ? " max" : ""}" style="--c: ${esc(o.colour || C.cyan)}"><div class="gps-label">${o.icon || ""}${esc(label)}</div><b>${v}</b>${o.foot ? `<div class="gps-foot">${esc(o.foot)}</div>` : ""}</div>`;
  }
  const tiles = (items) => `<div class="gps-tiles">${items.filter(Boolean).join("")}</div>`;
  const panel = (title, body, colour, right) => `<div class="gps-panel" style="--c: ${esc(colour || C.cyan)}"><h3><span>${esc(title)}</span>${right ? `<span>${esc(right)}</span>` : ""}</h3>${body}</div>`;
  const bar = (fraction, colour) => `<div class="gps-bar" style="--c: ${esc(colour || C.cyan)}"><i style="width: ${(Math.max(0, Math.min(1, Number(fraction) || 0)) * 100).toFixed(1)}%"></i></div>`;
  const pill = (text, colour) => `<span class="gps-pill" style="--c: ${esc(colour || C.green)}">${esc(text)}</span>`;
  const chip = (name, value, level, max) => `<span class="gps-chip${max ? " max" : ""}">${esc(name)} <b>${esc(value)}</b> ${esc(level)}</span>`;
  function medallion(m, size, type) {
    const t = String((m && m.category) || type || "").toLowerCase();
    const plus = m && String(m.rarity).includes("+");
    const rarity = m ? m.rarityBase.toLowerCase() : "";
    const frameArt = m ? art("frame", `${t}-${rarity}${plus ? "-plus" : ""}`, size) || art("frame", `${t}-${rarity}`, size) : art("frame", `${t}-empty`, size);
    const [scale, drop] = ART_SIZE[t] || [0.5, 0];
    const inner = m ? art("module", m.name, Math.round(size * scale)) || art("module", t, Math.round(size * scale)) || drawing("module", m.name, Math.round(size * scale)) : "";
    const label = inner ? "" : esc(m ? m.initials : "");
    return `<span class="gps-med${m ? "" : " gps-dim"}" style="width: ${size}px; height: ${size}px; --c: ${esc(m ? rarityColour(m.rarity) : C.grey)}; padding-top: ${Math.round(drop * size)}px">${frameArt}${inner}${label}</span>`;
  }

  // ---- pages --------------------------------------------------------------------------------

  function profilePage(m) {
    const ov = m.overview;
    const t = m.tiers;
    const life = m.lifetime ? m.lifetime.headline : [];
    const coins = m.wallet ? m.wallet.currencies.find((c) => c.key === "coins") : null;
    const row1 = [
      ov.highestTier ? tile("Highest tier", `Tier ${ov.highestTier.tier}`, { foot: `best wave ${int(ov.highestTier.wave)}`, colour: C.purple, icon: art("ui", "tier", 24) }) : "",
      ov.currentTier ? tile("Current tier", `Tier ${ov.currentTier.tier}`, { foot: `best wave ${int(ov.currentTier.wave)}`, colour: C.cyan, icon: art("ui", "tier", 24) }) : "",
      ov.league && ov.league.highest ? tile("League", ov.league.highest, { foot: ov.league.bestRank ? `best rank #${ov.league.bestRank.rank}` : "", colour: leagueColour(ov.league.highest), icon: art("league", ov.league.highest, 24) }) : "",
      coins && coins.earned !== null ? tile("Coins earned", fmt(coins.earned), { foot: coins.balance !== null ? `balance ${fmt(coins.balance)}` : "", colour: C.gold, icon: art("ui", "coin", 24) }) : "",
    ];
    const row2 = [
      m.battle ? tile("Coins / hour", fmt(m.battle.avgCph), { foot: "last 30 runs" }) : "",
      ov.playSeconds !== null ? tile("Time played", `${int(ov.playSeconds / 3600)} h`, { foot: (m.meta && m.meta.playingFor) || "" }) : "",
      m.labs ? tile("Labs maxed", int(m.labs.maxed), { of: int(m.labs.total), foot: `${int(m.labs.researchesComplete)} researches` }) : "",
      life[1] ? tile(life[1].label, fmt(life[1].value), { foot: "lifetime" }) : "",
    ];
    const rings = ov.rings.map((r) => `<div class="gps-tile${r.full ? " max" : ""}"><div class="gps-label">${esc(r.label)}</div><b>${esc(r.done)}<span class="gps-of">/ ${esc(r.total)}</span></b>${bar(r.total ? r.done / r.total : 0, r.full ? C.gold : C.purple)}<div class="gps-foot">${esc(`${r.pct}%`)}</div></div>`).join("");
    void t;
    return tiles(row1) + tiles(row2) + panel("Collection", `<div class="gps-grid gps-g3">${rings}</div>`, C.purple);
  }
  function tiersPage(m) {
    const t = m.tiers;
    const rows = t.rows.filter((r) => r.unlocked && r.wave > 0);
    const best = Math.max(...rows.map((r) => r.wave), 1);
    const cond = (v) => (v > 0 ? int(v) : "—");
    const bonus = (b) => (b ? `×${b >= 10 ? b.toFixed(1) : b.toFixed(2)}` : "—");
    return `<table class="gps-table"><tr><th>Tier</th><th>Best wave</th><th>Damage</th><th>Health</th><th>Coins</th><th>Ultimate</th><th>Coin bonus</th></tr>${rows.map((r) => `<tr${r.current ? ' class="gps-gold"' : ""}><td>${esc(r.tier)}</td><td>${esc(int(r.wave))}${bar(r.wave / best, r.current ? C.gold : C.cyan)}</td><td style="color: ${C.red}">${esc(cond(r.conditions.damage))}</td><td style="color: ${C.green}">${esc(cond(r.conditions.health))}</td><td style="color: ${C.gold}">${esc(cond(r.conditions.coin))}</td><td style="color: ${C.purple}">${esc(cond(r.conditions.ultimate))}</td><td>${esc(bonus(r.coinBonus))}</td></tr>`).join("")}</table><p class="gps-foot">Damage, Health, Coins and Ultimate: best wave with each dissonance boost. Gold row: current tier.</p>`;
  }
  function tournamentsPage(m) {
    const t = m.tournaments;
    const recs = t.records.slice(-30);
    const top = Math.max(...recs.map((r) => r.wave), 1);
    const first = t.firstPlaces;
    return tiles([
      tile("Top league", t.highestLeague, { colour: leagueColour(t.highestLeague), icon: art("league", t.highestLeague, 24) }),
      tile("Tournaments", int(t.count), { foot: "in this export" }),
      t.bestWave ? tile("Best wave", int(t.bestWave.wave), { foot: t.bestWave.league }) : "",
      t.bestRank ? tile("Best rank", `#${t.bestRank.rank}`, { max: t.bestRank.rank === 1 }) : "",
    ]) + panel(`Waves and rank, last ${recs.length} tournaments`, `<div class="gps-cols">${recs.map((r) => `<span style="height: ${((r.wave / top) * 100).toFixed(1)}%; background: ${esc(leagueColour(r.league))}"><em${r.rank === 1 ? ` style="color: ${C.gold}"` : ""}>${esc(`#${r.rank}`)}</em></span>`).join("")}</div><p class="gps-foot">${esc(`${recs[0] && recs[0].date ? F.fmtShortDate(recs[0].date) : ""} – ${recs.length && recs[recs.length - 1].date ? F.fmtShortDate(recs[recs.length - 1].date) : ""} · ${first} first-place ${first === 1 ? "finish" : "finishes"}`)}</p>`);
  }
  function cardsPage(m) {
    const c = m.cards;
    const presets = c.presets.slice(0, 2);
    const known = c.cards.filter((x) => x.known);
    const allMax = c.unlocked > 0 && c.atMax === c.unlocked;
    const cell = (x) => {
      const frameArt = art("ui", x.unlocked ? `card-${x.rarity.toLowerCase()}` : "card-locked", 104);
      const dots = presets.filter((p) => x.inPresets.includes(p.index)).map((p) => `<span style="color: ${esc(TONES[p.index % 2])}">●</span>`).join("");
      const mastery = x.masteryUnlocked ? (x.masteryLevel >= x.masteryMax ? `<div style="color: ${C.gold}">Mastery max</div>` : `<div>${esc(`Mastery ${x.masteryLevel}/${x.masteryMax}`)}</div>`) : "";
      return `<div class="gps-tile${x.unlocked ? "" : " gps-dim"}${x.atMax ? " max" : ""}" style="--c: ${esc(rarityColour(x.rarity))}"><div class="gps-foot">${esc(x.name)}</div>${frameArt}${drawing("card", x.name, 52)}<div>${dots}</div><div>${x.unlocked ? esc("★".repeat(x.stars)) : "Locked"}</div>${mastery}</div>`;
    };
    return tiles([
      tile("Unlocked", int(c.unlocked), { of: int(c.total) }), tile("Max stars", int(c.atMax), { max: allMax }),
      tile("Masteries", int(c.masteriesUnlocked), { foot: `${c.masteriesMaxed} maxed` }), tile("Card slots", int(c.slotsUnlocked)),
    ]) + panel("Cards", `<div>${presets.map((p) => pill(p.name, TONES[p.index % 2])).join("")}</div><div class="gps-grid gps-g6">${known.map(cell).join("")}</div>`);
  }
  function loadoutPage(m) {
    const mods = m.modules;
    const p = mods.presets.find((x) => x.current) || mods.presets[0];
    const subs = (mod) => mod.subs.map((s) => `<div>${esc(s.label)} <b style="color: ${esc(rarityColour(s.rarity))}">${esc(s.value)}</b></div>`).join("");
    const rarityLine = (mod) => (mod.rarityBase === "Ancestral" && mod.stars ? `Ancestral ${"★".repeat(Math.min(5, mod.stars))}` : mod.rarity);
    const slots = `<div class="gps-grid gps-g4">${p.slots.map((s) => `<div>${medallion(s.module, 150, s.type)}<div>${esc(s.module ? `Lv. ${s.module.level}` : "Empty")}</div><div class="gps-foot">${esc(s.type)}</div></div>`).join("")}</div>`;
    const panels = p.slots.filter((s) => s.module).map((s) => panel(s.module.name, `<div>${esc(`${rarityLine(s.module)} · ${s.type}`)}</div>${s.module.effect ? `<p><i>${esc(s.module.effect)}</i></p>` : ""}${subs(s.module)}`, rarityColour(s.module.rarity), levelText(s.module.level, s.module.maxLevel))).join("");
    const assists = mods.assists.filter((a) => a.unlocked);
    return pill(p.name) + slots + panels +
      (assists.length ? panel("Assist modules", `<div class="gps-grid gps-g2">${assists.map((a) => `<div>${medallion(a.module, 72, a.type)} ${esc(`${a.type} assist`)} · ${esc(a.module ? a.module.name : "Empty")}${a.module ? ` <span class="gps-foot">${esc(a.module.rarity)}</span>` : ""} <span class="gps-foot">${esc(`Slot Lv. ${a.level}`)}</span></div>`).join("")}</div>`, C.purple) : "") +
      panel("Shards invested", `<div class="gps-grid gps-g4">${mods.slots.map((s) => `<div><div class="gps-label">${esc(`${s.type} shards`)}</div><b>${esc(fmt(s.shards + s.assistShards))}</b><div class="gps-foot">${esc(`main slot Lv. ${s.level}`)}</div></div>`).join("")}</div>`);
  }
  function modulesPage(m) {
    const mods = m.modules;
    const complete = mods.uniqueTotal > 0 && mods.collected >= mods.uniqueTotal;
    return tiles([tile("Collected", int(mods.collected), { of: int(mods.uniqueTotal), max: complete }), tile("Ancestral", int(mods.ancestral)), tile("Ancestral 5★", int(mods.ancestralFive)), tile("Shards invested", fmt(mods.shardsInvested))]) +
      mods.types.map((t) => panel(t, `<div class="gps-grid gps-g7">${mods.collection.filter((u) => u.type === t).map((u) => `<div>${u.best ? medallion(u.best, 108) : `<span class="gps-dim">${medallion(null, 108, t)}</span>`}<div class="gps-foot">${esc(u.name)}</div><div class="gps-foot">${esc(u.best ? u.best.rarity : "Not owned")}</div></div>`).join("")}</div>`, TYPE[t.toLowerCase()])).join("");
  }
  function uwsPage(m) {
    const u = m.ultimateWeapons;
    return tiles([tile("Unlocked", int(u.unlocked), { of: int(u.total), max: u.total > 0 && u.unlocked >= u.total }), tile("UW+ unlocked", int(u.plusUnlocked)), tile("Stats maxed", int(u.statsMaxed), { of: int(u.statsTotal) }), tile("Stones spent", fmt(u.stonesSpent || u.stonesSpentEstimate))]) +
      u.weapons.map((w) => `<div class="gps-panel${w.unlocked ? "" : " gps-dim"}">${art("uw", w.name, 54) || drawing("uw", w.name, 54)} <b>${esc(w.name)}</b> <span class="gps-foot">${esc(w.unlocked ? `${fmt(w.spent)} stones` : "Locked")}</span>${w.plusUnlocked ? pill("UW+", C.gold) : ""}<div>${w.unlocked ? w.stats.filter((s) => !s.isPlus || w.plusUnlocked).map((s) => chip(s.name, s.atMax ? "Max" : s.now || "—", s.locked ? "Locked" : levelText(s.level, s.maxLevel), s.atMax)).join("") : ""}</div></div>`).join("");
  }
  function relicsPage(m) {
    const r = m.relics;
    const t = m.themes;
    const total = r.catalogTotal || r.total;
    return `<div class="gps-panel" style="--c: ${C.gold}"><b style="font-size: 72px; color: ${C.gold}">${esc(r.owned)}</b> <span>${esc(`/ ${total} relics`)}</span>${bar(total ? r.owned / total : 0, C.gold)}</div>` +
      panel("Relic bonuses", `<div class="gps-grid gps-g3">${r.bonuses.map((b) => `<div>${esc(b.name)} <b>${esc(b.label)}</b></div>`).join("")}</div>`) +
      (t ? panel("Themes", `<div class="gps-grid gps-g3">${t.categories.map((c) => `<div class="gps-tile${c.total && c.owned >= c.total ? " max" : ""}"><div class="gps-label">${esc(c.name)}</div><b>${esc(c.owned)}<span class="gps-of">/ ${esc(c.total)}</span></b>${bar(c.total ? c.owned / c.total : 0, c.total && c.owned >= c.total ? C.gold : C.purple)}</div>`).join("")}</div>`, C.purple, `${F.fmtMult(t.multiplier)} coins`) : "");
  }
  function workshopPage(m) {
    const w = m.workshop;
    const live = w.live;
    if (!live) return pill("No workshop levels");
    const colours = { attack: C.red, defense: C.green, utility: C.cyan };
    return pill(live.name) + tiles([tile("Stats maxed", int(live.maxed), { of: int(live.total), max: live.total > 0 && live.maxed >= live.total }), tile("Levels to go", int(live.levelsLeft)), tile("Workshop coins", fmt(w.coinsSpent), { icon: art("ui", "coin", 24) }), tile("Enhancement coins", fmt(w.enhancementCoinsSpent), { icon: art("ui", "coin", 24) })]) +
      `<div class="gps-grid gps-g3">${live.categories.map((c) => panel(c.name, c.stats.map((s) => chip(s.name, "", s.atMax ? "Max" : levelText(s.level, s.maxLevel), s.atMax)).join("") + (c.enhancements.length ? `<div class="gps-label">Enhancements</div>${c.enhancements.map((e) => chip(e.name, "", e.atMax ? "Max" : levelText(e.level, e.maxLevel), e.atMax)).join("")}` : ""), colours[c.key], `${c.maxed} / ${c.total} max`)).join("")}</div>`;
  }
  function labsPage(m) {
    const l = m.labs;
    const time = l.totalLabTime >= 365 * 86400 ? `${(l.totalLabTime / (365 * 86400)).toFixed(1)} years` : `${int(l.totalLabTime / 86400)} days`;
    return tiles([tile("Research done", int(l.researchesComplete), { foot: "levels", icon: art("ui", "lab", 24) }), tile("Labs maxed", int(l.maxed), { of: int(l.total) }), tile("Coins spent", fmt(l.coinsSpent), { icon: art("ui", "coin", 24) }), tile("Total lab time", time)]) +
      (l.running.length ? panel("Researching now", l.running.map((r) => `<div>+1 ${esc(r.name)} <b>${esc(`Lv. ${r.to}`)}</b> <span class="gps-foot">${esc(F.fmtDuration(r.remainingSeconds))}</span></div>`).join(""), C.purple) : "") +
      panel("Categories", `<div class="gps-grid gps-g4">${l.categories.filter((c) => c.total > 0).map((c) => `<div class="gps-tile"><div class="gps-label">${esc(c.name)}</div><b>${esc(`${F.pct(c.levels, c.maxLevels)}%`)}</b>${bar(c.maxLevels ? c.levels / c.maxLevels : 0)}<div class="gps-foot">${esc(`${c.maxed} / ${c.total} maxed`)}</div></div>`).join("")}</div>`);
  }
  function guardianPage(m) {
    const g = m.guardian;
    const chips = g.chips.filter((c) => c.unlocked);
    return tiles([tile("Chips", int(g.chipsUnlocked), { of: int(g.chipsTotal) }), tile("Stats maxed", int(g.statsMaxed), { of: int(g.statsTotal) }), tile("Bits spent", fmt(g.bitsSpent)), tile("Skin", g.skin || "—", { foot: `${g.skinsOwned} owned` })]) +
      `<div class="gps-grid gps-g2">${chips.map((c) => {
        const eq = c.equippedSlot >= 0;
        const icon = art("guardian", c.type, 40) || art("guardian", c.name, 40) || `<b>${esc(view().presetInitial(c.name))}</b>`;
        const valued = c.stats.filter((s) => s.value || s.atMax);
        const rest = c.stats.filter((s) => !(s.value || s.atMax));
        return panel(c.name, `${icon}${eq ? pill("Equipped", C.gold) : ""}<div>${valued.map((s) => chip(s.label, s.atMax ? "Max" : s.value, levelText(s.level, s.maxLevel), s.atMax)).join("")}</div>${rest.length ? `<div class="gps-foot">${esc(`Levels ${rest.map((s) => s.level).join(" · ")}`)}</div>` : ""}`, eq ? C.gold : C.cyan);
      }).join("")}</div>`;
  }
  function botsPage(m) {
    const b = m.bots;
    return tiles([tile("Bots", int(b.unlocked), { of: int(b.total) }), tile("Active", int(b.active)), tile("Medals spent", fmt(b.medalsSpent), { icon: art("ui", "medal", 24) }), b.synchronicity.unlocked ? tile("Synchronicity", `Lv. ${b.synchronicity.level}`) : ""]) +
      b.bots.filter((x) => x.unlocked).map((x) => panel(x.name, `${art("bot", x.name, 40)}${x.active ? pill("Active", C.green) : ""}<div>${x.stats.map((s) => chip(s.label, s.atMax ? "Max" : s.value, levelText(s.level, s.maxLevel), s.atMax)).join("")}</div>${x.plus && x.plus.unlocked ? `<div>${x.plus.stats.map((s) => chip(s.label, s.value, levelText(s.level, s.maxLevel), s.atMax)).join("")}</div>` : ""}`, x.active ? C.cyan : C.grey)).join("");
  }
  function perksPage(m) {
    const p = m.perks;
    const auto = !p.autoPickUnlocked ? ["Locked", C.grey] : p.autoPick ? ["On", C.green] : ["Off", C.red];
    const counted = p.ranking.filter((r) => r.counted);
    return tiles([tile("Auto pick", auto[0], { colour: auto[1] }), tile("Ranked places", int(p.rankingSlots), { of: int(p.ranking.length) }), tile("Bans", int(p.banned.length), { of: int(p.banSlots), colour: C.red }), tile("Choices per perk", int(p.optionsPerOffer))]) +
      panel("Auto-pick ranking", `<div style="columns: 2">${counted.map((r) => `<div><b>${esc(r.rank)}</b> ${art("perk", String(r.index), 24)}<span style="color: ${esc(POOL[r.pool] || C.grey)}">${esc(r.name)}</span></div>`).join("")}</div>`, C.cyan, p.pools.map((x) => x.label).join(" · ")) +
      `<div class="gps-grid gps-g2">${panel("First picks", `<div>First perk: <b>${esc(p.first ? p.first.name : "Not set")}</b></div><div>First trade-off: <b>${esc(p.firstTradeOff ? p.firstTradeOff.name : "Not set")}</b></div>`, C.gold)}${panel("Banned", p.banned.length ? p.banned.map((x) => `<div>${esc(x.name)}</div>`).join("") : "<div>Nothing banned.</div>", C.red, `${p.banned.length} / ${p.banSlots}`)}</div>`;
  }
  function yearPage(m) {
    const y = m.year.latest;
    const rows = y.counters.filter((c) => c.value > 0 || (c.prev !== null && c.prev > 0)).slice(0, 22);
    const prev = y.prevYear;
    return `<table class="gps-table"><tr><th>Stat</th>${prev ? `<th><b style="font-size: 32px">${esc(String(prev).slice(-2))}</b> <span class="gps-foot">${esc(prev)}</span></th>` : ""}<th><b style="font-size: 32px">${esc(String(y.year).slice(-2))}</b> <span class="gps-foot">${esc(`${y.year}${y.partial ? " so far" : ""}`)}</span></th></tr>` +
      rows.map((c) => `<tr><td>${esc(c.label)}</td>${prev ? `<td>${esc(c.prev === null ? "—" : fmt(c.prev))}</td>` : ""}<td style="color: ${c.prev === null || c.value >= c.prev ? C.green : C.pink}">${esc(fmt(c.value))}</td></tr>`).join("") +
      (y.nemesis ? `<tr><td>Nemesis</td>${prev ? "<td></td>" : ""}<td style="color: ${C.red}">${esc(y.nemesis.name.replace(/\b\w/g, (ch) => ch.toUpperCase()))}</td></tr>` : "") + "</table>";
  }
  function lifetimePage(m) {
    const l = m.lifetime;
    const colours = [C.gold, C.red, C.green, C.cyan, C.purple, C.orange];
    return tiles(l.headline.map((h, i) => tile(h.label, fmt(h.value), { colour: colours[i % colours.length] }))) +
      `<div class="gps-grid gps-g2">${l.groups.map((g, i) => panel(g.name, g.rows.filter((r) => r.value).slice(0, 12).map((r) => `<div style="display: flex; justify-content: space-between"><span>${esc(r.label)}</span><b>${esc(fmt(r.value))}</b></div>`).join(""), colours[i % colours.length])).join("")}</div>`;
  }

  const has = (v) => !!v;
  const PAGES = [
    { key: "profile", title: "Tower Profile", when: (m) => has(m.overview), build: profilePage },
    { key: "tiers", title: "Highest Wave per Tier", when: (m) => !!m.tiers && m.tiers.rows.some((r) => r.unlocked && r.wave > 0), build: tiersPage },
    { key: "tournaments", title: "Tournament History", when: (m) => !!m.tournaments && m.tournaments.count > 0, build: tournamentsPage },
    { key: "cards", title: "Card Collection", when: (m) => !!m.cards && m.cards.unlocked > 0, build: cardsPage },
    { key: "loadout", title: "Module Loadout", when: (m) => !!m.modules && m.modules.presets.some((p) => p.filled > 0), build: loadoutPage },
    { key: "modules", title: "Module Collection", when: (m) => !!m.modules && m.modules.collected > 0, build: modulesPage },
    { key: "uws", title: "Ultimate Weapons", when: (m) => !!m.ultimateWeapons && m.ultimateWeapons.unlocked > 0, build: uwsPage },
    { key: "relics", title: "Relics & Themes", when: (m) => !!m.relics && m.relics.owned > 0, build: relicsPage },
    { key: "workshop", title: "Workshop", when: (m) => has(m.workshop), build: workshopPage },
    { key: "labs", title: "Labs", when: (m) => !!m.labs && m.labs.started > 0, build: labsPage },
    { key: "guardian", title: "Guardian", when: (m) => !!m.guardian && m.guardian.unlocked && m.guardian.chipsUnlocked > 0, build: guardianPage },
    { key: "bots", title: "Bots", when: (m) => !!m.bots && m.bots.unlocked > 0, build: botsPage },
    { key: "perks", title: "Perks", when: (m) => !!m.perks && (m.perks.ranking.length > 0 || m.perks.banned.length > 0), build: perksPage },
    { key: "year", title: "Year in Review", when: (m) => !!m.year && !!m.year.latest, build: yearPage },
    { key: "lifetime", title: "Lifetime Stats", when: (m) => has(m.lifetime), build: lifetimePage },
  ];

  function pages(model, env) {
    F = view().ensureFormat(env);
    const out = [];
    for (const page of PAGES) {
      if (!page.when(model)) continue;
      let body;
      try {
        body = page.build(model, env || {});
      } catch (error) {
        if (env && typeof env.onError === "function") env.onError(error);
        continue;
      }
      const nn = String(out.length + 1).padStart(2, "0");
      out.push({ key: page.key, title: page.title, file: `${nn}-${page.key}.png`, html: frame(model, page.title, body) });
    }
    return out;
  }

  function documentCss(doc) {
    const d = doc || root.document;
    const parts = [];
    for (const sheet of Array.from(d.styleSheets)) {
      try {
        for (const rule of Array.from(sheet.cssRules)) parts.push(rule.cssText);
      } catch (_) {
        // a sheet whose rules cannot be read is left out
      }
    }
    return parts.join("\n");
  }

  const inlined = new Map();
  function dataUrlOf(src) {
    if (!inlined.has(src)) {
      inlined.set(
        src,
        fetch(src)
          .then((r) => {
            if (!r.ok) throw new Error(`${src}: ${r.status}`);
            return r.blob();
          })
          .then((blob) => {
            // The window answers an unknown asset with its start page: only an image counts.
            if (!String(blob.type).startsWith("image/")) throw new Error(`${src} is not an image`);
            return blob;
          })
          .then((blob) => new Promise((resolve, reject) => {
            const reader = new FileReader();
            reader.onload = () => resolve(reader.result);
            reader.onerror = () => reject(reader.error);
            reader.readAsDataURL(blob);
          })),
      );
    }
    return inlined.get(src);
  }
  function loadImage(url) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error("The page image could not be drawn"));
      img.src = url;
    });
  }

  async function capture(node, options) {
    const o = options || {};
    const scale = Number(o.scale) > 0 ? Number(o.scale) : 2;
    const css = typeof o.css === "string" ? o.css : documentCss(node.ownerDocument);
    for (const el of Array.from(node.querySelectorAll(".on, .selected"))) el.classList.remove("on", "selected");
    for (const img of Array.from(node.querySelectorAll("img"))) {
      const src = img.getAttribute("src") || "";
      if (src.startsWith("data:")) continue;
      try {
        img.setAttribute("src", await dataUrlOf(new URL(src, node.ownerDocument.baseURI).href));
      } catch (_) {
        img.remove();
      }
    }
    const width = Math.ceil(node.scrollWidth);
    const height = Math.ceil(node.scrollHeight);
    const xml = new XMLSerializer().serializeToString(node);
    const style = css.replace(/<\/style/gi, "<\\/style");
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><foreignObject x="0" y="0" width="100%" height="100%">` +
      `<div xmlns="http://www.w3.org/1999/xhtml"><style>${style.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</style>${xml}</div></foreignObject></svg>`;
    const url = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
    let png = "";
    // WebKitGTK can paint stale tiles of the previous card into a scaled SVG image; the
    // second painting only holds this card's own.
    for (let pass = 0; pass < 2; pass += 1) {
      const img = await loadImage(url);
      const canvas = node.ownerDocument.createElement("canvas");
      canvas.width = Math.round(width * scale);
      canvas.height = Math.round(height * scale);
      const ctx = canvas.getContext("2d");
      ctx.scale(scale, scale);
      ctx.drawImage(img, 0, 0);
      png = canvas.toDataURL("image/png");
    }
    return png;
  }

  const api = { pages, capture, documentCss, PAGES, WIDTH };
  root.GameProfileShare = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
