// The Game Profile tabs: pure renderers from the view model, the page's view state and the
// environment to markup. The page owns the state and redraws on "gp-set", "gp-toggle" and
// "gp-search"; every value from the export is escaped here.
(function (root) {
  "use strict";

  const LIB_NAME = "Mavrikon game data";
  const LIB_SOURCE = "https://mavrikon.example/game-data";
  const LIB_LICENSE = "https://mavrikon.example/game-data/license";

  // The page script's escaper in its attribute form, since these renderers put values in
  // text and in double-quoted attributes alike; it is as safe in text.
  const esc = (v) => root.escapeAttr(v);
  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

  let F = null;
  function ensureFormat(env) {
    const f = env && env.format ? env.format : root.GameProfileData && root.GameProfileData.format;
    if (!f) throw new Error("GameProfileData.format is not loaded");
    F = f;
    return f;
  }
  const fmt = (v) => F.fmt(v);
  const int = (v) => F.fmtInt(v);
  const libVersion = () => (root.MavrikonGameData && root.MavrikonGameData.VERSION) || "";
  const icons = () => root.GameIcons || null;

  // ---- colours --------------------------------------------------------------------------

  const RARITY = { common: "#c9cfe3", rare: "#5cb8ff", epic: "#c58cff", legendary: "#ffa24c", mythic: "#ff6b7d", ancestral: "#4fe08c" };
  const LEAGUE = { copper: "#d08a5c", silver: "#c0c7d6", gold: "#f2c14e", platinum: "#9fe7ff", champion: "#c58cff", legend: "#ff6b7d" };
  const WS_CAT = { attack: "#ff8a6b", defense: "#4fe08c", utility: "#5cb8ff" };
  const POOL = { standard: "#8aa3ff", ultimate_weapon: RARITY.epic, trade_off: RARITY.legendary };
  const STACK = ["#f2c14e", "#4fd8ff", "#a78bfa", "#5ed3a3", "#ffa24c", "#ff6b7d", "#5cb8ff", "#c9cfe3", "#9fe7ff", "#c58cff", "#d08a5c", "#8a92b2"];
  const LIFE = ["#4fd8ff", "#c58cff", "#f2c14e", "#ff6b7d", "#4fe08c", "#ffa24c", "#8aa3ff"];
  const BOT_COLOUR = { "Flame Bot": "#ff6b7d", "Thunder Bot": "#5cb8ff", "Golden Bot": "#f2c14e", "Amplify Bot": "#c58cff", "Bot Bot": "#4fe08c" };
  const GOLD = "#f2c14e";
  const rarityColour = (label) => RARITY[String(label || "").split(/\s+/)[0].toLowerCase()] || RARITY.common;
  const leagueColour = (name) => LEAGUE[String(name || "").toLowerCase()] || "var(--gp-dim)";

  function relicFamily(bonus) {
    const b = String(bonus || "").toLowerCase();
    if (b.includes("ultimate")) return "ultimate";
    if (/coin|cash|lab speed|cell|interest|gem/.test(b)) return "economy";
    if (/free .*upgrade|bot range|level skip|package|recovery|orb speed/.test(b)) return "utility";
    if (/health|regen|defense|thorn|knockback|wall|orb|land mine/.test(b)) return "defense";
    if (/damage|crit|attack|meter|rend|multishot|bounce|range/.test(b)) return "attack";
    return "utility";
  }
  const FAMILY_COLOUR = { attack: RARITY.legendary, defense: RARITY.ancestral, economy: GOLD, utility: "#4fd8ff", ultimate: RARITY.epic };
  function presetTone(name, index) {
    const n = String(name || "").toLowerCase();
    if (n.includes("farm")) return "farm";
    if (n.includes("tour")) return "tour";
    if (n.includes("push")) return "push";
    return ["neon", "gold", "violet"][num(index) % 3];
  }
  function presetInitial(name) {
    const t = String(name || "").trim();
    return t ? t[0].toUpperCase() : "?";
  }

  // ---- building blocks ----------------------------------------------------------------------

  const attr = (name, value) => (value === undefined || value === null || value === "" ? "" : ` ${name}="${esc(value)}"`);
  function act(action, k, v, k2, v2) {
    return `${attr("data-action", action)}${attr("data-k", k)}${v === undefined ? "" : ` data-v="${esc(v)}"`}${k2 ? attr("data-k2", k2) + ` data-v2="${esc(v2)}"` : ""}`;
  }
  const clamp01 = (v) => Math.max(0, Math.min(1, num(v)));
  function bar(fraction, tone) {
    return `<span class="gp-bar${tone ? " gp-tone-" + esc(tone) : ""}"><span class="gp-bar-fill" style="width: ${(clamp01(fraction) * 100).toFixed(1)}%"></span></span>`;
  }
  const levelBar = (level, max) => bar(max > 0 ? level / max : 0, max > 0 && level >= max ? "max" : "");
  function ring(fraction, size, label, colour) {
    const s = size || 56;
    const stroke = s >= 60 ? 6 : s >= 44 ? 5 : 4;
    const r = (s - stroke) / 2;
    const c = 2 * Math.PI * r;
    const f = clamp01(fraction);
    const text = label !== undefined && label !== null ? label : f >= 1 ? "MAX" : `${Math.round(f * 100)}%`;
    return (
      `<span class="gp-ring" style="width: ${s}px; height: ${s}px"><svg width="${s}" height="${s}" viewBox="0 0 ${s} ${s}" aria-hidden="true">` +
      `<circle cx="${s / 2}" cy="${s / 2}" r="${r}" fill="none" stroke="var(--gp-track)" stroke-width="${stroke}"/>` +
      `<circle cx="${s / 2}" cy="${s / 2}" r="${r}" fill="none" stroke="${esc(colour || (f >= 1 ? GOLD : "var(--gp-neon)"))}" stroke-width="${stroke}" stroke-dasharray="${(c * f).toFixed(2)} ${c.toFixed(2)}" transform="rotate(-90 ${s / 2} ${s / 2})"/>` +
      `</svg><span class="gp-ring-label">${esc(text)}</span></span>`
    );
  }
  function tile(t) {
    const value = t.value === undefined || t.value === null ? "—" : String(t.value);
    const long = value.length > 16;
    return (
      `<div class="gp-tile${t.tone ? " gp-tone-" + esc(t.tone) : ""}">` +
      `<div class="gp-tile-label">${t.icon || ""}${esc(t.label)}</div>` +
      `<div class="gp-tile-value${long ? " gp-tile-long" : ""}"${long ? attr("title", value) : ""}>${esc(value)}${t.of !== undefined ? `<span class="gp-tile-of"> / ${esc(t.of)}</span>` : ""}${t.unit ? `<span class="gp-tile-unit"> ${esc(t.unit)}</span>` : ""}</div>` +
      (t.sub ? `<div class="gp-tile-sub${t.subTone ? " gp-tone-" + esc(t.subTone) : ""}">${esc(t.sub)}</div>` : "") +
      (t.bar !== undefined ? bar(t.bar, t.barTone) : "") +
      "</div>"
    );
  }
  function tiles(items, cols) {
    const list2 = items.filter(Boolean);
    const n = Math.min(cols || list2.length, 6);
    return `<div class="gp-tiles gp-cols-${n}">${list2.map(tile).join("")}</div>`;
  }
  function seg(key, options, current, label) {
    return (
      `<div class="gp-seg" role="group"${attr("aria-label", label)}>` +
      options.map((o) => {
        const on = String(o.v) === String(current);
        return `<button type="button" class="gp-seg-btn${on ? " on" : ""}" aria-pressed="${on}"${o.disabled ? " disabled" : ""}${attr("title", o.tip)}${act("gp-set", key, o.v)}>${o.dot ? '<span class="gp-dot" aria-label="Equipped in game"></span>' : ""}${esc(o.label)}</button>`;
      }).join("") +
      "</div>"
    );
  }
  function chips(key, options, current) {
    return `<div class="gp-chips">${options.map((o) => {
      const on = String(o.v) === String(current);
      return `<button type="button" class="gp-chip${on ? " on" : ""}" aria-pressed="${on}"${act("gp-set", key, o.v, o.k2, o.v2)}>${o.swatch ? `<span class="gp-swatch" style="background: ${esc(o.swatch)}"></span>` : ""}${esc(o.label)}${o.count !== undefined ? ` <span class="gp-chip-count">${esc(o.count)}</span>` : ""}</button>`;
    }).join("")}</div>`;
  }
  function search(key, value, placeholder) {
    const glyph = typeof root.icon === "function" ? root.icon("search") : "";
    return `<label class="gp-search">${glyph}<input type="search" id="gp-search-${esc(key)}" autocomplete="off" spellcheck="false"${attr("placeholder", placeholder)}${attr("aria-label", placeholder)} value="${esc(value || "")}"${attr("data-action", "gp-search")}${attr("data-k", key)}></label>`;
  }
  function toggle(key, pressed, label) {
    return `<button type="button" class="gp-toggle${pressed ? " on" : ""}" id="gp-toggle-${esc(key)}" aria-pressed="${!!pressed}"${act("gp-toggle", key)}><span class="gp-toggle-track"></span>${esc(label)}</button>`;
  }
  function panel(title, body, opts) {
    const o = opts || {};
    const head = title || o.sub || o.right ? `<div class="gp-panel-head"><div><h3 class="gp-panel-title">${esc(title || "")}</h3>${o.sub ? `<p class="gp-panel-sub">${esc(o.sub)}</p>` : ""}</div>${o.right || ""}</div>` : "";
    return `<section class="gp-panel${o.tone ? " gp-tone-" + esc(o.tone) : ""}">${head}${body}</section>`;
  }
  function pager(key, page, total, size) {
    const per = size || 12;
    if (total <= per) return "";
    const pages = Math.ceil(total / per);
    const p = Math.max(0, Math.min(num(page), pages - 1));
    return (
      `<div class="gp-pager"><span>${esc(`${int(p * per + 1)}–${int(Math.min(total, (p + 1) * per))} of ${int(total)} · page ${p + 1} of ${pages}`)}</span>` +
      `<button type="button" class="btn btn-subtle btn-sm"${p === 0 ? " disabled" : ""}${act("gp-set", key, p - 1)}>Previous</button>` +
      `<button type="button" class="btn btn-subtle btn-sm"${p >= pages - 1 ? " disabled" : ""}${act("gp-set", key, p + 1)}>Next</button></div>`
    );
  }
  function pageOf(rows, page, size) {
    const pages = Math.max(1, Math.ceil(rows.length / size));
    const p = Math.max(0, Math.min(num(page), pages - 1));
    return rows.slice(p * size, (p + 1) * size);
  }
  function foot(sentence, tail) {
    return (
      `<p class="gp-foot">${esc(sentence)} <button type="button" class="gp-link"${attr("data-action", "open-url")}${attr("data-url", LIB_SOURCE)}>${esc(LIB_NAME)}</button> ${esc(libVersion())} · ` +
      `<button type="button" class="gp-link"${attr("data-action", "open-url")}${attr("data-url", LIB_LICENSE)}>MIT license and notices</button>${tail ? " " + esc(tail) : ""}</p>`
    );
  }
  const empty = (text) => `<p class="gp-empty">${esc(text)}</p>`;
  const missing = (name) => `<div class="gp-missing" role="note">${esc(`${name} couldn’t be read from this export. The rest of the profile still works; Save details lists what failed.`)}</div>`;
  const maxTag = (text) => `<span class="gp-max">${esc(text || "✓ MAX")}</span>`;
  const link = (label, k, v, k2, v2) => `<button type="button" class="gp-link"${act("gp-set", k, v, k2, v2)}>${esc(label)} →</button>`;
  const tip = (text) => `<span class="gp-tip" role="tooltip">${esc(text)}</span>`;
  function hex(text, size, colour) {
    const s = size || 40;
    const font = Math.max(10, Math.round(s * 0.32));
    return `<span class="gp-hex" style="width: ${s}px; height: ${s}px; font-size: ${font}px; --hex: ${esc(colour || "var(--gp-neon)")}">${esc(text)}</span>`;
  }
  const SHAPES = { cannon: "circle", armor: "octagon", generator: "triangle", core: "diamond" };
  function moduleBadge(m, size, type) {
    const s = size || 40;
    const t = String((m && m.category) || type || "").toLowerCase();
    const colour = m ? rarityColour(m.rarity) : "var(--gp-dim)";
    const ic = icons();
    const drawing = m && ic && ic.has("module", m.name) ? ic.get("module", m.name, Math.round(s * 0.7)) : "";
    const initials = m ? m.initials || "?" : "";
    const font = Math.max(8, Math.round(s * (initials.length >= 3 ? 0.2 : 0.26)));
    return `<span class="gp-mod gp-shape-${esc(SHAPES[t] || "circle")}${m ? "" : " gp-dim"}" style="width: ${s}px; height: ${s}px; font-size: ${font}px; --mod: ${esc(colour)}">${drawing || esc(initials)}</span>`;
  }
  function stars(count, max, colour) {
    let out = "";
    for (let i = 0; i < max; i += 1) out += `<span class="gp-star${i < count ? " on" : ""}"${i < count && colour ? ` style="color: ${esc(colour)}"` : ""}>★</span>`;
    return `<span class="gp-stars" aria-label="${esc(`${count} of ${max} stars`)}">${out}</span>`;
  }
  function vbars(points, opts) {
    const o = opts || {};
    if (!points.length) return empty(o.empty || "Nothing to chart yet.");
    const top = Math.max(o.reference || 0, ...points.map((p) => num(p.value))) || 1;
    const bars = points.map((p) => {
      const h = Math.max(2, (num(p.value) / top) * 100);
      const style = `height: ${h.toFixed(1)}%; background: ${esc(p.colour || STACK[0])}`;
      const inner = `${p.top ? `<span class="gp-vbar-top">${esc(p.top)}</span>` : ""}<span class="gp-vbar-fill" style="${style}"></span>${p.tip ? tip(p.tip) : ""}`;
      return p.k ? `<button type="button" class="gp-vbar${p.on ? " on" : ""}"${attr("aria-label", p.tip)}${act("gp-set", p.k, p.v, p.k2, p.v2)}>${inner}</button>` : `<span class="gp-vbar" tabindex="0">${inner}</span>`;
    }).join("");
    const refLine = o.reference ? `<span class="gp-ref" style="bottom: ${((o.reference / top) * 100).toFixed(1)}%"><span class="gp-ref-label">${esc(o.referenceLabel || "")}</span></span>` : "";
    const axis = o.axis ? `<div class="gp-axis">${o.axis.map((a) => `<span>${esc(a)}</span>`).join("")}</div>` : "";
    return `<div class="gp-chart"><div class="gp-plot">${bars}${refLine}</div>${axis}</div>`;
  }
  function dateAxis(dates) {
    const d = dates.filter(Boolean);
    if (d.length < 2) return d.map((x) => F.fmtShortDate(x));
    return [d[0], d[Math.floor(d.length / 2)], d[d.length - 1]].map((x) => F.fmtShortDate(x));
  }
  function shareBars(rows) {
    if (!rows.length) return empty("Nothing recorded.");
    return `<div class="gp-shares">${rows.map((r) => `<div class="gp-share"><span>${esc(r.name)}</span>${bar(r.rel)}<span>${esc(fmt(r.value))}</span><span class="gp-muted">${esc(`${(num(r.share) * 100).toFixed(1)}%`)}</span></div>`).join("")}</div>`;
  }
  function stacked(rows) {
    if (!rows.length) return empty("Nothing recorded.");
    const total = rows.reduce((a, r) => a + num(r.value), 0) || 1;
    const colourOf = (r, i) => r.color || STACK[i % STACK.length];
    return (
      `<div class="gp-stack">${rows.map((r, i) => `<span style="width: ${((num(r.value) / total) * 100).toFixed(2)}%; background: ${esc(colourOf(r, i))}"></span>`).join("")}</div>` +
      `<ul class="gp-legend">${rows.map((r, i) => `<li><span class="gp-swatch" style="background: ${esc(colourOf(r, i))}"></span>${esc(r.name)} <b>${esc(fmt(r.value))}</b> <span class="gp-muted">${esc(`${F.pct(r.value, total)}%`)}</span></li>`).join("")}</ul>`
    );
  }
  const legend = (items) => `<ul class="gp-legend">${items.map((i) => `<li><span class="gp-swatch${i.dashed ? " dashed" : ""}${i.line ? " line" : ""}" style="background: ${esc(i.colour)}"></span>${esc(i.label)}</li>`).join("")}</ul>`;
  const grid = (kind, parts) => `<div class="gp-grid gp-grid-${esc(kind)}">${parts.join("")}</div>`;
  const facts = (rows) => `<dl class="gp-facts">${rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("")}</dl>`;
  const subTabs = (key, options, current) => `<div class="gp-subtabs" role="tablist">${options.map((o) => `<button type="button" role="tab" class="gp-pill${String(o.v) === String(current) ? " on" : ""}" aria-selected="${String(o.v) === String(current)}"${act("gp-set", key, o.v)}>${esc(o.label)}${o.count !== undefined && o.count !== "" ? ` <span class="gp-chip-count">${esc(o.count)}</span>` : ""}</button>`).join("")}</div>`;
  function statCard(s, selKey, selValue, selected) {
    const value = s.locked ? "—" : s.maxLevel === null ? `Lv ${s.level}` : s.atMax ? "MAX" : s.value || "—";
    const inner = `<span class="gp-stat-label">${esc(s.label)}</span><span class="gp-stat-value">${esc(value)}</span>${s.base ? `<span class="gp-muted">${esc(`base ${s.base}`)}</span>` : ""}` +
      (s.locked ? '<span class="gp-muted">Locked</span>' : s.maxLevel === null ? '<span class="gp-muted">value unknown</span>' : `${s.atMax ? maxTag("✓ MAX") : `<span class="gp-muted">${esc(`Lv ${s.level} / ${s.maxLevel}`)}</span>`}${levelBar(s.level, s.maxLevel)}`);
    if (!selKey || s.maxLevel === null || s.locked) return `<div class="gp-stat">${inner}</div>`;
    return `<button type="button" class="gp-stat${selected ? " on" : ""}" aria-pressed="${!!selected}"${act("gp-set", selKey, selValue)}>${inner}</button>`;
  }
  function nextStrip(s, unit) {
    if (!s) return "";
    if (s.atMax) return `<div class="gp-next"><b>${esc(s.label)}</b> ${esc(s.value)} <span class="gp-muted">At max level</span></div>`;
    return `<div class="gp-next"><span>${esc(`${s.value} → ${s.next}`)}</span><span>${esc(`Next level ${s.level + 1} of ${s.maxLevel}`)}</span><span>${esc(`Cost ${fmt(s.nextCost)} ${unit}`)}</span><span>${esc(`To max ≈ ${fmt(s.toMax)} ${unit}`)}</span></div>`;
  }
  function heatmap(days, nowMs) {
    const counts = isObj(days) ? days : {};
    const today = new Date(nowMs);
    today.setHours(0, 0, 0, 0);
    const start = new Date(today);
    start.setDate(start.getDate() - 52 * 7 - today.getDay());
    const busiest = Math.max(0, ...Object.values(counts).map(num));
    const cells = [];
    for (let d = new Date(start); d <= today; d.setDate(d.getDate() + 1)) {
      const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      const n = num(counts[key]);
      const level = n > 0 && busiest > 0 ? Math.max(1, Math.ceil((n / busiest) * 4)) : 0;
      cells.push({ key, n, level, label: `${F.fmtShortDate(d)}: ${plural(n, "level", "levels")}` });
    }
    return {
      cells,
      markup: `<div class="gp-heat">${cells.map((c) => `<span class="gp-heat-cell gp-heat-${c.level}"${attr("title", c.label)} data-day="${esc(c.key)}"></span>`).join("")}</div><div class="gp-heat-key">Less <span class="gp-heat-cell gp-heat-0"></span><span class="gp-heat-cell gp-heat-2"></span><span class="gp-heat-cell gp-heat-4"></span> More</div>`,
    };
  }
  const playerName = (model, env) => (env && env.hidden ? "Player" : (model.meta && model.meta.name) || "Player");
  const pick = (items, value, fallback) => items.find((x) => String(x.index) === String(value)) || fallback;

  // ---- Overview ----------------------------------------------------------------------------

  function hero(model, state, env) {
    const meta = model.meta || {};
    const hidden = env && env.hidden;
    const name = playerName(model, env);
    const mono = hidden ? "··" : meta.monogram || "··";
    const ov = model.overview || {};
    const rel = model.relics;
    const showcase = rel ? `<div class="gp-showcase">${list(rel.showcase).map((r) => `<span class="gp-tipped" tabindex="0">${hex("", 34, FAMILY_COLOUR[relicFamily(r.bonus)])}${tip(`${r.name} · ${r.bonus} ${r.value}`)}</span>`).join("")}</div><div>${esc(`${rel.owned} / ${rel.total} relics`)}${bar(rel.total ? rel.owned / rel.total : 0)}</div>` : "";
    const ht = ov.highestTier;
    const ct = ov.currentTier;
    const lg = ov.league || {};
    return panel(
      "",
      `<div class="gp-hero">${hex(mono, 64)}<div><div class="gp-eyebrow">Player</div><h2 class="gp-name">${esc(name)}</h2>` +
        (meta.gameStarted ? `<div class="gp-muted">${esc(`Playing since ${F.fmtDate(meta.gameStarted)}${meta.playingFor ? " · " + meta.playingFor : ""}`)}</div>` : "") +
        (meta.exportedAt ? `<div class="gp-muted">${esc(`Current as of ${F.fmtDateTime(meta.exportedAt)}`)}</div>` : "") +
        showcase + "</div>" +
        `<div class="gp-hero-tiles"><div class="gp-tile">${hex(ht ? ht.tier : "—", 52)}<div class="gp-tile-label">Highest tier</div><div class="gp-tile-value">${esc(ht ? `Wave ${int(ht.wave)}` : "—")}</div>${ht && ht.coinBonus ? `<div class="gp-tile-sub">${esc(`${F.fmtMult(ht.coinBonus)} coin bonus`)}</div>` : ""}</div>` +
        `<div class="gp-tile"><span class="gp-crest" style="--crest: ${esc(leagueColour(lg.highest))}"></span><div class="gp-tile-label">Highest league</div><div class="gp-tile-value">${esc(lg.highest || "—")}</div><div class="gp-tile-sub">${esc(lg.bestRank ? `Best rank #${lg.bestRank.rank} · wave ${int(lg.bestWave ? lg.bestWave.wave : 0)}` : "No tournaments yet")}</div></div>` +
        `<div class="gp-tile">${hex(ct ? ct.tier : "—", 52)}<div class="gp-tile-label">Current tier</div><div class="gp-tile-value">${esc(ct ? `Best ${int(ct.wave)}` : "—")}</div>${ct && ct.coinBonus ? `<div class="gp-tile-sub">${esc(`${F.fmtMult(ct.coinBonus)} coin bonus`)}</div>` : ""}</div></div></div>`,
      { tone: "neon" },
    );
  }

  function overviewTiles(model) {
    const w = model.wallet ? model.wallet.currencies : [];
    const cur = (k) => w.find((c) => c.key === k) || {};
    const life = model.lifetime ? model.lifetime.rows : [];
    const lv = (k) => (life.find((r) => r.key === k) || {}).value;
    const b = model.battle;
    const y = model.year && model.year.latest;
    const t = model.tiers;
    const tour = model.tournaments;
    const labs = model.labs;
    const capital = (s) => String(s).replace(/\b\w/g, (c) => c.toUpperCase());
    return tiles([
      { label: "Coins earned", value: fmt(cur("coins").earned ?? lv("TotalCoinsEarned")), sub: "lifetime" },
      { label: "Coins per hour", value: b && b.farmCount ? fmt(b.avgCph) : "—", sub: b && b.farmCount ? `over the last ${b.farmCount} farming runs` : "no farming runs yet" },
      { label: "Stones earned", value: fmt(cur("stones").earned), sub: `${fmt(cur("stones").balance)} in wallet` },
      { label: "Keys earned", value: fmt(cur("keys").earned), sub: `${fmt(cur("keys").balance)} unspent` },
      { label: "Damage dealt", value: fmt(lv("TotalDamageDealt")), sub: "lifetime" },
      { label: "Enemies destroyed", value: fmt(lv("TotalEnemiesDestroyed")), sub: y && y.nemesis ? `nemesis: ${capital(y.nemesis.name)}` : "lifetime" },
      { label: "Waves completed", value: fmt(lv("TotalWavesCompleted")), sub: "lifetime" },
      { label: "Research completed", value: labs ? int(labs.researchesComplete) : "—", sub: labs ? `${labs.maxed} of ${labs.total} labs maxed` : "" },
      { label: "Current tier", value: t && t.current ? `Tier ${t.current}` : "—", sub: t ? `${t.unlockedCount} tiers unlocked` : "" },
      { label: "Tournaments", value: tour ? int(tour.count) : "—", sub: tour ? plural(tour.firstPlaces, "first place", "first places") : "" },
    ], 5);
  }

  function mostCommon(values) {
    const m = new Map();
    for (const v of values) if (v !== null && v !== undefined) m.set(v, (m.get(v) || 0) + 1);
    let best = null;
    for (const [v, n] of m) if (best === null || n > m.get(best)) best = v;
    return best;
  }

  function overviewChart(model) {
    const ov = model.overview;
    const chart = ov ? ov.chart : [];
    const farm = chart.filter((p) => !p.tournament);
    const avg = ov ? ov.chartAverage : 0;
    const body = chart.length
      ? vbars(chart.map((p) => ({
          value: p.cph, colour: p.tournament ? STACK[1] : STACK[0], k: "tab", v: "battle", k2: "run", v2: p.n,
          tip: `${fmt(p.cph)}/h · ${p.tournament ? `Tournament · ${p.league || ""}` : `Farming · T${p.tier}`} · wave ${int(p.wave)} · ${p.date ? F.fmtDateTime(p.date) : ""}`,
        })), { reference: avg, referenceLabel: `avg ${fmt(avg)}/h`, axis: dateAxis(chart.map((p) => p.date)) }) +
        `<p class="gp-muted">${esc(`Farming average ${fmt(avg)}/h across ${plural(farm.length, "run", "runs")}. Point at a bar for details.`)}</p>` +
        legend([
          { label: mostCommon(farm.map((p) => p.tier)) !== null ? `Farming · T${mostCommon(farm.map((p) => p.tier))}` : "Farming", colour: STACK[0] },
          { label: mostCommon(chart.filter((p) => p.tournament).map((p) => p.league)) ? `Tournament · ${mostCommon(chart.filter((p) => p.tournament).map((p) => p.league))}` : "Tournament", colour: STACK[1] },
          { label: "Farming average", colour: GOLD, line: true },
        ])
      : empty("No battle history in this export yet.");
    return panel(`Coins per hour · last ${chart.length} runs`, body, { right: link("Battle history", "tab", "battle", "battleView", "runs") });
  }

  function walletPanel(model, state) {
    const mode = ["balance", "earned", "spent"].includes(state.walletMode) ? state.walletMode : "balance";
    const rows = model.wallet ? model.wallet.currencies : [];
    const notes = { balance: "What you hold right now.", earned: "Lifetime totals the game keeps.", spent: "Only the sinks the game counts; ⓘ marks partial totals." };
    const body = `<ul class="gp-wallet">${rows.map((c) => `<li><span class="gp-swatch" style="background: ${esc(c.color)}"></span><span>${esc(c.name)}</span><b>${esc(c[mode] === null || c[mode] === undefined ? "—" : fmt(c[mode]))}</b><span class="gp-info">${mode === "spent" && c.note ? `<span class="gp-tipped" tabindex="0">ⓘ${tip(`Counts ${c.note}.`)}</span>` : ""}</span></li>`).join("")}</ul><p class="gp-muted">${esc(notes[mode])}</p>`;
    return panel("Wallet", body, { right: seg("walletMode", [{ v: "balance", label: "Balance" }, { v: "earned", label: "Earned" }, { v: "spent", label: "Spent" }], mode) });
  }

  function collectionRings(model) {
    const ov = model.overview;
    if (!ov || !ov.rings.length) return "";
    const words = { cards: "unlocked", modules: "collected", uws: "unlocked", labs: "maxed", themes: "owned", relics: "owned" };
    const detail = (key) => {
      const m = model;
      if (key === "cards" && m.cards) return `${m.cards.masteriesMaxed} ${m.cards.masteriesMaxed === 1 ? "mastery" : "masteries"} maxed`;
      if (key === "modules" && m.modules) return `${m.modules.ancestral} ancestral`;
      if (key === "uws" && m.ultimateWeapons) return plural(m.ultimateWeapons.statsMaxed, "stat", "stats") + " maxed";
      if (key === "labs" && m.labs) return m.labs.running.length ? `${m.labs.running.length} researching` : "nothing researching";
      if (key === "relics" && m.relics && m.relics.coinBonus > 0) return `Coin bonus +${m.relics.coinBonus}%`;
      if (key === "themes" && m.themes) return `${F.fmtMult(m.themes.multiplier)} coins`;
      return "";
    };
    const place = { cards: ["collections", "collView", "cards"], modules: ["collections", "collView", "modules"], uws: ["collections", "collView", "uws"], relics: ["collections", "collView", "relics"], themes: ["collections", "collView", "relics"], labs: ["builds", "buildView", "labs"] };
    const body = `<div class="gp-rings">${ov.rings.map((r) => {
      const [tab, k2, v2] = place[r.key];
      return `<button type="button" class="gp-ring-btn"${act("gp-set", "tab", tab, k2, v2)}>${ring(r.total ? r.done / r.total : 0, 68, `${r.pct}%`, r.full ? GOLD : null)}<span class="gp-ring-name">${esc(r.label)}</span><span>${esc(`${r.done} / ${r.total} ${words[r.key]}`)}</span><span class="gp-muted">${esc(detail(r.key))}</span></button>`;
    }).join("")}</div>`;
    return panel("Collections & builds", body, { sub: "Select one to open it" });
  }

  function researching(model) {
    const labs = model.labs;
    if (!labs) return missing("Labs");
    const rows = labs.running;
    const body = rows.length
      ? `<ul class="gp-rows">${rows.map((r) => `<li><span>${esc(r.name)}</span><span class="gp-muted">${esc(`Lv ${r.from} → ${r.to}`)}</span>${bar(r.percent / 100)}<span>${esc(F.fmtDuration(r.remainingSeconds) + (labs.sameSpeed === null && r.speed ? ` · ×${r.speed}` : ""))}</span></li>`).join("")}</ul>`
      : empty("No research running in this snapshot.");
    const free = labs.slots - rows.length;
    const pill = labs.sameSpeed ? `<span class="pill">${esc(`×${labs.sameSpeed} speed on all ${plural(rows.length, "lab", "labs")}`)}</span>` : free > 0 ? `<span class="pill">${esc(`${plural(free, "lab slot", "lab slots")} free`)}</span>` : "";
    return panel("Researching now", body + pill, { right: link("Labs", "tab", "builds", "buildView", "labs") });
  }

  function tournamentsMini(model) {
    const t = model.tournaments;
    if (!t) return missing("Tournament history");
    const recs = t.records.slice(-10);
    if (!recs.length) return panel("Tournaments · last 10", empty("No tournament results in this export."));
    const top = Math.max(...recs.map((r) => r.wave)) || 1;
    const cols = recs.map((r) => `<span class="gp-tcol gp-tipped" tabindex="0"><span class="gp-rank${r.rank === 1 ? " gold" : ""}">${esc(`#${r.rank}`)}</span><span class="gp-tbar" style="height: ${Math.max(6, (r.wave / top) * 100).toFixed(1)}%; background: ${esc(leagueColour(r.league))}"></span>${tip(`#${r.rank} · ${r.league} · wave ${int(r.wave)}${r.date ? " · " + F.fmtDate(r.date) : ""}`)}</span>`).join("");
    const dates = recs.map((r) => r.date).filter(Boolean);
    return panel("Tournaments · last 10", `<div class="gp-tcols">${cols}</div>${dates.length ? `<div class="gp-axis"><span>${esc(F.fmtShortDate(dates[0]))}</span><span>${esc(F.fmtShortDate(dates[dates.length - 1]))}</span></div>` : ""}${legend([...new Set(recs.map((r) => r.league))].map((l) => ({ label: l, colour: leagueColour(l) })))}<p class="gp-muted">${esc(`${plural(t.promotionsThisYear, "promotion", "promotions")} in ${t.year || ""}`)}</p>`, { right: link("History", "tab", "battle", "battleView", "tournaments") });
  }

  function loadout(model, state) {
    const mods = model.modules;
    if (!mods) return missing("Modules");
    const presets = mods.presets;
    if (!presets.length) return panel("Modules", empty("No module loadout in this export."));
    const shown = pick(presets, state.ovModPreset, presets.find((p) => p.current) || presets[0]);
    const opts = presets.filter((p) => p.filled > 0 || p === shown).map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: p.filled === 0 && p !== shown, tip: p.filled === 0 ? "Empty preset" : "" }));
    const rows = shown.slots.map((s) => s.module
      ? `<li>${moduleBadge(s.module, 40)}<span><b style="color: ${esc(rarityColour(s.module.rarity))}">${esc(s.module.name)}</b> <span class="gp-muted">${esc(s.module.rarity)}</span></span><span>${esc(`${s.module.level} / ${s.module.maxLevel || "?"}`)}</span></li>`
      : `<li>${moduleBadge(null, 40, s.type)}<span>${esc(s.type)}</span><span class="gp-muted">${esc(s.missing ? "Module not in inventory" : "Empty slot")}</span></li>`).join("");
    return panel("Modules", `${seg("ovModPreset", opts, shown.index)}<ul class="gp-rows">${rows}</ul>`, { right: link("All modules and presets", "tab", "collections", "collView", "modules") });
  }

  function changeText(h) {
    if (h.ratio === null || h.ratio === undefined) return "new";
    if (h.ratio >= 2) return `×${h.ratio >= 10 ? Math.round(h.ratio) : h.ratio.toFixed(1)}`;
    const p = Math.round((h.ratio - 1) * 100);
    return p >= 0 ? `+${p}%` : `−${Math.abs(p)}%`;
  }

  function renderOverview(model, state, env) {
    const y = model.year && model.year.latest;
    const saveOpen = state.saveOpen === true;
    let save = "";
    if (saveOpen) {
      const lines = [
        ["Source device", (env && env.device) || "unknown"], ["Read from", "Game tool export"],
        ["Exported", env && env.exportedAt ? F.fmtDateTime(env.exportedAt) : "Unknown"], ["Save read", env && env.acquiredAt ? F.fmtDateTime(env.acquiredAt) : "Unknown"],
        ["Export hash", env && env.sha256 ? `${env.sha256.slice(0, 16)}…` : "Unknown"],
      ];
      save = facts(lines) +
        "<p>Profiles update automatically. Refresh save reads the selected device again. Mavrikon shows the profile of the device selected in Settings; switch devices there to see another account.</p>" +
        "<p>Names, maximum levels and effect values come from a bundled reference and may differ from newer game versions. Unknown items stay visible by ID. This page uses saved game data, so values may lag behind the game.</p>" +
        (model.errors.length ? `<p>${esc(`Sections that couldn’t be read: ${[...new Set(model.errors.map((e) => e.section))].join(", ")}.`)}</p>` : "") +
        (model.unknowns.length ? `<details><summary>${esc(`${plural(model.unknowns.length, "item", "items")} not in the reference data`)}</summary><ul>${model.unknowns.map((u) => `<li>${esc(`${u.kind} #${u.id} · ${u.note}`)}</li>`).join("")}</ul></details>` : "");
    }
    return [
      hero(model, state, env),
      overviewTiles(model),
      grid("2-1", [overviewChart(model), walletPanel(model, state)]),
      collectionRings(model),
      grid("3", [researching(model), tournamentsMini(model), loadout(model, state)]),
      y ? panel("", `<div class="gp-teaser">${hex(String(y.year).slice(-2), 48, "#c58cff")}<div><h3>${esc(y.partial ? `${y.year} so far` : y.year)}</h3>${y.prevYear ? `<p class="gp-muted">${esc(`Year in Review · compared with ${y.prevYear}`)}</p>` : ""}</div><ul class="gp-highlights">${y.highlights.map((h) => `<li><b>${esc(fmt(h.value))}</b> ${esc(h.label.toLowerCase())}${y.prevYear ? ` <span class="gp-muted">${esc(changeText(h))}</span>` : ""}</li>`).join("")}</ul><button type="button" class="btn btn-subtle btn-sm"${act("gp-set", "tab", "year")}>Open Year in Review</button></div>`) : "",
      `<section class="gp-panel"><button type="button" class="gp-collapse" aria-expanded="${saveOpen}"${act("gp-toggle", "saveOpen")} id="gp-save-toggle"><b>Save details</b> <span class="gp-muted">Source, dates and reference information</span></button>${save}</section>`,
      foot("Names, max levels and values:"),
    ].join("");
  }

  // ---- Battle ------------------------------------------------------------------------------

  const TREND = { cph: ["Coins/h", (r) => r.cph, (v) => `${fmt(v)}/h`], wave: ["Wave", (r) => r.wave, (v) => int(v)], coins: ["Coins", (r) => r.coins, (v) => fmt(v)], cellsPerHour: ["Cells/h", (r) => r.cellsPerHour, (v) => `${fmt(v)}/h`], realSeconds: ["Time", (r) => r.realSeconds, (v) => F.fmtHm(v)] };
  function vsAvg(value, avg) {
    if (!(avg > 0)) return "";
    const d = (value / avg - 1) * 100;
    if (Math.abs(d) <= 0.5) return "= avg";
    return d > 0 ? `+${Math.round(d)}% vs avg` : `−${Math.round(Math.abs(d))}% vs avg`;
  }
  function runsView(model, state) {
    const b = model.battle;
    if (!b) return missing("Battle history");
    if (!b.runs.length) return empty("Battle history is empty. Finish a run and refresh the save.");
    const best = b.best;
    const k = b.killers;
    const metric = TREND[state.trendMetric] ? state.trendMetric : "cph";
    const filter = ["all", "farm", "tour"].includes(state.trendFilter) ? state.trendFilter : "all";
    const shown = b.runs.filter((r) => filter === "all" || (filter === "farm" ? !r.tournament : r.tournament));
    const sel = b.runs.find((r) => r.n === num(state.run)) || b.runs[b.runs.length - 1];
    const [, getter, show] = TREND[metric];
    const mean = shown.length ? shown.reduce((a, r) => a + getter(r), 0) / shown.length : 0;
    const trend = shown.length
      ? vbars(shown.map((r) => ({ value: getter(r), colour: r === sel ? GOLD : r.tournament ? STACK[1] : STACK[0], on: r === sel, k: "run", v: r.n, tip: `Run ${r.n} · ${show(getter(r))}` })), { reference: mean, referenceLabel: `avg ${show(mean)}` }) +
        `<p class="gp-muted">${esc(`Average ${show(mean)} across ${plural(shown.length, "run", "runs")}. Select a bar to open its report.`)}</p>`
      : empty("No runs match this filter.");
    const newest = b.runs.slice().reverse();
    const runRows = pageOf(newest, state.runPage, 10).map((r) => `<li><button type="button" class="gp-run${r === sel ? " on" : ""}"${act("gp-set", "run", r.n)}><b>${esc(`#${r.n}`)}</b> <span class="gp-tag">${esc(r.tournament ? r.league || "Tournament" : `T${r.tier}`)}</span> ${esc(`Wave ${int(r.wave)}`)} <span class="gp-muted">${esc(`${r.when} · ${F.fmtHm(r.realSeconds)}${r.killedBy ? " · " + r.killedBy : ""}`)}</span> <span class="${!r.tournament && r.cph >= b.avgCph ? "gp-up" : ""}">${esc(`${fmt(r.cph)}/h`)}</span> ${esc(fmt(r.coins))}</button></li>`).join("");
    const same = b.runs.filter((r) => r.tournament === sel.tournament);
    const avg = (f) => (same.length ? same.reduce((a, r) => a + f(r), 0) / same.length : 0);
    const report =
      `<div class="gp-eyebrow">Run report</div><h3>${esc(`Run ${sel.n} · Wave ${int(sel.wave)}`)}</h3><p class="gp-muted">${esc(`${sel.when} · ${sel.tournament ? "Tournament" : "Farming"}${sel.killedBy ? " · killed by " + sel.killedBy : ""}`)}</p>` +
      `<div class="gp-arrows"><button type="button" class="btn btn-subtle btn-sm"${sel.n <= 1 ? " disabled" : ""}${act("gp-set", "run", sel.n - 1)} aria-label="Previous run">‹</button><button type="button" class="btn btn-subtle btn-sm"${sel.n >= b.runs.length ? " disabled" : ""}${act("gp-set", "run", sel.n + 1)} aria-label="Next run">›</button></div>` +
      tiles([
        { label: "Coins", value: fmt(sel.coins), sub: vsAvg(sel.coins, avg((r) => r.coins)) },
        { label: "Coins / hour", value: `${fmt(sel.cph)}/h`, sub: vsAvg(sel.cph, avg((r) => r.cph)) },
        { label: "Cells", value: fmt(sel.cells), sub: vsAvg(sel.cells, avg((r) => r.cells)) },
        { label: "Real time", value: F.fmtHm(sel.realSeconds), sub: `game time ${F.fmtHm(sel.gameSeconds)}` },
        { label: "Cash earned", value: fmt(sel.cash), sub: "in-run currency" },
        { label: "Gems", value: int(sel.gems), sub: "ads, waves, fetch" },
        { label: "Waves skipped", value: int(sel.wavesSkipped), sub: `${F.pct(sel.wavesSkipped, sel.wave)}% of waves` },
        { label: "Bosses killed", value: int(sel.bosses), sub: sel.bosses > 0 ? `1 per ${(sel.wave / sel.bosses).toFixed(1)} waves` : "" },
      ], 4) +
      panel("Coins by source", stacked(sel.coinSources), { sub: `${fmt(sel.coins)} total` }) +
      panel("Damage by source", sel.damageSources.length ? shareBars(sel.damageSources) : empty("No damage breakdown recorded.")) +
      panel("Enemies destroyed", sel.enemyTypes.length ? shareBars(sel.enemyTypes) : empty("None recorded.")) +
      panel("Guardian & bots", sel.helpers.length ? `<ul class="gp-rows">${sel.helpers.map((h) => `<li><span>${esc(h.name)}</span><b>${esc(fmt(h.value))}</b></li>`).join("")}</ul>` : empty("No helpers recorded.")) +
      toggle("runMetrics", state.runMetrics === true, `All ${sel.counters.length} metrics`) +
      (state.runMetrics === true ? metricsList(sel, state) : "");
    const common = mostCommon(b.runs.filter((r) => !r.tournament).map((r) => r.tier));
    return [
      tiles([
        { label: "Runs", value: int(b.runs.length), sub: `${b.farmCount} farming · ${b.tournamentCount} tournament` },
        { label: "Coins per hour", value: fmt(b.avgCph), sub: "farming average" },
        { label: "Best wave", value: best ? int(best.wave) : "—", sub: best ? `run ${best.n} · ${best.tournament ? best.league || "Tournament" : `Tier ${best.tier}`}` : "" },
        { label: "Coins earned", value: fmt(b.totalCoins), sub: `all ${b.runs.length} runs` },
        { label: "Time played", value: F.fmtDuration(b.totalSeconds), sub: "real time" },
        { label: "Most deaths by", value: k[0] ? k[0].name : "—", sub: k[0] ? `${plural(k[0].count, "run", "runs")}${k[1] ? ` · then ${k[1].name} (${k[1].count})` : ""}` : "" },
      ], 6),
      panel(`Trend · last ${shown.length} runs`, trend + legend([{ label: common !== null ? `Farming · T${common}` : "Farming", colour: STACK[0] }, { label: "Tournament", colour: STACK[1] }, { label: "Selected run", colour: GOLD }, { label: "Average of shown runs", colour: GOLD, line: true }]), {
        tone: "neon",
        right: seg("trendMetric", Object.keys(TREND).map((key) => ({ v: key, label: TREND[key][0] })), metric) + seg("trendFilter", [{ v: "all", label: "All" }, { v: "farm", label: "Farming" }, { v: "tour", label: "Tournament" }], filter),
      }),
      grid("1-2", [panel("Runs", `<ul class="gp-runs">${runRows}</ul>${pager("runPage", state.runPage, newest.length, 10)}`, { sub: "Newest first" }), panel("", report)]),
      foot("Battle history holds the game’s last 30 runs. Names and values:"),
    ].join("");
  }
  function metricsList(run, state) {
    const q = String(state.runMetricQ || "").trim().toLowerCase();
    const rows = run.counters.filter((c) => !q || `${c.label} ${c.group} ${c.key}`.toLowerCase().includes(q));
    const value = (c) => (/time$/i.test(c.key) ? F.fmtDuration(c.value) : fmt(c.value));
    return `<div class="gp-metrics">${search("runMetricQ", state.runMetricQ, "Search metrics")}${rows.length ? `<ul class="gp-rows">${rows.map((c) => `<li><span class="gp-muted">${esc(c.group)}</span> <span>${esc(c.label)}</span><b>${esc(value(c))}</b></li>`).join("")}</ul>` : empty(`No metric matches “${q}”.`)}<p class="gp-muted">Every number the export records for this run, labelled with what it measures.</p></div>`;
  }
  function currentView(model) {
    const r = model.currentRun;
    if (!r) return missing("The current run");
    if (!r.active) return empty("No run was in progress when the game exported this save.");
    const ref = r.reference;
    const b = model.battle;
    const kind = ref.sameTier ? `Tier ${r.tier} run` : "farming run";
    const vs = b && b.avgCph > 0 && r.cph > 0 ? (r.cph >= b.avgCph ? { sub: `+${Math.round((r.cph / b.avgCph - 1) * 100)}% vs your average`, subTone: "up" } : { sub: `−${Math.round((1 - r.cph / b.avgCph) * 100)}% vs your average`, subTone: "down" }) : {};
    return [
      panel("", `<span class="pill">Last saved run state</span> <span class="gp-muted">${esc(model.meta && model.meta.exportedAt ? F.fmtDateTime(model.meta.exportedAt) : "")}</span><h2>${esc(`Tier ${r.tier} · Wave ${int(r.wave)}`)}</h2><p class="gp-muted">${esc(`${F.fmtHm(r.realSeconds)} real time · ${F.fmtHm(r.gameSeconds)} game time`)}</p>` +
        (ref.runs ? `<div class="gp-estimate"><div class="gp-eyebrow">Estimate</div><b>${esc(`≈ ${fmt(ref.projectedCoins)} coins`)}</b> <span>${esc(`if it lasts your median ${F.fmtHm(ref.medianSeconds)}`)}</span><p class="gp-muted">${esc(`Assumes your median ${kind} length`)}</p>${bar(ref.progress)}<span class="gp-muted">${esc(`${Math.round(ref.progress * 100)}% of your median ${kind} (wave ${int(ref.medianWave)})`)}</span></div>` : ""), { tone: "neon" }),
      tiles([
        { label: "Coins so far", value: fmt(r.coins), sub: "this run" }, Object.assign({ label: "Coins / hour", value: `${fmt(r.cph)}/h` }, vs),
        { label: "Cash", value: fmt(r.cash), sub: "in-run currency" }, { label: "Cells", value: fmt(r.cells), sub: `${fmt(r.realSeconds > 0 ? r.cells / (r.realSeconds / 3600) : 0)}/h` },
        { label: "Gems", value: int(r.gems), sub: "ads, waves, fetch" }, { label: "Waves skipped", value: int(r.wavesSkipped), sub: `${F.pct(r.wavesSkipped, r.wave)}% of waves` },
        { label: "Enemies", value: fmt(r.enemies), sub: `${int(r.bosses)} bosses` }, { label: "Damage dealt", value: fmt(r.damage) },
      ], 4),
      grid("2", [
        panel("Perks picked this run", r.perks.length ? `<ol class="gp-rows">${r.perks.map((p) => `<li><span class="gp-muted">${esc(`W${p.wave}`)}</span><span class="gp-dot" style="background: ${esc(POOL[p.pool] || "var(--gp-dim)")}"></span>${esc(p.name)}</li>`).join("")}</ol>` : empty("No perks picked yet."), { sub: `${r.perksPicked} picked`, right: link("Perks", "tab", "builds", "buildView", "perks") }),
        panel("Coins by source so far", stacked(r.coinSources) + '<p class="gp-muted">The game saves the run state from time to time, so the live run may be further along than this export.</p>', { sub: `${fmt(r.coins)} this run` }),
      ]),
      r.damageSources.length ? panel("Damage by source", shareBars(r.damageSources)) : "",
      r.enemyTypes.length ? panel("Enemies destroyed", shareBars(r.enemyTypes)) : "",
      foot("Names and values:"),
    ].join("");
  }
  function condition(v) {
    if (v >= 5000) return `✓ ${int(v)}`;
    return v > 0 ? int(v) : "—";
  }
  function tiers(model) {
    const t = model.tiers;
    if (!t) return missing("Tier records");
    const rows = t.rows.filter((r) => r.unlocked || r.wave > 0);
    const body = `<table class="gp-table"><thead><tr><th>Tier</th><th>Best wave</th><th>Damage</th><th>Health</th><th>Coins</th><th>Ultimate</th><th>Runs</th><th>Best coins</th><th>Best cells</th><th>Coin bonus</th></tr></thead><tbody>${rows.map((r) => `<tr${r.current ? ' class="gp-current"' : ""}><td>${hex(r.tier, 28, r.current ? "var(--gp-neon)" : "var(--gp-dim)")}${r.current ? ' <span class="gp-tag">Current</span>' : ""}</td><td>${esc(int(r.wave))}${bar(t.maxWave ? r.wave / t.maxWave : 0)}</td><td>${esc(condition(r.conditions.damage))}</td><td>${esc(condition(r.conditions.health))}</td><td>${esc(condition(r.conditions.coin))}</td><td>${esc(condition(r.conditions.ultimate))}</td><td>${esc(int(r.runs))}</td><td>${esc(fmt(r.coins))}</td><td>${esc(fmt(r.cells))}</td><td>${esc(r.coinBonus ? F.fmtMult(r.coinBonus) : "—")}</td></tr>`).join("")}</tbody></table>`;
    const sub = `${t.unlockedCount} of ${t.rows.length} tiers unlocked${t.highest ? ` · highest T${t.highest.tier} at wave ${int(t.highest.wave)}` : ""} · battle conditions ${t.dissonanceActive ? "on" : "off"} in the current run`;
    return panel("Highest wave per tier", body + legend([{ label: "Battle-condition run reached wave 5,000", colour: GOLD }, { label: "Current tier", colour: "var(--gp-neon)" }]) + '<p class="gp-muted">Damage, Health, Coins and Ultimate are the best waves of battle-condition (dissonance) runs at that tier. Coin bonus is the tier’s base coin multiplier from the reference data.</p>', { tone: "neon", sub }) + foot("Tier names and coin bonus:");
  }
  function tournaments(model, state) {
    const t = model.tournaments;
    if (!t) return missing("Tournament history");
    if (!t.records.length) return empty("No tournament results in this export yet.");
    const recs = t.records.slice(-30);
    const newest = t.records.slice().reverse();
    const moveText = { promoted: (r, n) => `Promoted to ${n.league}`, demoted: (r, n) => `Dropped to ${n.league}`, stayed: () => "Stayed", latest: () => "Latest" };
    const rows = pageOf(newest, state.tourPage, 12).map((r) => {
      const next = t.records[t.records.indexOf(r) + 1];
      return `<tr><td>${esc(r.date ? F.fmtDate(r.date) : `#${r.number}`)}</td><td style="color: ${esc(leagueColour(r.league))}">${esc(r.league)}</td><td>${esc(int(r.wave))}</td><td>${esc(`#${r.rank}`)}</td><td>${esc(moveText[r.move](r, next || r))}</td></tr>`;
    }).join("");
    return [
      tiles([
        { label: "Top league", value: t.highestLeague, sub: t.currentLeague !== t.highestLeague ? `now in ${t.currentLeague}` : "current league" },
        { label: "Tournaments played", value: int(t.count), sub: "in this export" },
        { label: `Best ${t.highestLeague} wave`, value: t.bestWave ? int(t.bestWave.wave) : "—", sub: t.bestWave && t.bestWave.date ? F.fmtDate(t.bestWave.date) : "", tone: "gold" },
        { label: `Best ${t.highestLeague} rank`, value: t.bestRank ? `#${t.bestRank.rank}` : "—", sub: t.bestRank ? `wave ${int(t.bestRank.wave)}` : "", tone: "gold" },
        { label: "First places", value: int(t.firstPlaces), tone: t.firstPlaces ? "gold" : "" },
        { label: `${t.year || ""} promotions`, value: int(t.promotionsThisYear) },
      ], 6),
      panel(`Wave reached and rank · last ${recs.length} tournaments`, vbars(recs.map((r) => ({ value: r.wave, colour: leagueColour(r.league), top: `#${r.rank}`, tip: `#${r.rank} · ${r.league} · wave ${int(r.wave)}` }))) + legend([...new Set(recs.map((r) => r.league))].map((l) => ({ label: l, colour: leagueColour(l) })).concat([{ label: "Gold rank = first place", colour: GOLD }])), { sub: `${plural(t.count, "tournament", "tournaments")} since ${t.records[0].date ? F.fmtDate(t.records[0].date) : "the first record"}. Point at a bar for details.` }),
      panel("Records", `<table class="gp-table"><thead><tr><th>Date</th><th>League</th><th>Wave</th><th>Rank</th><th>Next tournament</th></tr></thead><tbody>${rows}</tbody></table>${pager("tourPage", state.tourPage, newest.length, 12)}`, { sub: "Newest first" }),
      foot("League names:"),
    ].join("");
  }
  function renderBattle(model, state) {
    const b = model.battle;
    const view = ["runs", "current", "tiers", "tournaments"].includes(state.battleView) ? state.battleView : "runs";
    const bar2 = subTabs("battleView", [
      { v: "runs", label: "Runs", count: b ? b.runs.length : "" }, { v: "current", label: "Current run", count: model.currentRun && model.currentRun.active ? "live" : "" },
      { v: "tiers", label: "Tiers", count: model.tiers ? model.tiers.unlockedCount : "" }, { v: "tournaments", label: "Tournaments", count: model.tournaments ? model.tournaments.count : "" },
    ], view);
    const body = view === "current" ? currentView(model) : view === "tiers" ? tiers(model) : view === "tournaments" ? tournaments(model, state) : runsView(model, state);
    return bar2 + body;
  }

  // ---- Collections -------------------------------------------------------------------------

  function cardText(card) {
    const text = String((card && card.description) || "");
    if (!card || card.value === null || card.value === undefined) return text;
    const v = card.valueType === "multiplier" ? `×${card.value}` : String(card.value);
    return text.replace(/(^|[\s+(])x(?=%|\s|\.|,|\)|$)/g, (m, pre) => pre + v);
  }
  function cardIcon(card, size) {
    const ic = icons();
    const colour = card.masteryUnlocked ? "var(--gp-up)" : rarityColour(card.rarity);
    const drawing = ic ? ic.get("card", card.name, size, colour) : "";
    return `<span class="gp-card-icon" style="color: ${esc(colour)}">${drawing || `<svg width="${size}" height="${size}" viewBox="0 0 48 48" fill="none" stroke="currentColor" stroke-width="3" aria-hidden="true"><rect x="10" y="6" width="28" height="36" rx="4"/></svg>`}</span>`;
  }
  function cards(model, state) {
    const c = model.cards;
    if (!c) return missing("Cards");
    const q = String(state.cardQ || "").trim().toLowerCase();
    const filter = state.cardFilter || "all";
    const inFilter = (x) => {
      if (filter === "none") return x.unlocked && !x.inPresets.length;
      if (filter === "withMastery") return x.masteryUnlocked;
      if (filter === "mastery") return x.masteryUnlocked && x.masteryLevel >= x.masteryMax;
      if (filter === "locked") return !x.unlocked;
      if (/^p\d+$/.test(filter)) return x.inPresets.includes(Number(filter.slice(1)));
      return true;
    };
    const matches = (x) => !q || `${x.name} ${x.rarity} ${x.description} ${x.masteryName}`.toLowerCase().includes(q);
    const shown = c.cards.filter((x) => inFilter(x) && matches(x));
    const count = (f) => c.cards.filter((x) => matches(x) && f(x)).length;
    const opts = [{ v: "all", label: "All", count: count(() => true) }]
      .concat(c.presets.filter((p) => p.slots.some((s) => s !== null)).map((p) => ({ v: `p${p.index}`, label: p.name, count: count((x) => x.inPresets.includes(p.index)) })))
      .concat([
        { v: "none", label: "Not in a preset", count: count((x) => x.unlocked && !x.inPresets.length) }, { v: "withMastery", label: "With mastery", count: count((x) => x.masteryUnlocked) },
        { v: "mastery", label: "Mastery maxed", count: count((x) => x.masteryUnlocked && x.masteryLevel >= x.masteryMax) }, { v: "locked", label: "Locked", count: count((x) => !x.unlocked) },
      ]).filter((o) => o.v === "all" || o.count > 0);
    const sel = c.cards.find((x) => x.index === num(state.cardSel) && state.cardSel !== undefined) || shown[0] || null;
    const cardBtn = (x) => {
      const footLine = !x.unlocked ? "Locked" : x.masteryUnlocked && x.masteryLevel >= x.masteryMax ? "Mastery maxed" : x.masteryUnlocked ? `Mastery ${x.masteryLevel} / ${x.masteryMax}` : x.atMax ? (x.spare ? `+${x.spare} spare` : "Max stars") : `${x.copies} / ${x.nextCopies} to next ★`;
      const badges = x.inPresets.map((i) => { const p = c.presets[i]; return `<span class="gp-pbadge gp-tone-${esc(presetTone(p.name, i))}">${esc(presetInitial(p.name))}</span>`; }).join("");
      return `<button type="button" class="gp-card${x === sel ? " on" : ""}${x.known ? "" : " gp-unknown"}${x.unlocked ? "" : " gp-locked"}"${act("gp-set", "cardSel", x.index)}><span class="gp-card-name">${esc(x.name)}</span>${cardIcon(x, 44)}${badges}${x.masteryUnlocked ? stars(x.masteryLevel, x.masteryMax, "var(--gp-up)") : stars(x.stars, x.maxStars)}<span class="gp-muted">${esc(footLine)}</span></button>`;
    };
    let gridMarkup;
    if (!shown.length) gridMarkup = empty(q ? `No cards match “${q}”.` : "No cards match this filter.");
    else if (state.cardGroup === true) gridMarkup = ["Common", "Rare", "Epic", "Legendary", "Mythic", "Ancestral"].map((r) => { const g = shown.filter((x) => x.rarity === r); return g.length ? `<h4>${esc(r)} <span class="gp-muted">${esc(plural(g.length, "card", "cards"))}</span></h4><div class="gp-cards">${g.map(cardBtn).join("")}</div>` : ""; }).join("");
    else gridMarkup = `<div class="gp-cards">${shown.map(cardBtn).join("")}</div>`;
    const valueText = (x) => (x.value === null ? "" : x.valueType === "multiplier" ? `×${x.value}` : x.valueType === "percent" ? `${x.value}%` : x.valueType === "seconds" ? `${x.value}s` : String(x.value));
    const detail = sel ? panel("", `${cardIcon(sel, 56)}<h3>${esc(sel.name)} <span class="pill" style="color: ${esc(rarityColour(sel.rarity))}">${esc(sel.rarity)}</span>${sel.known ? "" : ' <span class="pill">not in reference data</span>'}</h3><p>${esc(cardText(sel))}</p>` +
      facts([["Level", sel.unlocked ? `${sel.stars} / ${sel.maxStars} ${sel.atMax ? "✓ MAX" : valueText(sel)}` : "LOCKED"], sel.atMax ? ["Spare copies", int(sel.spare)] : ["Copies to next ★", `${sel.copies} / ${sel.nextCopies}`], ["Mastery", sel.masteryName ? (sel.masteryUnlocked ? `${sel.masteryName} · ${sel.masteryLevel >= sel.masteryMax ? "Maxed" : `Lv ${sel.masteryLevel} / ${sel.masteryMax}`}` : `${sel.masteryName} · Not unlocked`) : "—"], ["In presets", sel.inPresets.length ? sel.inPresets.map((i) => c.presets[i].name).join(", ") : "None"]]) +
      '<p class="gp-muted">Effect text and values come from the game-data library for the card’s current star level.</p>') : "";
    const cp = c.presets;
    const chosen = pick(cp, state.cardPreset, cp.find((p) => p.current) || cp[0]);
    const slots = chosen ? Array.from({ length: Math.max(c.slotsUnlocked, chosen.slots.length) }, (_, i) => {
      if (i >= c.slotsUnlocked) return '<li class="gp-slot gp-dim">Locked slot</li>';
      const idx = chosen.slots[i];
      if (idx === null || idx === undefined) return '<li class="gp-slot">Empty</li>';
      const card = c.cards.find((x) => x.index === idx);
      const battle = chosen.battleStart.includes(idx);
      return card ? `<li class="gp-slot"><button type="button" class="gp-link"${act("gp-set", "cardSel", idx)}${attr("title", card.name + (battle ? " · equipped when a battle starts" : ""))}>${cardIcon(card, 24)} ${esc(card.name)}${battle ? " ◆" : ""}</button></li>` : `<li class="gp-slot">${esc(`Card #${idx}`)}</li>`;
    }).join("") : "";
    const used = chosen ? chosen.slots.filter((s) => s !== null).length : 0;
    return [
      tiles([
        { label: "Unlocked", value: int(c.unlocked), of: int(c.total), bar: c.total ? c.unlocked / c.total : 0 },
        c.unlocked > 0 && c.atMax === c.unlocked ? { label: "At max stars", value: int(c.atMax), sub: "every unlocked card", tone: "max" } : { label: "At max stars", value: int(c.atMax), sub: `${c.unlocked - c.atMax} to go` },
        { label: "Masteries", value: `${c.masteriesMaxed} maxed`, sub: `${c.masteriesUnlocked} unlocked` }, { label: "Card slots", value: int(c.slotsUnlocked), sub: "per preset" },
        { label: "Spare copies", value: int(c.spare), sub: "across all cards" }, { label: "Cards pulled", value: c.pulledThisYear === null ? "—" : int(c.pulledThisYear), sub: `this year · ${int(c.boughtTotal)} lifetime` },
      ], 6),
      `<div class="gp-toolbar">${search("cardQ", state.cardQ, "Search cards")}${chips("cardFilter", opts, filter)}${toggle("cardGroup", state.cardGroup === true, "Group by rarity")}</div>`,
      grid("2-1", [gridMarkup, detail]),
      cp.length ? panel("Preset slots", `${seg("cardPreset", cp.map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: !p.slots.some((s) => s !== null) })), chosen.index)}<p class="gp-muted">${esc(`${used} / ${c.slotsUnlocked} slots used · select a card to inspect it${chosen.battleStart.length ? ` · ${chosen.battleStart.length} start in battle` : ""}`)}</p><ul class="gp-slots">${slots}</ul>`) : panel("Preset slots", empty("No card presets in this export.")),
      foot("Card names, rarities and max stars:"),
    ].join("");
  }
  function modules(model, state) {
    const m = model.modules;
    if (!m) return missing("Modules");
    const presets = m.presets;
    const chosen = pick(presets, state.modPreset, presets.find((p) => p.current) || presets[0]);
    const subs = (mod) => `<ul class="gp-subs">${mod.subs.map((s) => `<li><b style="color: ${esc(rarityColour(s.rarity))}">${esc(s.rarity[0])}</b> ${esc(s.label)} <span style="color: ${esc(rarityColour(s.rarity))}">${esc(s.value)}</span></li>`).join("")}</ul>`;
    const slotCard = (s) => s.module
      ? `<div class="gp-modcard">${moduleBadge(s.module, 56)}<div class="gp-muted">${esc(s.type)}</div><b>${esc(s.module.name)}</b><div style="color: ${esc(rarityColour(s.module.rarity))}">${esc(s.module.stars ? `${s.module.rarityBase} ${"★".repeat(s.module.stars)}` : s.module.rarity)}</div><div>${esc(`Lv ${s.module.level} / ${s.module.maxLevel || "?"}`)}</div>${levelBar(s.module.level, s.module.maxLevel || 0)}${s.module.effect ? `<p><i>${esc(s.module.effect)}</i></p>` : ""}${subs(s.module)}</div>`
      : `<div class="gp-modcard gp-dim">${moduleBadge(null, 56, s.type)}<div class="gp-muted">${esc(s.type)}</div><span>Empty slot</span></div>`;
    const loadoutBody = chosen
      ? `${seg("modPreset", presets.map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: p.filled === 0 })), chosen.index)}<p class="gp-muted">${esc(chosen.current ? `${chosen.name} is equipped in the game right now. Switch presets to compare.` : `${chosen.name} · not equipped right now.`)}</p>${chosen.missing ? '<p class="gp-warn">This preset points at a module that isn’t in the inventory.</p>' : ""}<div class="gp-modcards">${chosen.slots.map(slotCard).join("")}</div>` +
        (m.assistsAvailable ? `<h4>Assist modules</h4><div class="gp-modcards">${m.assists.map((a) => { const mod = (chosen.assistSlots.find((s) => s.type === a.type) || {}).module || a.module; return `<div class="gp-modcard"><b>${esc(`${a.type} assist`)}</b>${!a.unlocked ? '<span class="gp-muted">Slot not unlocked</span>' : mod ? `${moduleBadge(mod, 40)}<span>${esc(mod.name)}</span>${subs(mod)}` : '<span class="gp-muted">No module assigned</span>'}<span class="gp-muted">${esc(`Slot Lv ${a.level} · Main eff. Lv ${a.efficiency.main} · Substat eff. Lv ${a.efficiency.substat}`)}</span></div>`; }).join("")}</div>` : "") +
        `<h4>Shards invested</h4><ul class="gp-rows">${m.slots.map((s) => `<li><span>${esc(s.type)}</span><b>${esc(fmt(s.shards + s.assistShards))}</b><span class="gp-muted">${esc(s.assistShards ? `${fmt(s.shards)} + ${fmt(s.assistShards)} assist` : `main slot · Lv ${s.level}`)}</span></li>`).join("")}</ul>`
      : empty("No module loadout in this export.");
    const uSel = m.collection.find((u) => u.name === state.modSel) || m.collection.find((u) => u.owned) || m.collection[0] || null;
    const collection = m.types.map((t) => {
      const us = m.collection.filter((u) => u.type === t);
      return `<h4>${esc(t)} <span class="gp-muted">${esc(`${us.filter((u) => u.owned).length} / ${us.length}`)}</span></h4><div class="gp-uniques">${us.map((u) => `<button type="button" class="gp-unique${u === uSel ? " on" : ""}${u.owned ? "" : " gp-dim"}"${act("gp-set", "modSel", u.name)}>${u.best ? moduleBadge(u.best, 46) : `<span class="gp-mod gp-dim" style="width: 46px; height: 46px">?</span>`}<span>${esc(u.name)}</span><span class="gp-muted">${esc(u.best ? u.best.rarity : "Not owned")}</span></button>`).join("")}</div>`;
    }).join("");
    const usedIn = uSel ? presets.flatMap((p) => p.slots.filter((s) => s.module && s.module.name === uSel.name).map(() => `${p.name} main`).concat(p.assistSlots.filter((s) => s.module && s.module.name === uSel.name).map(() => `${p.name} assist`))) : [];
    const detail = uSel ? panel("", `${uSel.best ? moduleBadge(uSel.best, 60) : ""}<div class="gp-muted">${esc(uSel.type)}</div><h3>${esc(uSel.name)}</h3><div>${esc(uSel.best ? uSel.best.rarity : "Not collected yet")}</div>` +
      facts([["Level", uSel.best ? `${uSel.best.level} / ${uSel.best.maxLevel || "?"}` : "—"], ["Copies owned", int(uSel.copies)], ["Used in", usedIn.length ? usedIn.join(", ") : "No preset"]]) + (uSel.best && uSel.best.effect ? `<p><i>${esc(uSel.best.effect)}</i></p>` : "") +
      `<h4>Lifetime</h4>${facts([["Common obtained", int(m.obtained.common)], ["Rare obtained", int(m.obtained.rare)], ["Epic obtained", int(m.obtained.epic)], ["Merges done", int(m.merges)], ["Shattered", int(m.shattered)], ["Gems spent on modules", int(m.gemsSpent)]].concat(m.types.map((t) => [`${t} shards`, int(m.shards[t.toLowerCase()])])).concat([["Module tickets", int(m.shards.tickets)]]))}`) : "";
    const q = String(state.modQ || "").trim().toLowerCase();
    const type = state.modType && state.modType !== "all" ? state.modType : "all";
    const rar = state.modRarity && state.modRarity !== "all" ? state.modRarity : "all";
    const sort = ["level", "rarity", "name", "shards"].includes(state.modSort) ? state.modSort : "level";
    const rIndex = (x) => ["Common", "Rare", "Epic", "Legendary", "Mythic", "Ancestral"].indexOf(x.rarityBase);
    let inv = m.inventory.filter((x) => (type === "all" || x.category === type) && (rar === "all" || x.rarityBase === rar || x.rarity === rar) && (!q || `${x.name} ${x.category} ${x.rarity} ${x.subs.map((s) => s.label).join(" ")}`.toLowerCase().includes(q)));
    const sorters = { level: (a, b) => b.level - a.level || rIndex(b) - rIndex(a), rarity: (a, b) => rIndex(b) - rIndex(a) || b.stars - a.stars || b.level - a.level, name: (a, b) => a.name.localeCompare(b.name), shards: (a, b) => b.shardsSpent - a.shardsSpent };
    inv = inv.slice().sort(sorters[sort]);
    const tags = (x) => {
      const names = presets.filter((p) => p.slots.concat(p.assistSlots).some((s) => s.module && s.module.guid === x.guid)).map((p) => (p.name.replace(/[^A-Za-z0-9]/g, "").slice(0, 4).toUpperCase() || `P${p.index + 1}`));
      return names.length ? names.map((n) => `<span class="gp-tag">${esc(n)}</span>`).join("") : x.equipped ? '<span class="gp-tag">EQUIP</span>' : "";
    };
    const invRows = pageOf(inv, state.modPage, 12).map((x) => `<tr><td><span class="gp-dot" style="background: ${esc(rarityColour(x.rarity))}"></span>${esc(x.name)} ${tags(x)}</td><td>${esc(x.category)}</td><td>${esc(x.rarity)}</td><td>${esc(`${x.level} / ${x.maxLevel || "?"}`)}</td><td>${esc(x.subs.length ? plural(x.subs.length, "substat", "substats") : "—")}</td><td>${esc(fmt(x.coinsSpent))}</td><td>${esc(fmt(x.shardsSpent))}</td><td>${x.favorite ? "★" : "☆"}</td></tr>`).join("");
    return [
      tiles([
        { label: "Collected", value: int(m.collected), of: int(m.uniqueTotal), bar: m.uniqueTotal ? m.collected / m.uniqueTotal : 0 }, { label: "Ancestral", value: int(m.ancestral), sub: `${m.ancestralFive} at 5★` },
        { label: "Inventory", value: int(m.inventory.length), sub: "modules owned" }, { label: "Epic pulls", value: int(m.obtained.epic), sub: `pity counters ${m.pity.epic} · ${m.pity.rare}` },
        { label: "Reroll shards", value: fmt(m.shards.reroll), sub: "balance" }, { label: "Shards invested", value: fmt(m.shardsInvested), sub: "all four slots" },
      ], 6),
      panel("Loadout", loadoutBody, { tone: "neon" }),
      grid("2-1", [panel("Collection", collection + legend(["Ancestral", "Mythic", "Legendary", "Epic", "Rare", "Common"].map((r) => ({ label: r[0] + " " + r, colour: rarityColour(r) })))), detail]),
      panel("Inventory", `<div class="gp-toolbar">${search("modQ", state.modQ, "Module or substat")}${seg("modType", [{ v: "all", label: "All" }].concat(m.types.map((t) => ({ v: t, label: t }))), type)}${seg("modRarity", [{ v: "all", label: "All" }].concat(m.rarities.map((r) => ({ v: r, label: r }))), rar, "Rarity")}${seg("modSort", [{ v: "level", label: "Level" }, { v: "rarity", label: "Rarity" }, { v: "name", label: "Name" }, { v: "shards", label: "Shards spent" }], sort, "Sort")}</div>` +
        (inv.length ? `<table class="gp-table"><thead><tr><th>Module</th><th>Type</th><th>Rarity</th><th>Level</th><th>Substats</th><th>Coins spent</th><th>Shards spent</th><th>Fav</th></tr></thead><tbody>${invRows}</tbody></table>${pager("modPage", state.modPage, inv.length, 12)}` : empty(q ? `No modules match “${q}”.` : "No modules match these filters.")), { sub: `${inv.length} of ${m.inventory.length} modules` }),
      foot("Module names, unique effects and substat values are decoded with"),
    ].join("");
  }
  function uws(model, state) {
    const u = model.ultimateWeapons;
    if (!u) return missing("Ultimate Weapons");
    const filter = ["all", "unlocked", "locked"].includes(state.uwFilter) ? state.uwFilter : "all";
    const shown = u.weapons.filter((w) => filter === "all" || (filter === "unlocked" ? w.unlocked : !w.unlocked));
    const ic = icons();
    const sel = String(state.uwSel || "");
    const cardsMarkup = shown.map((w) => {
      const selected = w.stats.map((s, i) => (sel === `${w.slotIndex}:${i}` ? s : null)).find(Boolean);
      return `<div class="gp-uw${w.unlocked ? "" : " gp-dim"}">${ic ? ic.get("uw", w.name, 40) : ""}<b>${esc(w.name)}</b>${w.unlocked ? `<span class="gp-muted">${esc(`${fmt(w.spent)} stones spent · ${w.maxed} / ${w.statCount} maxed`)}</span>` : '<span class="gp-muted">Locked</span>'}<div class="gp-statgrid">${w.stats.map((s, i) => statCard({ label: s.name, value: s.now, level: s.level, maxLevel: s.maxLevel, atMax: s.atMax, locked: !w.unlocked || s.locked }, w.unlocked ? "uwSel" : null, `${w.slotIndex}:${i}`, sel === `${w.slotIndex}:${i}`)).join("")}</div>${selected ? nextStrip({ label: selected.name, value: selected.now, next: selected.next, level: selected.level, maxLevel: selected.maxLevel, nextCost: selected.nextCost, toMax: selected.toMax, atMax: selected.atMax }, "stones") : ""}</div>`;
    }).join("");
    return [
      tiles([
        { label: "Unlocked", value: int(u.unlocked), of: int(u.total), bar: u.total ? u.unlocked / u.total : 0 }, { label: "Stones spent", value: fmt(u.stonesSpentEstimate), sub: "from levels × catalog costs" },
        { label: "Stones in wallet", value: fmt(u.stones), sub: `${fmt(u.stonesEarned)} earned` },
        { label: "Stats maxed", value: int(u.statsMaxed), of: int(u.statsTotal), sub: "on unlocked UWs", tone: u.statsTotal && u.statsMaxed >= u.statsTotal ? "max" : "" },
        { label: "UW+", value: int(u.plusUnlocked), of: int(u.total), sub: u.plusUnlocked ? "unlocked" : "none unlocked yet" },
      ], 5),
      chips("uwFilter", [{ v: "all", label: "All" }, { v: "unlocked", label: "Unlocked" }, { v: "locked", label: "Locked" }], filter),
      `<div class="gp-uws">${cardsMarkup || empty("No ultimate weapons match this filter.")}</div>`,
      foot("Ultimate weapon stats and stone costs:"),
    ].join("");
  }
  function relics(model, state) {
    const r = model.relics;
    const t = model.themes;
    if (!r && !t) return missing("Relics and themes");
    const out = [];
    if (r) {
      const view = ["all", "owned", "missing"].includes(state.relicView) ? state.relicView : "all";
      const fam = state.relicFamily && state.relicFamily !== "all" ? state.relicFamily : "all";
      const bonus = state.relicBonus || "";
      const shown = r.relics.filter((x) => (view === "all" || (view === "owned" ? x.owned : !x.owned)) && (fam === "all" || relicFamily(x.bonus) === fam) && (!bonus || x.bonus === bonus));
      out.push(tiles([{ label: "Relics owned", value: int(r.owned), of: int(r.total), bar: r.total ? r.owned / r.total : 0 }, { label: "Biggest bonus", value: r.biggest ? r.biggest.label : "—", sub: r.biggest ? r.biggest.name : "" }, { label: "Coin bonus", value: `+${r.coinBonus}%`, tone: "gold" }], 3));
      out.push(panel("Bonuses", `<ul class="gp-rows">${r.bonuses.map((b) => `<li><button type="button" class="gp-link"${act("gp-set", "relicBonus", bonus === b.name ? "" : b.name)}><span class="gp-dot" style="background: ${esc(FAMILY_COLOUR[relicFamily(b.name)])}"></span>${esc(b.name)}</button><b>${esc(b.label)}</b><span class="gp-muted">${esc(`${b.count} / ${b.total}`)}</span></li>`).join("") || empty("No relic bonuses yet.")}</ul>`));
      out.push(panel("Relics", `<div class="gp-toolbar">${seg("relicView", [{ v: "all", label: "All" }, { v: "owned", label: "Owned" }, { v: "missing", label: "Missing" }], view)}${chips("relicFamily", [{ v: "all", label: "All" }].concat(["attack", "defense", "economy", "utility", "ultimate"].map((f) => ({ v: f, label: f[0].toUpperCase() + f.slice(1), swatch: FAMILY_COLOUR[f] }))), fam)}</div><div class="gp-relics">${shown.map((x) => `<div class="gp-relic${x.owned ? "" : " gp-dim"}${x.known ? "" : " gp-unknown"}">${hex(x.name.slice(0, 1), 34, FAMILY_COLOUR[relicFamily(x.bonus)])}<b>${esc(x.name)}</b><span>${esc(x.bonus ? `${x.bonus} ${x.value}` : "")}</span><span class="gp-muted">${esc([x.rarity, x.source, x.event, x.requirement].filter(Boolean).join(" · "))}</span></div>`).join("") || empty("No relics match this filter.")}</div>`));
    } else out.push(missing("Relics"));
    if (t) {
      out.push(panel("Themes", `<p>${esc(`${F.fmtMult(t.multiplier)} coins of ${F.fmtMult(t.maxMultiplier)} possible`)}</p><ul class="gp-rows">${t.categories.map((c) => { const left = Math.max(0, c.total - c.owned); return `<li><b>${esc(c.name)}</b><span>${esc(`${c.owned} / ${c.total}`)}</span>${bar(c.total ? c.owned / c.total : 0)}<span class="gp-muted">${esc(c.each > 0 ? `${left} left · +${Math.round(c.each * left * 100) / 100}%` : `${left} left`)}</span></li>`; }).join("")}</ul>`));
    } else out.push(missing("Themes"));
    out.push(foot("Relic and theme bonuses:"));
    return out.join("");
  }
  function renderCollections(model, state) {
    const view = ["cards", "modules", "uws", "relics"].includes(state.collView) ? state.collView : "cards";
    const c = model.cards;
    const m = model.modules;
    const u = model.ultimateWeapons;
    const r = model.relics;
    const bar2 = subTabs("collView", [
      { v: "cards", label: "Cards", count: c ? `${c.unlocked}/${c.total}` : "" }, { v: "modules", label: "Modules", count: m ? `${m.collected}/${m.uniqueTotal}` : "" },
      { v: "uws", label: "Ultimate Weapons", count: u ? `${u.unlocked}/${u.total}` : "" }, { v: "relics", label: "Relics & Themes", count: r ? `${r.owned}/${r.total}` : "" },
    ], view);
    return bar2 + (view === "modules" ? modules(model, state) : view === "uws" ? uws(model, state) : view === "relics" ? relics(model, state) : cards(model, state));
  }

  // ---- Builds --------------------------------------------------------------------------------

  function workshop(model, state) {
    const w = model.workshop;
    if (!w) return missing("Workshop");
    const nonEmpty = w.presets.filter((p) => !p.empty);
    const chosen = w.presets.find((p) => p.index === num(state.wsPreset) && state.wsPreset !== undefined && !p.empty) || nonEmpty.find((p) => p.current) || w.live;
    if (!chosen) return empty("No workshop levels in this export.");
    const showMaxed = state.wsHideMaxed !== true;
    const note = chosen.source === "live" && w.presets.length ? `<div class="gp-note"><b>${esc(`${chosen.name} has no saved levels in the export.`)}</b> You’re seeing your live workshop levels instead. Set the preset up in the game to see its own levels here.</div>` : "";
    const valueText = (v) => (Math.abs(num(v)) >= 1000 ? fmt(v) : String(Math.round(num(v) * 100) / 100));
    const cats = chosen.categories.map((c) => {
      const open = c.stats.filter((s) => !s.atMax).sort((a, b) => b.levelsLeft - a.levelsLeft);
      const maxed = c.stats.filter((s) => s.atMax);
      return `<div class="gp-wscat" style="--cat: ${esc(WS_CAT[c.key])}">${ring(c.total ? c.maxed / c.total : 0, 50, `${c.maxed}`, WS_CAT[c.key])}<b>${esc(c.name)}</b><span class="gp-muted">${esc(`${c.maxed} / ${c.total} maxed · ${int(c.levelsLeft)} levels left`)}</span><span class="gp-muted">${esc(`≈ ${fmt(c.coinsToMax)} coins to max`)}</span>` +
        (open.length ? `<ul class="gp-rows">${open.map((s) => `<li><span>${esc(s.name)}</span><span class="gp-muted">${esc(`${int(s.levelsLeft)} left`)}</span>${levelBar(s.level, s.maxLevel)}<span>${esc(`Lv ${s.level} / ${s.maxLevel}`)}</span><span class="gp-muted">${esc(`next ${fmt(s.nextCost)} coins`)}</span></li>`).join("")}</ul>` : "<p>All maxed</p>") +
        (showMaxed && maxed.length ? `<div class="gp-maxed">${maxed.map((s) => `<span class="gp-tipped" tabindex="0">✓ ${esc(s.name)}${tip(`${s.name} · ${valueText(s.value)}`)}</span>`).join("")}</div>` : "") + "</div>";
    }).join("");
    const columns = nonEmpty.length ? nonEmpty : [w.live];
    const enhRows = chosen.categories.flatMap((c) => c.enhancements.map((e) => ({ c, e })));
    const enh = enhRows.length ? panel("Enhancements", `<table class="gp-table"><thead><tr><th>Enhancement</th>${columns.map((p) => `<th${p === chosen ? ' class="on"' : ""}>${esc(p.name)}</th>`).join("")}</tr></thead><tbody>${enhRows.map(({ c, e }) => `<tr><td><span class="gp-swatch" style="background: ${esc(WS_CAT[c.key])}"></span>${esc(e.name)} <span class="gp-muted">${esc(c.name)}</span></td>${columns.map((p) => { const pe = (p.categories.find((x) => x.key === c.key) || { enhancements: [] }).enhancements.find((x) => x.key === e.key); return `<td${p === chosen ? ' class="on"' : ""}>${pe && pe.level > 0 ? `<span${pe.atMax ? ' class="gp-gold"' : ""}${attr("title", `Lv ${pe.level} of ${pe.maxLevel}`)}>${esc(`Lv ${pe.level}`)}</span>` : "–"}</td>`; }).join("")}</tr>`).join("")}</tbody></table><p class="gp-muted">The save stores enhancement levels only, so effect values aren’t shown. A dash means the enhancement isn’t set in that preset.</p>`, { sub: columns.length >= 2 ? "Presets side by side. The selected one is highlighted." : "" }) : "";
    const spentBy = w.enhancementSpentByCategory.filter((x) => x.coins > 0);
    return [
      `<div class="gp-toolbar">${seg("wsPreset", w.presets.map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: p.empty, tip: p.empty ? "Empty preset" : "" })), chosen.index)}${toggle("wsHideMaxed", showMaxed, "Show maxed upgrades")}</div>`,
      note,
      tiles([
        { label: "Upgrades maxed", value: int(chosen.maxed), of: int(chosen.total), bar: chosen.total ? chosen.maxed / chosen.total : 0, tone: chosen.total && chosen.maxed >= chosen.total ? "max" : "" },
        { label: "Levels left", value: int(chosen.levelsLeft), sub: `across ${chosen.total} upgrades` }, { label: "Workshop coins spent", value: fmt(w.coinsSpent), sub: "lifetime, all presets" },
        { label: "Enhancements spent", value: fmt(w.enhancementCoinsSpent), sub: spentBy.length ? spentBy.map((x) => `${x.name} ${fmt(x.coins)}`).join(" · ") : "lifetime" },
        { label: "Unlock groups", value: int(w.unlockGroups), of: int(w.unlockGroupsTotal), sub: w.unlockGroupsTotal && w.unlockGroups >= w.unlockGroupsTotal ? "all workshop tiers open" : "", tone: w.unlockGroupsTotal && w.unlockGroups >= w.unlockGroupsTotal ? "max" : "" },
      ], 5),
      panel(`Upgrades · ${chosen.name}`, `<div class="gp-grid gp-grid-3">${cats}</div>`, { sub: "Unfinished upgrades come first. Gold means maxed." }),
      enh,
      foot("Workshop names and max levels:"),
    ].join("");
  }
  function labsView(model, state) {
    const l = model.labs;
    if (!l) return missing("Labs");
    const years = l.totalLabTime >= 365 * 86400 ? `${(l.totalLabTime / (365.25 * 86400)).toFixed(1)} years` : F.fmtDuration(l.totalLabTime);
    const free = l.slots - l.running.length;
    const shortest = l.running.length ? Math.min(...l.running.map((r) => r.remainingSeconds)) : 0;
    const cat = state.labCat || "";
    const q = String(state.labQ || "").trim().toLowerCase();
    const filter = ["all", "running", "progress", "maxed", "none"].includes(state.labFilter) ? state.labFilter : "all";
    const inCat = l.rows.filter((r) => !cat || r.category === cat);
    const is = { all: () => true, running: (r) => r.running, progress: (r) => r.level > 0 && !r.atMax, maxed: (r) => r.atMax, none: (r) => r.level === 0 };
    const shown = inCat.filter((r) => is[filter](r) && (!q || `${r.name} ${r.category}`.toLowerCase().includes(q)));
    const speed = l.sameSpeed && l.sameSpeed > 1 ? l.sameSpeed : null;
    const hm = heatmap(l.historyDays, l.now);
    const rows = pageOf(shown, state.labPage, 10).map((r) => `<tr><td>${esc(r.name)}${r.known ? "" : ' <span class="gp-tag">unknown</span>'}</td><td>${esc(r.category)}</td><td>${esc(r.maxLevel === null ? `${r.level} max unknown` : `${r.level} / ${r.maxLevel}`)}${r.maxLevel ? levelBar(r.level, r.maxLevel) : ""}</td><td>${esc(r.running ? "Researching" : r.atMax ? "✓ Maxed" : r.level > 0 ? "In progress" : "Not started")}</td><td>${esc(r.atMax || r.nextDuration === null ? "—" : `${F.fmtDuration(speed ? r.nextDuration / speed : r.nextDuration)} · ${fmt(r.nextCost)}`)}</td></tr>`).join("");
    return [
      tiles([
        { label: "Research done", value: int(l.researchesComplete), sub: "levels completed" }, { label: "Labs maxed", value: int(l.maxed), of: int(l.total), bar: l.total ? l.maxed / l.total : 0, tone: l.total && l.maxed >= l.total ? "max" : "" },
        { label: "Coins spent", value: fmt(l.coinsSpent), sub: "on research" }, { label: "Total lab time", value: years, sub: "base durations, all levels done" },
        { label: "Lab slots", value: int(l.running.length), of: int(l.slotsMax), sub: free > 0 ? `${plural(free, "slot", "slots")} free` : l.sameSpeed ? `all running at ×${l.sameSpeed}` : "all running" },
      ], 5),
      panel("Researching now", l.running.length ? `<div class="gp-labcards">${l.running.map((r) => `<div class="gp-labcard"><b>${esc(`Lab ${r.slot + 1}`)}</b>${r.speed ? ` <span class="gp-tag">${esc(`×${r.speed}`)}</span>` : ""}${ring(r.percent / 100, 52)}<span>${esc(r.name)}</span><span class="gp-muted">${esc(`Lv ${r.from} → ${r.to}`)}</span><span${attr("title", "Time left at export")}>${esc(F.fmtDuration(r.remainingSeconds))}</span></div>`).join("")}</div>` : empty("No research running in this snapshot."), { sub: l.running.length ? `Times count down from the export · next lab frees up in ${F.fmtDuration(shortest)}` : "" }),
      panel("Completion by category", `<div class="gp-cats">${l.categories.map((c) => { const p = c.maxLevels ? c.levels / c.maxLevels : 0; const tone = c.maxed >= c.total ? "max" : p >= 0.6 ? "neon" : p < 0.05 ? "dim" : ""; return `<button type="button" class="gp-cat${cat === c.name ? " on" : ""}"${act("gp-set", "labCat", cat === c.name ? "" : c.name, "labPage", 0)}><b>${esc(c.name)}</b><span>${esc(`${Math.round(p * 100)}%`)}</span>${bar(p, tone)}<span class="gp-muted">${esc(`${c.maxed} / ${c.total} maxed · ${int(c.levels)} / ${int(c.maxLevels)} levels`)}</span></button>`; }).join("")}</div>`, { sub: "Select a category to filter the research list" }),
      panel(cat ? `${cat} research` : "All research", `<div class="gp-toolbar">${search("labQ", state.labQ, "Search research")}${seg("labFilter", [["all", "All"], ["running", "Researching"], ["progress", "In progress"], ["maxed", "Maxed"], ["none", "Not started"]].map(([v, label]) => ({ v, label: `${label} ${inCat.filter(is[v]).length}` })), filter)}${cat ? `<button type="button" class="gp-chip on"${act("gp-set", "labCat", "", "labPage", 0)}>${esc(cat)} ✕</button>` : ""}</div>` +
        (shown.length ? `<table class="gp-table"><thead><tr><th>Research</th><th>Category</th><th>Level</th><th>Status</th><th>${esc(speed ? `Next level at ×${speed} · cost` : "Next level (base time · cost)")}</th></tr></thead><tbody>${rows}</tbody></table>${pager("labPage", state.labPage, shown.length, 10)}` : empty(q ? `No research matches “${q}”.` : "No research matches this filter.")), { sub: plural(inCat.length, "lab", "labs") }),
      panel("Research history", hm.markup + `<ul class="gp-rows">${l.history.slice(0, 12).map((h) => `<li><span>${esc(`${h.name} → Lv ${h.level}`)}</span><span class="gp-muted">${esc(F.fmtDateTime(h.date))}</span></li>`).join("")}</ul>`, { sub: l.historyFirst ? `${l.historyCount} levels finished since ${F.fmtDate(l.historyFirst)}` : "" }),
      foot("Lab names, categories, max levels and durations:", `. Base durations come from the catalog and don’t include your lab speed. Time left on running labs comes from your save.${l.noCatalogMax ? " Labs with “max unknown” have no max level in the reference data yet." : ""}`),
    ].join("");
  }
  function guardian(model, state) {
    const g = model.guardian;
    if (!g) return missing("Guardian");
    if (!g.unlocked) return empty("The Guardian isn’t unlocked on this account yet.");
    const chosen = pick(g.presets, state.guardPreset, g.presets.find((p) => p.current) || g.presets[0] || null);
    const slots = chosen ? chosen.slots : g.equipped;
    const sel = String(state.guardSel || "");
    const cardsMarkup = g.chips.map((ch) => {
      const selected = ch.stats.find((s) => sel === `${ch.index}:${s.key}`);
      const inPreset = chosen && chosen.slots.some((s) => s && s.index === ch.index);
      const tags = g.presets.filter((p) => (p.unlocked || p.current) && p.slots.some((s) => s && s.index === ch.index)).map((p) => `<span class="gp-tag gp-tone-${esc(presetTone(p.name, p.index))}">${esc(p.name)}</span>`).join("");
      return `<div class="gp-chipcard${inPreset ? " gp-tone-neon" : ""}"><b${ch.maxed ? ' class="gp-gold"' : ""}>${esc(ch.name)}</b> <span class="gp-muted">${esc(`${ch.type && ch.type !== ch.name ? ch.type + " · " : ""}${ch.unlocked ? `${fmt(ch.spent)} bits spent` : "Locked"}`)}</span>${tags}<div class="gp-statgrid gp-cols-3">${ch.stats.map((s) => statCard(Object.assign({}, s, { locked: !ch.unlocked }), ch.known && ch.unlocked ? "guardSel" : null, `${ch.index}:${s.key}`, s === selected)).join("")}</div>${ch.known ? "" : `<p class="gp-muted">No upgrade table for this chip in ${esc(LIB_NAME)} yet, so only levels are shown.</p>`}${nextStrip(selected, "bits")}</div>`;
    }).join("");
    return [
      panel("", `<div class="gp-hero"><div><div class="gp-eyebrow">Guardian</div><p>${esc(`Skin ${g.skin || "—"} · ${g.skinsOwned} / ${g.skins.length} skins owned`)}</p><span class="pill">${esc(`${g.chipsUnlocked} / ${g.chipsTotal} chips unlocked`)}</span> <span class="pill gp-gold">${esc(`${g.statsMaxed} / ${g.statsTotal} stats maxed`)}</span> <span class="pill">${esc(`${fmt(g.bits)} bits · ${fmt(g.bitsEarned)} earned`)}</span></div><div>${g.presets.length ? seg("guardPreset", g.presets.map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: !p.unlocked && !p.current, tip: !p.unlocked && !p.current ? "Preset not unlocked" : "" })), chosen.index) : ""}<ul class="gp-slots">${slots.map((s, i) => `<li class="gp-slot">${esc(`Slot ${i + 1}`)} ${s ? esc(s.name) : "🔒 Empty"}</li>`).join("")}</ul></div></div>`, { tone: "neon" }),
      panel("Chips", `<div class="gp-chipcards">${cardsMarkup}</div>`, { sub: "Select a stat to see the next level and its cost in bits." }),
      foot("Chip names, values, max levels and bit costs:"),
    ].join("");
  }
  function bots(model, state) {
    const b = model.bots;
    if (!b) return missing("Bots");
    const chosen = pick(b.presets.filter((p) => !p.empty), state.botPreset, b.presets.find((p) => p.current && !p.empty) || b.presets.find((p) => !p.empty) || null);
    const set = chosen ? chosen.bots : b.bots;
    const active = set.filter((x) => x.active);
    const sel = String(state.botSel || "");
    const circles = active.map((x) => ({ x, r: Math.min(120, num((x.stats.find((s) => s.key === "range") || {}).rangeValue) * 1.2) })).sort((p, q) => q.r - p.r);
    const radar = `<svg class="gp-radar" width="260" height="260" viewBox="-130 -130 260 260" aria-hidden="true"><circle r="120" fill="none" stroke="var(--gp-dim)" stroke-dasharray="4 4"/><circle r="60" fill="none" stroke="var(--gp-dim)" stroke-dasharray="4 4"/>${circles.map((c) => `<circle r="${c.r.toFixed(1)}" fill="${esc(BOT_COLOUR[c.x.name] || "#4fd8ff")}" fill-opacity="0.25" stroke="${esc(BOT_COLOUR[c.x.name] || "#4fd8ff")}"/>`).join("")}</svg>`;
    const botCards = set.map((x) => {
      const otherActive = b.presets.some((p) => p !== chosen && !p.empty && p.bots.some((y) => y.name === x.name && y.active));
      const status = !x.unlocked ? "Locked" : x.active ? "Active" : otherActive ? `In ${b.presets.find((p) => p !== chosen && !p.empty && p.bots.some((y) => y.name === x.name && y.active)).name}` : "";
      const selected = x.stats.find((s, i) => sel === `${x.index}:${i}`);
      return `<div class="gp-botcard" style="--bot: ${esc(BOT_COLOUR[x.name] || "#4fd8ff")}"><b${x.maxed === x.statCount && x.statCount ? ' class="gp-gold"' : ""}>${esc(x.name)}</b> <span class="gp-muted">${esc(x.unlocked ? `${fmt(x.spent)} medals spent · ${x.maxed} / ${x.statCount} maxed · ≈ ${fmt(x.toMax)} to max` : "Not unlocked")}</span>${status ? ` <span class="gp-tag">${esc(status)}</span>` : ""}<div class="gp-statgrid gp-cols-4">${x.stats.map((s, i) => statCard(Object.assign({}, s, { locked: !x.unlocked }), x.unlocked ? "botSel" : null, `${x.index}:${i}`, s === selected)).join("")}</div>${x.plus && !x.plus.unlocked ? `<p class="gp-muted">${esc(`${x.plus.label} locked · unlocks for ${fmt(x.plus.unlockStoneCost)} stones`)}</p>` : ""}${x.labs.length ? `<p class="gp-muted">${esc("Labs: " + x.labs.map((l) => `${l.name} ${l.level} / ${l.maxLevel}`).join(" · "))}</p>` : ""}${nextStrip(selected, "medals")}</div>`;
    }).join("");
    return [
      panel("", `${b.presets.length ? seg("botPreset", b.presets.map((p) => ({ v: p.index, label: p.name, dot: p.current, disabled: p.empty })), chosen ? chosen.index : "") : ""}<span class="pill">${esc(chosen ? `${fmt(chosen.medalsSpent)} medals spent in this preset` : `${fmt(b.medalsSpent)} medals spent`)}</span> <span class="pill">${esc(`${fmt(b.medals)} medals in wallet`)}</span><div class="gp-grid gp-grid-2">${radar}<div><h4>${esc(`Active in ${chosen ? chosen.name : "the game"}`)}</h4>${active.length ? `<ul class="gp-rows">${active.map((x) => `<li><span class="gp-dot" style="background: ${esc(BOT_COLOUR[x.name] || "#4fd8ff")}"></span>${esc(x.name)} <span class="gp-muted">${esc(`range ${(x.stats.find((s) => s.key === "range") || {}).value || "—"}`)}</span></li>`).join("")}</ul>` : empty("No active bots.")}<h4>Synchronicity</h4><p>${esc(b.synchronicity.unlocked ? `Lv ${b.synchronicity.level} · Linked: ${b.synchronicity.bots.join(", ") || "—"}` : "Not unlocked")}</p></div></div>`),
      panel("All bots", `<div class="gp-botcards">${botCards}</div>`, { sub: "Values include + levels; the base value is shown under each. Select a stat for the next level." }),
      foot("Bot stats, base values and medal costs:"),
    ].join("");
  }
  function perks(model) {
    const p = model.perks;
    const v = model.vault;
    if (!p && !v) return missing("Perks and vault");
    const out = [];
    if (p) {
      out.push(tiles([
        { label: "Auto pick", value: !p.autoPickUnlocked ? "Locked" : p.autoPick ? "On" : "Off", tone: p.autoPickUnlocked && p.autoPick ? "max" : "", sub: p.autoPickUnlocked ? "takes your highest-ranked perk on offer" : "needs the Auto Pick Perks lab" },
        { label: "Ranked places", value: `${p.rankingSlots} / ${p.ranking.length}`, sub: "Auto Pick Ranking lab" },
        { label: "Bans", value: `${p.banned.length} / ${p.banSlots}`, sub: "banned perks are never offered" },
        { label: "Choices per perk", value: int(p.optionsPerOffer), sub: "Perk Option Quantity lab" },
        v ? { label: "Vault groups", value: `${v.groupsUnlocked} / ${v.groupsTotal}`, sub: "unlocked" } : null,
        v ? { label: "Vault keys", value: fmt(v.keys), sub: `${fmt(v.keysEarned)} earned · ${fmt(v.keysSpent)} spent` } : null,
      ], 6));
      const counted = p.ranking.filter((r) => r.counted);
      const rest = p.ranking.filter((r) => !r.counted);
      const rankRow = (r, dim) => `<li${dim ? ' class="gp-dim"' : ""}><b>${esc(r.rank)}</b><span class="gp-dot" style="background: ${esc(POOL[r.pool] || "var(--gp-dim)")}"></span>${esc(r.name)}</li>`;
      out.push(grid("2", [
        panel("Auto-pick ranking", (p.ranking.length ? `<ol class="gp-ranking">${counted.map((r) => rankRow(r)).join("")}</ol>${rest.length ? `<p class="gp-muted">Not ranked yet. Each Auto Pick Ranking level adds a place.</p><ol class="gp-ranking">${rest.map((r) => rankRow(r, true)).join("")}</ol>` : ""}` : empty("No auto-pick ranking set.")) + legend(p.pools.map((x) => ({ label: x.label, colour: POOL[x.key] })))),
        panel("First picks", facts([["First perk", p.first ? p.first.name : "Not set"], ["First trade-off", p.firstTradeOff ? p.firstTradeOff.name : "Not set"]]) + `<h4>${esc(`Banned ${p.banned.length} / ${p.banSlots}`)}</h4>${p.banned.length ? `<ul class="gp-rows">${p.banned.map((b) => `<li>${esc(b.name)}</li>`).join("")}</ul>` : empty("Nothing banned.")}<h4>Perk labs</h4><ul class="gp-rows">${Object.values(p.labs).filter(Boolean).map((l) => `<li><span>${esc(l.name)}</span>${levelBar(l.level, l.maxLevel || 0)}<span>${esc(l.maxLevel && l.level >= l.maxLevel ? "MAX" : `${l.level} / ${l.maxLevel || "?"}`)}</span></li>`).join("")}</ul>`),
      ]));
    }
    if (v) {
      if (!v.present || !v.trees.some((t) => t.upgrades.length)) out.push(panel("Vault", empty("The vault isn’t unlocked on this account yet.")));
      else {
        const shape = { power: "hex", harmony: "circle", enemy: "plain" };
        out.push(panel("Vault", legend([{ label: "Number = level", colour: "var(--gp-neon)" }, { label: "Gold = max level", colour: GOLD }, { label: "Dashed = locked group", colour: "var(--gp-dim)", dashed: true }]) +
          v.trees.map((t) => panel(`${t.name} nodes`, t.categories.map((g) => `<div class="gp-vgroup${g.unlocked ? "" : " gp-locked"}"><b>${esc(g.name)}</b> <span class="gp-muted">${esc(g.unlocked ? `${g.levels} / ${g.maxLevels} levels` : `locked · ${g.unlockCost} keys`)}</span><div class="gp-nodes">${g.upgrades.map((u) => `<span class="gp-node gp-node-${esc(shape[t.kind])}${u.atMax ? " gold" : ""} gp-tipped" tabindex="0">${g.unlocked ? esc(u.level) : ""}${tip(`${u.name} · Lv ${u.level} / ${u.maxLevel}${u.nextCost !== null ? ` · next ${u.nextCost} keys` : ""}`)}</span>`).join("")}</div></div>`).join(""), { sub: `${t.categories.reduce((a, g) => a + g.levels, 0)} / ${t.categories.reduce((a, g) => a + g.maxLevels, 0)} levels` })).join("") +
          (v.verified ? "" : `<p class="gp-muted">The vault layout follows ${esc(LIB_NAME)}’s v29 catalogue and hasn’t been checked against every game version yet.</p>`),
          { sub: v.lastRespec ? `last respec ${F.fmtDate(v.lastRespec)}` : "", right: `<span class="pill">${esc(plural(v.freeRespecs, "free respec", "free respecs"))}</span>` }));
      }
    }
    out.push(foot("Perk, vault and node names come from", ". Where the SDK has no name yet, the item shows its number."));
    return out.join("");
  }
  function milestones(model, state) {
    const m = model.milestones;
    if (!m) return missing("Milestones");
    const filter = ["all", "ready", "open"].includes(state.msFilter) ? state.msFilter : "all";
    const ready = m.readyFree + m.readyPremium;
    const open = (t) => t.free.some((x) => !x.claimed) || (t.premiumOwned && t.premium.some((x) => !x.claimed));
    const shown = m.tiers.filter((t) => filter === "all" || (filter === "ready" ? t.ready > 0 : open(t)));
    const square = (x, premium) => {
      const st = premium && x.locked ? "locked" : x.claimed ? "claimed" : x.ready ? "ready" : "none";
      const word = x.claimed ? "Claimed" : x.ready ? "Ready to claim" : premium && x.locked ? "Premium track locked" : x.reached ? "Reached" : "Not reached";
      return `<span class="gp-sq gp-sq-${esc(st)} gp-tipped" tabindex="0">${tip(`Wave ${x.wave} · ${x.rewards} · ${word}`)}</span>`;
    };
    const rows = shown.map((t) => {
      const all = t.freeClaimed === t.free.length && t.premiumOwned && t.premiumClaimed === t.premium.length;
      return `<div class="gp-mstier">${hex(t.tier, 32, all ? GOLD : t.best > 0 ? "var(--gp-neon)" : "var(--gp-dim)")}<span class="gp-muted">${esc(`best ${int(t.best)}`)}</span><div><span class="gp-lane">FREE</span>${t.free.map((x) => square(x, false)).join("")}</div><div><span class="gp-lane">PREMIUM</span>${t.premium.map((x) => square(x, true)).join("")}</div><span class="gp-muted">${esc(`${t.freeClaimed} / ${t.free.length} free · ${t.premiumOwned ? `${t.premiumClaimed} / ${t.premium.length} prem.` : "premium locked"} · ${t.ready} ready`)}</span></div>`;
    }).join("");
    return [
      tiles([
        { label: "Free rewards claimed", value: int(m.freeClaimed), of: int(m.freeTotal), bar: m.freeTotal ? m.freeClaimed / m.freeTotal : 0 },
        { label: "Premium rewards claimed", value: int(m.premiumClaimed), sub: "on unlocked tracks" }, { label: "Premium tracks", value: int(m.tracksOwned), of: int(m.tracksTotal), sub: "unlocked" },
        { label: "Reached", value: int(m.reached), of: int(m.freeTotal), sub: "milestone waves" }, { label: "Ready to claim", value: int(ready), sub: `${m.readyFree} free · ${m.readyPremium} premium`, tone: ready ? "gold" : "" },
      ], 5),
      ready ? `<div class="gp-note gp-tone-gold" role="status"><b>${esc(`${ready} milestone rewards are waiting in the game`)}</b> They’re marked in gold below.</div>` : "",
      panel("Milestones by tier", chips("msFilter", [{ v: "all", label: "All tiers" }, { v: "ready", label: "Ready to claim" }, { v: "open", label: "Not finished" }], filter) + legend([{ label: "free claimed", colour: "var(--gp-up)" }, { label: "premium claimed", colour: "#c58cff" }, { label: "ready to claim", colour: GOLD }, { label: "not reached", colour: "var(--gp-track)" }, { label: "premium track locked", colour: "var(--gp-dim)", dashed: true }]) + (rows || empty("No tiers match this filter.")), { sub: "Hover or focus a square for its wave and rewards." }),
      panel("Premium tracks", `<ul class="gp-rows">${m.tracks.map((t) => `<li><b>${esc(`Track ${t.index + 1}`)}</b><span>${esc(`Tiers ${t.from}–${t.to}`)}</span><span class="gp-muted">${esc(t.owned ? `${t.claimed} / ${t.total} claimed` : `not unlocked · ${plural(t.total, "premium reward", "premium rewards")}`)}</span></li>`).join("")}</ul>`),
      foot("Milestone waves and rewards per tier come from", ". Claimed state is read from the export."),
    ].join("");
  }
  function presets(model, state) {
    const p = model.presets;
    if (!p) return missing("Presets");
    const sel = pick(p.rows, state.presetSel, p.rows.find((r) => r.current) || p.rows[0] || null);
    const set = p.auto.filter((a) => a.set);
    const pill = (part, name) => (part && !part.empty ? `<span class="gp-tag gp-tone-${esc(presetTone(part.name, part.index))}">${esc(part.name)}</span>` : `<span class="gp-tag gp-dim">${esc(part ? part.name : name || "—")}</span>`);
    const inside = sel ? (() => {
      const c = sel.parts.cards;
      const mod = sel.parts.modules;
      const ws = sel.parts.workshop;
      const bt = sel.parts.bots;
      const gd = sel.parts.guardian;
      const cardList = model.cards && c ? c.slots.map((i) => { const card = i === null ? null : model.cards.cards.find((x) => x.index === i); return card ? `<li style="color: ${esc(rarityColour(card.rarity))}">${esc(card.name)}</li>` : "<li>Empty</li>"; }).join("") : "";
      return grid("3", [
        panel(`Cards · ${c ? c.name : "—"}`, c ? `<p class="gp-muted">${esc(`${c.slots.filter((x) => x !== null).length} of ${model.cards.slotsUnlocked} slots`)}</p><ul class="gp-rows">${cardList}</ul>` : empty("No card preset."), { right: c ? link("Cards", "tab", "collections", "cardPreset", c.index) : "" }),
        panel(`Modules · ${mod ? mod.name : "—"}`, mod ? `<ul class="gp-rows">${mod.slots.map((s) => (s.module ? `<li>${moduleBadge(s.module, 24)} ${esc(s.module.name)} <span class="gp-muted">${esc(`Lv ${s.module.level}`)}</span></li>` : `<li>${esc(s.type)} <span class="gp-muted">Empty</span></li>`)).join("")}</ul>` : empty("No module preset."), { right: mod ? link("Modules", "tab", "collections", "modPreset", mod.index) : "" }),
        panel(`Workshop · ${ws ? ws.name : "—"}`, ws ? `<p>${esc(`${ws.maxed} / ${ws.total} maxed${ws.empty ? " · preset is empty" : ""}`)}</p><ul class="gp-rows">${ws.categories.map((x) => `<li>${esc(`${x.name} ${x.maxed} / ${x.total}`)}</li>`).join("")}</ul>` : empty("No workshop preset."), { right: ws ? link("Workshop", "buildView", "workshop", "wsPreset", ws.index) : "" }),
        panel(`Bots · ${bt ? bt.name : "—"}`, bt ? (bt.active.length ? `<ul class="gp-rows">${bt.active.map((n) => `<li style="color: ${esc(BOT_COLOUR[n] || "#4fd8ff")}">${esc(n)}</li>`).join("")}</ul>` : empty("No active bots")) : empty("No bot preset."), { right: bt ? link("Bots", "buildView", "bots", "botPreset", bt.index) : "" }),
        panel(`Guardian · ${gd ? gd.name : "—"}`, gd ? (gd.slots.some(Boolean) ? `<ul class="gp-rows">${gd.slots.filter(Boolean).map((s) => `<li>${esc(s.name)}</li>`).join("")}</ul>` : empty("No chips")) : empty("No guardian preset."), { right: gd ? link("Guardian", "buildView", "guardian", "guardPreset", gd.index) : "" }),
      ]);
    })() : "";
    return [
      panel("Used automatically", set.length ? `<ul class="gp-rows">${p.auto.map((a) => `<li><span>${esc(a.label)}</span>${a.set ? `<button type="button" class="gp-tag"${act("gp-set", "presetSel", a.index)}>${esc(a.preset)}</button>` : '<span class="gp-muted">not set</span>'}</li>`).join("")}</ul>` : empty("No automatic presets set.")),
      panel("Global presets", `<div class="gp-presetgrid"><div class="gp-presethead"><span>Preset</span><span>Workshop</span><span>Cards</span><span>Modules</span><span>Bots</span><span>Guardian</span></div>${p.rows.map((r) => `<button type="button" class="gp-presetrow${r === sel ? " on" : ""}"${act("gp-set", "presetSel", r.index)}><span>${r.current ? '<span class="gp-dot" aria-label="Equipped in game"></span>' : ""}${esc(r.name)} <span class="gp-muted">${esc(p.auto.filter((a) => a.index === r.index).map((a) => a.label).join(" · "))}</span></span>${["workshop", "cards", "modules", "bots", "guardian"].map((k) => `<span>${pill(r.parts[k])}</span>`).join("")}</button>`).join("")}</div>`, { sub: "Each global preset picks one preset per system. Select a row to see what’s inside." }),
      sel ? panel(`Inside ${sel.name}`, inside, { sub: sel.current ? "equipped now" : "not equipped" }) : "",
      '<p class="gp-foot">Read from GlobalPresets, TierPreset, TournamentPreset and DissonantPreset in the export. Presets are switched in the game; Mavrikon only shows them.</p>',
    ].join("");
  }
  function renderBuilds(model, state) {
    const views = ["workshop", "labs", "guardian", "bots", "perks", "milestones", "presets"];
    const view = views.includes(state.buildView) ? state.buildView : "workshop";
    const w = model.workshop;
    const ms = model.milestones;
    const bar2 = subTabs("buildView", [
      { v: "workshop", label: "Workshop", count: w ? `${w.maxed}/${w.statTotal}` : "" }, { v: "labs", label: "Labs", count: model.labs ? `${model.labs.running.length} running` : "" },
      { v: "guardian", label: "Guardian", count: model.guardian ? `${model.guardian.chipsUnlocked}/${model.guardian.chipsTotal}` : "" }, { v: "bots", label: "Bots", count: model.bots ? `${model.bots.unlocked}/${model.bots.total}` : "" },
      { v: "perks", label: "Perks & Vault" }, { v: "milestones", label: "Milestones", count: ms && ms.readyFree + ms.readyPremium ? `${ms.readyFree + ms.readyPremium} ready` : "" },
      { v: "presets", label: "Presets", count: model.presets ? model.presets.rows.length : "" },
    ], view);
    const fns = { workshop, labs: labsView, guardian, bots, perks, milestones, presets };
    return bar2 + fns[view](model, state);
  }

  // ---- Year in Review --------------------------------------------------------------------------

  function yearRatio(v, prev) {
    if (!(prev > 0)) return v ? "new" : "—";
    const r = v / prev;
    return "×" + (r >= 1e6 ? fmt(r) : r >= 100 ? String(Math.round(r)) : r >= 10 ? r.toFixed(0) : r.toFixed(1));
  }
  function year(model, state, env) {
    const y = model.year;
    if (!y) return missing("Year in Review");
    if (!y.years.length) return empty("This export has no yearly counters (WrappedStats) yet.");
    const oldest = y.years[y.years.length - 1];
    const shownYear = y.years.find((x) => x.year === num(state.yearSel)) || y.latest || oldest;
    const latest = shownYear === y.latest;
    const accent = latest ? "#c58cff" : "#4fd8ff";
    const end = shownYear.partial && model.meta && model.meta.exportedAt ? `${F.fmtDate(model.meta.exportedAt)} · current as of the last export` : `Dec 31, ${shownYear.year}`;
    const period = shownYear === oldest ? `From when tracking began until ${end}` : `Jan 1 – ${end}`;
    const nem = shownYear.nemesis;
    const card = panel("", `<div class="gp-yearcard" style="--accent: ${esc(accent)}">${hex(String(shownYear.year).slice(-2), 72, accent)}<h2>${esc(`Your ${shownYear.year} in The Tower`)}</h2><p>${esc(playerName(model, env))}</p><p class="gp-muted">${esc(period)}</p>` +
      (nem ? `<p><b>Nemesis</b> ${esc(nem.name)} <span class="gp-muted">${esc(`ended ${nem.count} of your ${nem.deathRuns} runs`)}</span></p>` : "") +
      `<ul class="gp-herostats">${shownYear.heroStats.map((h) => `<li${h.gold ? ' class="gp-gold"' : ""}><span>${esc(h.label)}</span><b>${esc(fmt(h.value))}</b><span class="gp-muted">${esc(shownYear.prevYear ? `${yearRatio(h.value, h.prev)} vs ${shownYear.prevYear}` : "first tracked year")}</span></li>`).join("")}</ul><p class="gp-muted">${esc(`From the game’s yearly counters · ${playerName(model, env)}`)} <b>MAVRIKON</b></p></div>`);
    const q = String(state.yearQ || "").trim().toLowerCase();
    const group = state.yearGroup && state.yearGroup !== "all" ? state.yearGroup : "all";
    const matchQ = (c) => !q || `${c.label} ${c.group} ${c.key}`.toLowerCase().includes(q);
    const rows = shownYear.counters.filter((c) => matchQ(c) && (group === "all" || c.group === group));
    const table = rows.length ? `<table class="gp-table"><thead><tr><th>Counter</th>${shownYear.prevYear ? `<th>${esc(shownYear.prevYear)}</th>` : ""}<th>${esc(shownYear.year)}</th><th>Change</th></tr></thead><tbody>${pageOf(rows, state.yearPage, 15).map((c) => `<tr><td>${esc(c.label)} <span class="gp-muted">${esc(c.group)}</span></td>${shownYear.prevYear ? `<td>${esc(c.prev === null ? "—" : fmt(c.prev))}</td>` : ""}<td>${esc(fmt(c.value))}</td><td${c.prev !== null && c.value > c.prev ? ' class="gp-up"' : ""}>${esc(yearRatio(c.value, c.prev))}</td></tr>`).join("")}</tbody></table>${pager("yearPage", state.yearPage, rows.length, 15)}` : empty(`No counter matches “${q}”.`);
    const deaths = shownYear.deaths;
    const aside = [
      panel(`What ended your runs in ${shownYear.year}`, deaths.length ? `<ul class="gp-rows">${deaths.map((d, i) => `<li class="gp-tipped" tabindex="0"><span>${esc(d.name)}${i === 0 ? " ★ nemesis" : ""}</span><span>${esc(plural(d.count, "run", "runs"))}</span>${bar(deaths[0].count ? d.count / deaths[0].count : 0)}${tip(`${d.name} ended ${nem && nem.deathRuns ? Math.round((d.count / nem.deathRuns) * 100) : 0}% of your ${nem ? nem.deathRuns : 0} runs.${d.prev !== null ? ` ${d.prev} in ${shownYear.prevYear}` : ""}`)}</li>`).join("")}</ul>` : empty("No deaths recorded this year."), { sub: nem ? `${plural(nem.deathRuns, "run", "runs")} ended. Point at a row for its share.` : "" }),
      panel(`Ultimate weapons in ${shownYear.year}`, shownYear.weapons.length ? `<ul class="gp-rows">${shownYear.weapons.map((w) => `<li><span>${esc(w.name)}</span><b>${esc(`${fmt(w.uses)} uses`)}</b></li>`).join("")}</ul>` : empty("No ultimate weapon counters this year.")),
      panel(`Tournaments in ${shownYear.year}`, facts([["Promotions", int(shownYear.tournaments.promotions)], ["Demotions", int(shownYear.tournaments.demotions)]]) + `<p class="gp-muted">${esc(`${shownYear.tournaments.played} played · highest ${shownYear.tournaments.highestLeague || "—"}`)}</p>`, { right: link("Tournament history", "tab", "battle", "battleView", "tournaments") }),
    ];
    return [
      `<div class="gp-toolbar">${y.years.slice().reverse().map((x) => `<button type="button" class="gp-chip${x === shownYear ? " on" : ""}" aria-pressed="${x === shownYear}"${act("gp-set", "yearSel", x.year)}>${hex(String(x.year).slice(-2), 24, x === y.latest ? "#c58cff" : "#4fd8ff")} ${esc(x.year)}</button>`).join("")}${env && env.canHide ? toggle("hidden", env.hidden, "Hide identity") : ""}</div>`,
      grid("2-1", [card + panel(shownYear.prevYear ? "Every counter, year against year" : "Every counter", `<div class="gp-toolbar">${search("yearQ", state.yearQ, "Search counters")}${chips("yearGroup", [{ v: "all", label: "All", count: shownYear.counters.filter(matchQ).length }].concat(shownYear.groups.map((g) => ({ v: g, label: g, count: shownYear.counters.filter((c) => c.group === g && matchQ(c)).length }))), group)}</div>${table}${shownYear === oldest ? `<p class="gp-muted">${esc(`Counters start when the game began tracking them, so ${shownYear.year} covers only part of that year. Duration counters are shown as the raw number the game stores; their unit isn’t confirmed yet.`)}</p>` : ""}`, { sub: `${rows.length} of ${shownYear.counters.length} counters shown` }), aside.join("")]),
      foot("Year in Review reads the export’s WrappedStats, one entry per year. Counter names:"),
    ].join("");
  }

  // ---- Lifetime stats --------------------------------------------------------------------------

  function lifetime(model, state) {
    const l = model.lifetime;
    if (!l || !l.rows.length) return missing("Lifetime stats");
    const q = String(state.lifeQ || "").trim().toLowerCase();
    const group = state.lifeGroup && state.lifeGroup !== "all" ? state.lifeGroup : "all";
    const matchQ = (r) => !q || `${r.label} ${r.key} ${r.group}`.toLowerCase().includes(q);
    const groups = l.groups.filter((g) => group === "all" || g.name === group).map((g) => ({ g, rows: g.rows.filter(matchQ).slice().sort((a, b) => b.value - a.value) })).filter((x) => x.rows.length);
    const shownCount = groups.reduce((a, x) => a + x.rows.length, 0);
    const noteText = q ? `${plural(shownCount, "counter", "counters")} match “${q}”.` : `${plural(shownCount, "counter", "counters")} shown in ${plural(groups.length, "group", "groups")}.`;
    const play = model.overview && model.overview.playSeconds !== null ? { label: "Play time", value: F.fmtDuration(model.overview.playSeconds), sub: "game open, idle included" } : null;
    const panels = groups.map(({ g, rows }) => {
      const split = rows.filter((r) => r.share !== null).sort((a, b) => b.value - a.value);
      const seg2 = !q && g.splitTotal ? `<div class="gp-stack">${split.map((r, i) => `<span class="gp-tipped" tabindex="0" style="width: ${(r.share * 100).toFixed(2)}%; background: ${esc(LIFE[i] || "#5b6380")}">${tip(`${r.label} · ${(r.share * 100).toFixed(1)}% · ${fmt(r.value)}`)}</span>`).join("")}</div>` : "";
      return panel(g.name, seg2 + `<ul class="gp-rows">${rows.map((r) => `<li>${r.share !== null ? `<span class="gp-swatch" style="background: ${esc(LIFE[split.indexOf(r)] || "#5b6380")}"></span>` : ""}<span>${esc(r.label)}</span><b>${esc(fmt(r.value))}</b><span class="gp-muted">${esc(r.share !== null ? `${(r.share * 100).toFixed(1)}%` : "")}</span></li>`).join("")}</ul>`, { sub: `${plural(rows.length, "counter", "counters")}${g.splitTotal ? ` · ${fmt(g.splitTotal)} by source` : ""}` });
    }).join("");
    return [
      panel("", `<div class="gp-eyebrow">Lifetime</div><h2>Everything the game has counted</h2>${tiles(l.headline.map((h) => ({ label: h.label, value: fmt(h.value), sub: "lifetime", tone: h.key === "TotalCoinsEarned" ? "gold" : "" })).concat([play]), 5)}`, { tone: "neon" }),
      `<div class="gp-toolbar">${search("lifeQ", state.lifeQ, `Search all ${l.count} counters`)}${chips("lifeGroup", [{ v: "all", label: "All", count: l.count }].concat(l.groups.map((g) => ({ v: g.name, label: g.name, count: g.count }))), group)}</div>`,
      `<p class="gp-muted">${esc(noteText)}</p>`,
      panels || `<p>${esc(`No counter matches “${q}”.`)} <button type="button" class="gp-link"${act("gp-set", "lifeQ", "")}>Clear search</button></p>`,
      foot("Read from the export’s Total* counters and account fields. Shares are worked out only across the by-source counters, which split a total without overlap. Counter names:"),
    ].join("");
  }

  // ---- frame ------------------------------------------------------------------------------------

  const TABS = [{ key: "overview", label: "Overview" }, { key: "battle", label: "Battle" }, { key: "collections", label: "Collections" }, { key: "builds", label: "Builds" }, { key: "year", label: "Year in Review" }, { key: "lifetime", label: "Lifetime stats" }];
  const RENDER = { overview: renderOverview, battle: renderBattle, collections: renderCollections, builds: renderBuilds, year, lifetime };
  function tabs(state) {
    const current = TABS.some((t) => t.key === (state && state.tab)) ? state.tab : "overview";
    return `<div class="gp-tabs" role="tablist">${TABS.map((t) => `<button type="button" role="tab" class="gp-tab${t.key === current ? " on" : ""}" aria-selected="${t.key === current}" aria-pressed="${t.key === current}"${act("gp-set", "tab", t.key)}>${esc(t.label)}</button>`).join("")}</div>`;
  }
  function render(model, state, env) {
    ensureFormat(env);
    const s = isObj(state) ? state : {};
    const key = RENDER[s.tab] ? s.tab : "overview";
    let body;
    try {
      body = RENDER[key](model, s, env || {});
    } catch (error) {
      if (env && typeof env.onError === "function") env.onError(error);
      body = missing(TABS.find((t) => t.key === key).label);
    }
    return `<div class="gp-body" data-tab="${esc(key)}">${body}</div>`;
  }
  function withFormat(fn) {
    return (model, state, env) => {
      ensureFormat(env);
      return fn(model, isObj(state) ? state : {}, env || {});
    };
  }
  const SECTIONS = {};
  const SECTION_FNS = { hero, overviewTiles, collectionRings, researching, tournamentsMini, loadout, tiers, tournaments, cards, modules, uws, relics, workshop, labs: labsView, guardian, bots, perks, milestones, presets, year, lifetime };
  for (const k of Object.keys(SECTION_FNS)) SECTIONS[k] = withFormat(SECTION_FNS[k]);

  const api = { render, tabs, TABS, SECTIONS, ensureFormat, relicFamily, presetInitial, cardText, heatmap: (days, now) => heatmap(days, now), esc };
  root.GameProfileView = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
