// The profile pages' icon set: the program's own drawings on a 48×48 grid (two-tone shapes
// with a dark outline so they read on dark panels), and game art when the art table lists it.
(function (root) {
  "use strict";

  const OUTLINE = "#070912";
  // Every value here goes into an attribute: the page script's attribute escaper.
  const esc = (v) => root.escapeAttr(v);

  // Full-colour drawings of the ultimate weapons.
  const UW = {
    "chain lightning": ['<path d="M26 4L12 26h10l-4 18 18-24H26z" fill="#5cb8ff"/>', "#5cb8ff"],
    "smart missiles": ['<path d="M24 4l8 14v18l-8 8-8-8V18z" fill="#ff8a6b"/>', "#ff8a6b"],
    "death wave": ['<circle cx="24" cy="24" r="18" fill="none" stroke="#ff6b7d" stroke-width="6"/>', "#ff6b7d"],
    "chrono field": ['<circle cx="24" cy="24" r="18" fill="#9fe7ff"/><path d="M24 12v12l8 6" stroke="#070912" stroke-width="4" fill="none"/>', "#9fe7ff"],
    "inner land mines": ['<circle cx="24" cy="24" r="12" fill="#ffa24c"/><path d="M24 4v8M24 36v8M4 24h8M36 24h8" stroke="#ffa24c" stroke-width="4"/>', "#ffa24c"],
    "golden tower": ['<path d="M14 44V16l10-10 10 10v28z" fill="#f2c14e"/>', "#f2c14e"],
    "poison swamp": ['<ellipse cx="24" cy="30" rx="18" ry="10" fill="#4fe08c"/>', "#4fe08c"],
    "black hole": ['<circle cx="24" cy="24" r="18" fill="#c58cff"/><circle cx="24" cy="24" r="9" fill="#070912"/>', "#c58cff"],
    spotlight: ['<path d="M24 4l16 40H8z" fill="#4fd8ff"/>', "#4fd8ff"],
    "the dome": ['<path d="M6 36a18 18 0 0 1 36 0z" fill="#8aa3ff"/>', "#8aa3ff"],
  };
  // Line glyphs of the cards, drawn in the current text colour.
  const CARD = {
    "area of effect": '<circle cx="24" cy="24" r="16"/><circle cx="24" cy="24" r="6"/>',
    "attack speed": '<path d="M8 30l12-12 8 8 12-12"/><path d="M32 14h8v8"/>',
    "critical chance": '<path d="M24 6l5 12 13 1-10 8 3 13-11-7-11 7 3-13-10-8 13-1z"/>',
    "critical coin": '<circle cx="24" cy="24" r="16"/><path d="M24 14v20M18 20h10a4 4 0 0 1 0 8H18"/>',
    "death ray": '<path d="M6 24h36M30 14l12 10-12 10"/>',
    "demon mode": '<path d="M10 10l8 10h12l8-10v22l-14 10-14-10z"/>',
    "enemy balance": '<path d="M24 8v32M10 16h28M10 16l-4 12h8zM38 16l-4 12h8z"/>',
    "energy net": '<path d="M8 8l32 32M40 8L8 40M24 4v40M4 24h40"/>',
    "energy shield": '<path d="M24 4l16 6v12c0 10-7 17-16 22-9-5-16-12-16-22V10z"/>',
    "extra defense": '<path d="M24 4l16 6v12c0 10-7 17-16 22-9-5-16-12-16-22V10z"/><path d="M24 16v16M16 24h16"/>',
    "extra orb": '<circle cx="24" cy="24" r="6"/><circle cx="24" cy="24" r="16"/><circle cx="40" cy="24" r="3"/>',
    "free upgrades": '<path d="M24 40V10M12 22l12-12 12 12"/>',
    "health regen": '<path d="M24 40s-16-9-16-21a8 8 0 0 1 16-3 8 8 0 0 1 16 3c0 12-16 21-16 21z"/><path d="M24 18v12M18 24h12"/>',
    "intro sprint": '<path d="M6 34l10-10 6 6 14-14"/><path d="M30 16h6v6"/><path d="M6 42h36"/>',
    "land mine stun": '<circle cx="24" cy="28" r="10"/><path d="M24 6v8M14 10l4 6M34 10l-4 6"/>',
    "plasma cannon": '<rect x="6" y="18" width="26" height="12" rx="3"/><path d="M32 24h10"/>',
    "recovery package chance": '<rect x="10" y="14" width="28" height="24" rx="3"/><path d="M24 20v12M18 26h12"/>',
    "second wind": '<path d="M8 20h22a6 6 0 1 0-6-6M8 28h28a6 6 0 1 1-6 6"/>',
    "slow aura": '<circle cx="24" cy="24" r="16"/><path d="M24 14v10l6 4"/>',
    "super tower": '<path d="M14 44V16l10-10 10 10v28z"/><path d="M20 28h8"/>',
    "ultimate crit": '<path d="M24 4l5 12 13 1-10 8 3 13-11-7-11 7 3-13-10-8 13-1z"/><circle cx="24" cy="24" r="4"/>',
    "wave accelerator": '<path d="M4 24c6-8 10-8 16 0s10 8 16 0 6-4 8-4"/><path d="M34 12l8 8-8 8"/>',
    "wave skip": '<path d="M6 30c6-8 10-8 16 0"/><path d="M26 18l10 6-10 6zM36 18l8 6-8 6"/>',
  };
  const MODULE_NAMES = ["astral deliverance", "being annihilator", "death penalty", "havoc bringer", "shrink ray", "amplifying strike", "gilded sniper", "singularity harness", "galaxy compressor", "pulsar harvester", "black hole digestor", "project funding", "restorative bonus", "infinity threshold", "anti-cube portal", "negative mass projector", "wormhole redirector", "space displacer", "sharp fortitude", "orbital augment", "sentry protocol", "om chip", "harmony conductor", "dimension core", "multiverse nexus", "magnetic hook", "primordial collapse", "tactical barrage"];
  // Neon line drawings of the unique modules: a ring with spokes, turned per module.
  const MODULE = {};
  MODULE_NAMES.forEach((name, i) => {
    const spokes = 3 + (i % 5);
    let d = "";
    for (let k = 0; k < spokes; k += 1) {
      const a = (k / spokes) * Math.PI * 2 + i * 0.3;
      d += `M24 24L${(24 + Math.cos(a) * 18).toFixed(1)} ${(24 + Math.sin(a) * 18).toFixed(1)}`;
    }
    MODULE[name] = `<circle cx="24" cy="24" r="${8 + (i % 4) * 2}"/><path d="${d}"/>`;
  });
  const DRAWINGS = { uw: UW, card: CARD, module: MODULE };

  function lookup(table, name) {
    if (!table) return null;
    const key = String(name === null || name === undefined ? "" : name).trim().toLowerCase();
    if (!key) return null;
    if (Object.prototype.hasOwnProperty.call(table, key)) return key;
    for (const k of Object.keys(table)) if (key.startsWith(k)) return k;
    return null;
  }

  function artTable() {
    return root.GameArtFiles && typeof root.GameArtFiles === "object" ? root.GameArtFiles : null;
  }
  function artUrl(domain, name) {
    const table = artTable();
    const files = table && table[domain];
    const key = String(name === null || name === undefined ? "" : name).toLowerCase();
    if (!files || typeof files !== "object" || !Object.prototype.hasOwnProperty.call(files, key)) return "";
    const base = typeof root.GameArtBase === "string" ? root.GameArtBase : "/game-art/";
    return base + files[key];
  }
  function art(domain, name, size, extraClass) {
    const url = artUrl(domain, name);
    if (!url) return "";
    const s = Number(size) > 0 ? Number(size) : 32;
    return `<img class="gi-art${extraClass ? " " + esc(extraClass) : ""}" src="${esc(url)}" width="${s}" height="${s}" alt="" draggable="false">`;
  }
  function drawing(domain, name, size, colour) {
    const key = lookup(DRAWINGS[domain], name);
    if (!key) return "";
    const s = Number(size) > 0 ? Number(size) : 32;
    const open = `<svg class="gi gi-${esc(domain)}" width="${s}" height="${s}" viewBox="0 0 48 48" aria-hidden="true" focusable="false"`;
    if (domain === "uw") {
      const [body] = UW[key];
      return `${open} stroke="${OUTLINE}" stroke-width="2">${body}</svg>`;
    }
    const paint = domain === "module" ? colour || "#4fd8ff" : colour || "currentColor";
    return `${open} fill="none" stroke="${esc(paint)}" stroke-width="3" stroke-linecap="round" stroke-linejoin="round">${DRAWINGS[domain][key]}</svg>`;
  }
  function get(domain, name, size, colour) {
    return art(domain, name, size) || drawing(domain, name, size, colour);
  }
  function has(domain, name) {
    return !!artUrl(domain, name) || !!lookup(DRAWINGS[domain], name);
  }

  const GameIcons = { get, has, art, artUrl };
  root.GameIcons = GameIcons;
  if (typeof module === "object" && module && module.exports) module.exports = GameIcons;
})(typeof globalThis !== "undefined" ? globalThis : this);
