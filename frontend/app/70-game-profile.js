// ---- game profile page --------------------------------------------------------------------
// The "profile" route: the profile service's snapshot polled every 3 s, a basic view drawn
// from the profile JSON, and the full view built in the page from the game's tool export
// with the game-data library and the profile scripts, loaded on first need.

const GAME_DATA_LIBRARY = { script: "/vendor/game-data.js", name: "Mavrikon game data", version: "0.1.0", source: "https://mavrikon.example/game-data", license: "https://mavrikon.example/game-data/license" };
const GP_TABS = ["overview", "battle", "collections", "builds", "year", "lifetime"];
const GP_SECTIONS = [
  { key: "cards", label: "Cards", search: "Search cards", placeholder: "Card name or ID", filterLabel: "Show", filters: [["owned", "Owned cards"], ["equipped", "Equipped"], ["mastery", "Mastery unlocked"], ["all", "All cards"]] },
  { key: "research", label: "Research", search: "Search research", placeholder: "Research name or ID", filterLabel: "View", filters: [["active", "Labs"], ["researched", "Researched"], ["all", "All research"], ["cap", "At max level"], ["history", "Completed history"]] },
  { key: "workshop", label: "Workshop", search: "Search upgrades", placeholder: "Upgrade name or ID", filterLabel: "Category", filters: [["attack", "Attack"], ["defense", "Defense"], ["utility", "Utility"]] },
  { key: "progression", label: "Progression", search: "Search progress", placeholder: "Statistic or tier", filterLabel: "", filters: [["all", "Overview"]] },
];
const GP_PAGE_ROWS = 100;
const GP_SEARCH_MAX = 128;

const profileState = {
  snapshot: null,
  request: 0,
  fetching: false,
  section: "cards",
  filter: "owned",
  search: "",
  page: 0,
  signature: "",
  identityHidden: readSessionFlag("mavrikon.profile.hideIdentity") === "true",
  view: { tab: initialProfileTab() },
  model: null,
  modelKey: "",
  modelError: "",
  modelRequest: 0,
  modelLoading: "",
  shareBusy: false,
  shareNote: "",
  mainMode: "",
  loadedScripts: new Map(),
};

function readSessionFlag(key) {
  try {
    return window.sessionStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function writeSessionFlag(key, value) {
  try {
    window.sessionStorage.setItem(key, value);
  } catch (_) {
    // session storage may be unavailable; the choice then lasts only while the page is loaded
  }
}

function initialProfileTab() {
  const stored = readSessionFlag("mavrikon.profile.tab");
  return GP_TABS.includes(stored) ? stored : "overview";
}

function loadScriptOnce(address) {
  if (profileState.loadedScripts.has(address)) return profileState.loadedScripts.get(address);
  const promise = new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = address;
    script.onload = () => resolve();
    script.onerror = () => {
      profileState.loadedScripts.delete(address);
      script.remove();
      reject(new Error(`Couldn’t load ${address}`));
    };
    document.head.appendChild(script);
  });
  profileState.loadedScripts.set(address, promise);
  return promise;
}

// ---- snapshot reading ----------------------------------------------------------------------

function gpProfile() {
  const p = profileState.snapshot && profileState.snapshot.profile;
  return p && typeof p === "object" && !Array.isArray(p) ? p : null;
}

function gpObject(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function profileIdentityIsHidden() {
  return !!(profileState.snapshot && profileState.snapshot.debug_mode === true && profileState.identityHidden);
}

function gameProfileModelKey() {
  const p = gpProfile();
  if (!p || p.source !== "tool_export") return "";
  const t = gpObject(p.tool_export);
  if (typeof t.sha256 !== "string" || !t.sha256) return "";
  const at = typeof t.acquired_at === "string" && t.acquired_at ? t.acquired_at : typeof p.acquired_at === "string" ? p.acquired_at : "";
  return `${t.sha256}|${at}`;
}

function gameProfileMode() {
  if (!gpProfile()) return "empty";
  if (profileState.model) return "view";
  const key = gameProfileModelKey();
  if (!key || (profileState.modelError && profileState.modelKey === key)) return "legacy";
  return "loading";
}

function gpDate(value) {
  if (typeof value !== "string" || !value) return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

function gameProfileEnv() {
  const p = gpProfile() || {};
  const t = gpObject(p.tool_export);
  const hidden = profileIdentityIsHidden();
  return {
    now: Date.now(),
    hidden,
    canHide: !!(profileState.snapshot && profileState.snapshot.debug_mode === true),
    format: window.GameProfileData ? window.GameProfileData.format : null,
    device: hidden ? "Hidden for demo" : typeof p.source_device === "string" ? p.source_device : "",
    acquiredAt: gpDate(p.acquired_at),
    sha256: typeof t.sha256 === "string" && t.sha256 ? t.sha256 : typeof p.sha256 === "string" ? p.sha256 : "",
    exportedAt: gpDate(t.exported_at),
    onError: (error) => console.error("Game Profile section failed:", error),
  };
}

function profileAgeLabel(seconds) {
  if (seconds === undefined || seconds === null || !Number.isFinite(Number(seconds))) return "Saved snapshot";
  const s = Math.max(0, Number(seconds));
  if (s < 60) return "Updated just now";
  if (s < 3600) return `Updated ${Math.floor(s / 60)} min ago`;
  if (s < 86400) {
    const h = Math.floor(s / 3600);
    return `Updated ${h} ${h === 1 ? "hour" : "hours"} ago`;
  }
  const d = Math.floor(s / 86400);
  return `Updated ${d} ${d === 1 ? "day" : "days"} ago`;
}

function exportAgeText(date) {
  const s = Math.max(0, (Date.now() - date.getTime()) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) {
    const h = Math.floor(s / 3600);
    return `${h} ${h === 1 ? "hour" : "hours"} ago`;
  }
  const d = Math.floor(s / 86400);
  return `${d} ${d === 1 ? "day" : "days"} ago`;
}

function profileStatusText() {
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  if (snap.needs_tool_export && !profile) return "Waiting for the game’s tool export.";
  if (snap.error) {
    if (profile) return "Couldn’t refresh your save. Showing the last valid snapshot.";
    // The phone answered: its connection is fine, the game has not saved on it yet.
    if (snap.save_missing) return "Couldn’t refresh your save. There’s no game save on this phone yet. Details are below.";
    return "Couldn’t refresh your save. Check your connection and try again. Details are below.";
  }
  if (snap.refreshing) return "Refreshing saved game…";
  if (profile) return profileAgeLabel(snap.age_seconds) + (snap.stale ? " · Update needed" : "");
  return "Read a game save to view your profile.";
}

function profileStatusClass() {
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  if (snap.error && !(snap.needs_tool_export && !profile)) return "profile-status is-error";
  if (snap.refreshing) return "profile-status";
  if (profile) return snap.stale ? "profile-status is-stale" : "profile-status is-fresh";
  return "profile-status";
}

// ---- fetching ------------------------------------------------------------------------------

async function fetchGameProfile(refresh) {
  if (profileState.fetching) return;
  const request = ++profileState.request;
  profileState.fetching = true;
  try {
    let snapshot;
    if (refresh) {
      const response = await transport.post("/api/game/profile/refresh", {});
      snapshot = response && typeof response.json === "function" ? await response.json() : response;
    } else {
      snapshot = await transport.get("/api/game/profile");
    }
    if (request !== profileState.request) return;
    profileState.snapshot = snapshot && typeof snapshot === "object" && !Array.isArray(snapshot) ? snapshot : {};
    renderGameProfileSnapshot();
  } catch (error) {
    if (request !== profileState.request) return;
    profileState.snapshot = Object.assign({}, profileState.snapshot || {}, { status: "error", refreshing: false, error: invokeErrorText(error) });
    renderGameProfileSnapshot();
  } finally {
    if (request === profileState.request) profileState.fetching = false;
  }
}

function invalidateGameProfile() {
  profileState.request += 1;
  profileState.fetching = false;
  profileState.snapshot = null;
  profileState.signature = "";
  profileState.modelRequest += 1;
  profileState.model = null;
  profileState.modelKey = "";
  profileState.modelError = "";
  profileState.modelLoading = "";
  profileState.view = { tab: profileState.view.tab };
}

async function loadGameProfileModel() {
  const key = gameProfileModelKey();
  if (!key || key === profileState.modelKey || key === profileState.modelLoading) return;
  const request = ++profileState.modelRequest;
  profileState.modelLoading = key;
  const exportCall = transport.get("/api/game/tool-export");
  const scripts = Promise.all([GAME_DATA_LIBRARY.script, "/profile-data.js", "/game-icons.js", "/profile-view.js"].map(loadScriptOnce));
  const art = loadScriptOnce("/game-art/index.js").catch(() => undefined);
  try {
    const [answer] = await Promise.all([exportCall, scripts, art]);
    if (request !== profileState.modelRequest) return;
    const lib = window.MavrikonGameData;
    if (!lib || !window.GameProfileData || !window.GameProfileView) throw new Error("The profile view did not load. Restart Mavrikon and try again.");
    const text = answer && typeof answer.export === "string" ? answer.export : "";
    if (!text) throw new Error("The game export is no longer available. Choose Refresh save.");
    const parsed = JSON.parse(text);
    const saveRoot = lib.decodeInflatedSave(new TextEncoder().encode(text));
    const meta = gpObject(answer.meta);
    profileState.model = window.GameProfileData.build(lib, saveRoot, parsed, { exportedAt: gpDate(meta.exported_at), now: Date.now() });
    profileState.modelError = "";
  } catch (error) {
    if (request !== profileState.modelRequest) return;
    console.error("Game Profile model failed:", error);
    profileState.modelError = invokeErrorText(error);
  }
  if (request !== profileState.modelRequest) return;
  profileState.modelKey = key;
  profileState.modelLoading = "";
  renderGameProfileSnapshot();
}

// ---- redraw --------------------------------------------------------------------------------

function setMarkupIfChanged(el, html) {
  if (el && el.dataset.markup !== html) {
    el.innerHTML = html;
    el.dataset.markup = html;
  }
}

function renderGameProfileSnapshot() {
  if (shellState.activeRoute !== "profile") return;
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  const sections = document.getElementById("profile-sections");
  if (sections) sections.hidden = !profile;
  const status = document.getElementById("profile-status");
  if (status) {
    status.className = profileStatusClass();
    status.textContent = profileStatusText();
  }
  const button = document.getElementById("refresh-game-profile-btn");
  if (button) {
    button.disabled = !!snap.refreshing;
    button.textContent = snap.refreshing ? "Refreshing…" : "Refresh save";
  }
  renderGameProfileHeader();
  const key = gameProfileModelKey();
  if (key && key !== profileState.modelKey) loadGameProfileModel();
  const signature = JSON.stringify([
    snap.generation ?? null, snap.status ?? null, snap.error ?? null, snap.debug_mode ?? null, snap.stale ?? null,
    profile ? profile.sha256 ?? null : null, profile ? profile.acquired_at ?? null : null, profileState.modelKey, profileState.modelError, !!profileState.model,
  ]);
  if (signature === profileState.signature) return;
  profileState.signature = signature;
  renderGameProfileMain();
  renderGameProfileBanners();
  renderGameProfileHeader();
  renderProfileAccount();
  renderProfileSaveInfo();
  renderProfileSectionTable();
}

function renderGameProfileView() {
  return (
    '<div class="scroll-area profile-view">' +
    '<div class="page-head gp-head"><div><h1 class="page-title">Game Profile</h1>' +
    '<p class="gp-freshness"><span id="profile-status" class="profile-status" role="status" aria-live="polite"></span> <span id="gp-source"></span></p></div>' +
    '<div class="page-actions"><span id="gp-hide-slot"></span><span id="gp-share-slot"></span>' +
    `<button type="button" class="btn btn-subtle" id="refresh-game-profile-btn" ${dataAttrs({ action: "refresh-game-profile" })}>Refresh save</button></div></div>` +
    '<div id="gp-banners" class="gp-banners"></div><div id="gp-main"></div>' +
    '<p class="gp-footnote">This page uses saved game data, so values may lag behind the game.</p></div>'
  );
}

function renderGameProfileHeader() {
  const profile = gpProfile() || {};
  const mode = gameProfileMode();
  const hidden = profileIdentityIsHidden();
  const exported = gpDate(gpObject(profile.tool_export).exported_at);
  let source = exported ? `<span class="gp-source-text">${escapeHtml(`Game export ${exportAgeText(exported)} · ${formatDateTime(exported.toISOString())}`)}</span>` : "";
  if (typeof profile.source_device === "string" && profile.source_device) {
    source += ` <span class="pill pill-muted gp-device" title="Mavrikon shows the profile of the device selected in Settings">${escapeHtml(hidden ? "Device hidden" : profile.source_device)}</span>`;
  }
  setMarkupIfChanged(document.getElementById("gp-source"), source);
  const canHide = profileState.snapshot && profileState.snapshot.debug_mode === true;
  setMarkupIfChanged(
    document.getElementById("gp-hide-slot"),
    canHide && mode === "view" ? `<button type="button" class="btn btn-subtle btn-sm" id="gp-toggle-hidden" aria-pressed="${hidden}" ${dataAttrs({ action: "gp-toggle", k: "hidden" })}>Hide identity</button>` : "",
  );
  setMarkupIfChanged(
    document.getElementById("gp-share-slot"),
    mode === "view"
      ? `<span class="gp-share-note" role="status" aria-live="polite">${escapeHtml(profileState.shareNote)}</span>` +
          `<button type="button" class="btn btn-subtle" id="gp-share-btn" title="Save each profile page as a PNG image to share" ${profileState.shareBusy ? "disabled " : ""}${dataAttrs({ action: "export-profile-images" })}>${icon("download")}${escapeHtml(profileState.shareBusy ? "Exporting…" : "Export images")}</button>`
      : "",
  );
}

function toolExportSteps() {
  return (
    '<ol class="gp-steps"><li>In the game, open Settings and tap your Player ID five times. This turns on the game’s External Tools Export.</li>' +
    "<li>Play for a moment so the game writes the export.</li><li>Come back here and choose Refresh save.</li></ol>" +
    '<p class="muted">To check it is on, look for External Tools Export under Settings → Toggles. Mavrikon never shows your Player ID.</p>'
  );
}

function gpBanner(tone, lead, text, extra) {
  const role = tone === "error" ? 'role="alert"' : 'role="status"';
  return `<div class="gp-banner gp-banner-${tone}" ${role}><p><b>${escapeHtml(lead)}</b> ${escapeHtml(text)}</p>${extra || ""}</div>`;
}

function gpDetails(summary, body) {
  return `<details class="gp-details"><summary>${escapeHtml(summary)}</summary>${body}</details>`;
}

function gpRetryButton(label) {
  return `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "refresh-game-profile" })}>${escapeHtml(label)}</button>`;
}

function renderGameProfileBanners() {
  const slot = document.getElementById("gp-banners");
  if (!slot) return;
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  const mode = gameProfileMode();
  const hidden = profileIdentityIsHidden();
  const when = profile ? formatDateTime(profile.acquired_at) : "";
  const mono = (text) => (hidden ? "" : gpDetails("Details", `<pre class="gp-mono">${escapeHtml(text)}</pre>`));
  const out = [];
  if (profile && snap.error && !snap.needs_tool_export) {
    out.push(gpBanner("error", "Couldn’t refresh your save.", `You’re looking at the last snapshot from ${when}.`, mono(snap.error) + gpRetryButton("Try again")));
  }
  if (profile && snap.needs_tool_export) {
    out.push(gpBanner("warning", "This profile can’t update until the game writes its tool export.", `You’re looking at the snapshot from ${when}.`, gpDetails("How to turn it on", toolExportSteps())));
  }
  if (mode === "view" && snap.stale && !snap.error && snap.age_seconds !== undefined && snap.age_seconds !== null) {
    const age = profileAgeLabel(snap.age_seconds).replace(/^Updated /, "").replace(/ ago$/, " old");
    const t = gpObject(profile.tool_export);
    const from = formatDateTime(t.exported_at) || when;
    out.push(gpBanner("warning", `Snapshot · ${age}.`, `Lab timers on this snapshot are paused. They count from ${from}, so some labs may already have finished in the game.`, gpRetryButton("Refresh save")));
  }
  if (mode === "legacy" && profile && !gameProfileModelKey() && !snap.needs_tool_export) {
    // A readable save may come with the export already on: then only a failed read is news.
    const exportError = typeof profile.tool_export_error === "string" ? profile.tool_export_error : "";
    if (exportError) {
      out.push(gpBanner("neutral", "Couldn’t read the game’s tool export.", "This view comes from your save; Refresh save reads the export again.", mono(exportError)));
    } else if (!gpObject(profile.tool_export).sha256) {
      out.push(gpBanner("neutral", "Turn on the game’s tool export for the full profile.", "Battle history, modules, ultimate weapons, relics and more come from the export the game writes for community tools.", gpDetails("How to turn it on", toolExportSteps())));
    }
  }
  if (mode === "legacy" && profileState.modelError) {
    out.push(gpBanner("error", "Couldn’t build the full profile from the game export.", "Showing the basic view instead.", mono(profileState.modelError) + gpRetryButton("Try again")));
  }
  if (mode === "view" && profileState.model && profileState.model.errors.length) {
    const names = [...new Set(profileState.model.errors.map((e) => e.section))].map(titleize).join(", ");
    out.push(gpBanner("error", `Some sections couldn’t be read: ${names}.`, "The rest of the profile is shown.", mono(profileState.model.errors.map((e) => `${e.section}: ${e.message}`).join("\n"))));
  }
  if (mode === "view" && profileState.model && profileState.model.unknowns.length) {
    const n = profileState.model.unknowns.length;
    out.push(
      gpBanner(
        "warning",
        "Your game is newer than Mavrikon’s reference data.",
        `${n} ${n === 1 ? "item isn’t" : "items aren’t"} in ${GAME_DATA_LIBRARY.name} ${(window.MavrikonGameData && window.MavrikonGameData.DATA_VERSION) || GAME_DATA_LIBRARY.version} yet. They stay visible by their ID with raw values, and totals still include them. An app update will name them.`,
        `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "check-for-updates" })}>Check for update</button>`,
      ),
    );
  }
  const warnings = profile && Array.isArray(profile.warnings) ? profile.warnings : [];
  if (mode === "view" && warnings.length) {
    out.push(gpBanner("neutral", "Save notes", `· ${warnings.length} ${warnings.length === 1 ? "note" : "notes"} from reading this save.`, hidden ? "" : gpDetails("Show", `<ul>${warnings.map((w) => `<li>${escapeHtml(w)}</li>`).join("")}</ul>`)));
  }
  slot.innerHTML = out.join("");
}

function renderGameProfileMain() {
  const main = document.getElementById("gp-main");
  if (!main) return;
  const mode = gameProfileMode();
  if (mode !== profileState.mainMode) {
    profileState.mainMode = mode;
    if (mode === "view") main.innerHTML = '<div class="gp-root"><div id="gp-tabbar"></div><div id="gp-body"></div></div>';
    else if (mode === "loading") main.innerHTML = renderGameProfileLoading();
    else main.innerHTML = renderGameProfileBasicSkeleton();
  }
  if (mode === "view") renderGameProfileBody();
}

function renderGameProfileLoading() {
  const p = gpProfile() || {};
  const device = profileIdentityIsHidden() || !p.source_device ? "your device" : String(p.source_device);
  return (
    '<div class="gp-loading" role="status" aria-live="polite"><ol>' +
    `<li>${escapeHtml(`Read the export from ${device}`)}</li><li>${escapeHtml(`Decoding modules and labs with ${GAME_DATA_LIBRARY.name}…`)}</li></ol>` +
    '<div class="gp-shimmer-row"><span class="gp-shimmer"></span><span class="gp-shimmer"></span><span class="gp-shimmer"></span></div><div class="gp-shimmer gp-shimmer-block"></div></div>'
  );
}

function renderGameProfileBody() {
  if (!profileState.model || !window.GameProfileView) return;
  if (!GP_TABS.includes(profileState.view.tab)) profileState.view.tab = "overview";
  setMarkupIfChanged(document.getElementById("gp-tabbar"), window.GameProfileView.tabs(profileState.view));
  const body = document.getElementById("gp-body");
  if (body) body.innerHTML = window.GameProfileView.render(profileState.model, profileState.view, gameProfileEnv());
}

// ---- basic view ----------------------------------------------------------------------------

function renderGameProfileBasicSkeleton() {
  const buttons = GP_SECTIONS.map(
    (s) => `<button type="button" class="gp-pill" id="profile-section-${s.key}" ${dataAttrs({ action: "select-profile-section", profileSection: s.key })}>${escapeHtml(s.label)}</button>`,
  ).join("");
  return (
    '<section class="card profile-account" id="profile-account"></section>' +
    `<section class="card" id="profile-sections"><div class="gp-subtabs">${buttons}</div><div id="profile-toolbar" class="gp-toolbar"></div><div id="profile-table"></div></section>` +
    '<details class="card profile-save-info" id="profile-save-info"></details>'
  );
}

function unknownText(value) {
  return value === undefined || value === null || value === "" ? "Unknown" : String(value);
}

function basicNumber(value, digits) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "Unknown";
  return value.toLocaleString(undefined, { maximumFractionDigits: digits === undefined ? 3 : digits });
}

function saveDateText(value) {
  if (!value || typeof value !== "object") return "Unknown";
  if (!value.utc) return "Time unavailable";
  return formatDateTime(value.utc) || "Time unavailable";
}

function renderProfileAccount() {
  const el = document.getElementById("profile-account");
  if (!el) return;
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  const hidden = profileIdentityIsHidden();
  if (profile) {
    const identity = gpObject(profile.identity);
    const name = hidden ? "Hidden account" : identity.display_name ? String(identity.display_name) : "Tower player";
    const cards = Array.isArray(profile.cards) ? profile.cards.filter((c) => c && c.unlocked === true).length : 0;
    const labs = Array.isArray(profile.labs) ? profile.labs.filter((l) => l && l.active === true).length : 0;
    const toggle =
      snap.debug_mode === true
        ? `<button type="button" class="btn btn-subtle btn-sm" id="profile-identity-toggle" aria-label="${escapeAttr(`${hidden ? "Show" : "Hide"} account name`)}" ${dataAttrs({ action: "toggle-game-profile-identity" })}>${hidden ? "Show identity" : "Hide identity"}</button>`
        : "";
    el.innerHTML = `<div class="card-header"><h2 class="card-title">${escapeHtml(name)}</h2>${toggle}</div><p>${escapeHtml(`${cards} cards owned`)} · ${escapeHtml(`${labs} active labs`)}</p>`;
    return;
  }
  if (!snap.refreshing && snap.needs_tool_export) {
    const device = snap.selected_device && !hidden ? `${snap.selected_device} is connected, but the game hasn’t written an export yet. ` : "";
    el.innerHTML =
      '<div class="card-header"><h2 class="card-title">Turn on the game’s tool export</h2></div>' +
      `<p>${escapeHtml(device)}This game version encrypts its save, so Mavrikon reads the export the game writes for community tools. It takes about a minute, and you only do it once.</p>` +
      toolExportSteps() +
      `<div class="gp-actions"><button type="button" class="btn btn-primary" ${dataAttrs({ action: "refresh-game-profile" })}>Refresh save</button>` +
      `<button type="button" class="btn btn-subtle" ${dataAttrs({ action: "set-route", route: "settings" })}>Choose another device</button></div>`;
    return;
  }
  if (!snap.refreshing && snap.error && snap.save_missing) {
    const device = snap.selected_device && !hidden ? `${snap.selected_device} is connected, but` : "Your phone is connected, but";
    el.innerHTML =
      '<div class="card-header"><h2 class="card-title">No game save on this phone yet</h2></div>' +
      `<p>${escapeHtml(`${device} the game hasn’t saved on it yet. Open the game on the phone and play for a moment, then choose Refresh save.`)}</p>` +
      `<div class="gp-actions"><button type="button" class="btn btn-primary" ${dataAttrs({ action: "refresh-game-profile" })}>Refresh save</button>` +
      `<button type="button" class="btn btn-subtle" ${dataAttrs({ action: "set-route", route: "settings" })}>Choose another device</button></div>`;
    return;
  }
  const heading = snap.refreshing ? "Reading your game save…" : snap.error ? "Your save is unavailable" : "No game profile yet";
  const text = snap.refreshing ? "Your profile will appear when the save is ready." : "Connect your device in Settings, open the game, then choose Refresh save.";
  el.innerHTML = `<div class="card-header"><h2 class="card-title">${escapeHtml(heading)}</h2></div><p>${escapeHtml(text)}</p>`;
}

function renderProfileSaveInfo() {
  const el = document.getElementById("profile-save-info");
  if (!el) return;
  const snap = profileState.snapshot || {};
  const profile = gpProfile();
  const hidden = profileIdentityIsHidden();
  const parts = ['<summary><b>Save details</b> <span class="muted">Source, dates, and reference information</span></summary>'];
  const refreshDetails = `<h3>Refresh details</h3><p>${escapeHtml(hidden ? "Error details hidden for demo." : String(snap.error))}</p>`;
  if (profile) {
    const rows = [["Source device", hidden ? "Hidden for demo" : unknownText(profile.source_device)], ["Save read", formatDateTime(profile.acquired_at) || "Unknown"]];
    if (profile.source === "tool_export") rows.push(["Read from", "Game tool export"], ["Exported", formatDateTime(gpObject(profile.tool_export).exported_at) || "Unknown"]);
    else rows.push(["Last cloud save", saveDateText(profile.last_cloud_save)], ["Save revision", typeof profile.save_revision === "number" ? basicNumber(profile.save_revision, 0) : unknownText(profile.save_revision)]);
    parts.push(`<dl class="gp-facts">${rows.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join("")}</dl>`);
    if (snap.needs_tool_export) {
      parts.push("<h3>Turn on the game’s tool export</h3><p>This game version encrypts its save, so this profile can’t update until the game writes its tool export.</p>" + toolExportSteps());
    } else if (snap.error) {
      parts.push(refreshDetails);
    }
    const warnings = Array.isArray(profile.warnings) ? profile.warnings : [];
    if (warnings.length) {
      parts.push("<h3>Save notes</h3>" + warnings.map((w) => `<p>${escapeHtml(hidden ? "A save mapping note is available. Show identity to read it." : w)}</p>`).join(""));
    }
  } else if (snap.error && !snap.needs_tool_export) {
    // The status line points here ("Details are below"): without a profile this is the only
    // place that says why the save could not be read, so it opens.
    parts.push(refreshDetails);
    el.open = true;
  }
  parts.push(
    "<p>Profiles update automatically. Refresh save reads the selected device again. Some devices restrict access to the game’s save.</p>" +
      "<p>Card ownership comes from saved unlock flags. Workshop starting levels and saved-run levels are separate; zero levels do not establish whether an upgrade is unlocked.</p>" +
      "<p>Names and maximum levels use a bundled reference and may differ from newer game versions. Unknown cards and research remain visible by ID.</p>" +
      `<p>Reference: <button type="button" class="gp-link" ${dataAttrs({ action: "open-url", url: GAME_DATA_LIBRARY.source })}>${escapeHtml(`${GAME_DATA_LIBRARY.name} ${GAME_DATA_LIBRARY.version}`)}</button> · ` +
      `<button type="button" class="gp-link" ${dataAttrs({ action: "open-url", url: GAME_DATA_LIBRARY.license })}>MIT license and notices</button></p>`,
  );
  el.innerHTML = parts.join("");
}

function gpMatches(name, id) {
  const q = profileState.search.trim().toLowerCase();
  if (!q) return true;
  return `${name === undefined || name === null ? "" : name} ${id === undefined || id === null ? "" : id}`.toLowerCase().includes(q);
}

function gpBadge(text, muted) {
  return `<span class="pill ${muted ? "pill-muted" : "pill-ok"}">${escapeHtml(text)}</span>`;
}

function gpBoostText(lab) {
  if (typeof lab.speed !== "number" || typeof lab.boost_remaining_seconds !== "number") return "Unknown";
  if (!(lab.boost_remaining_seconds > 0) || !(lab.speed > 0)) return '<span class="muted">None</span>';
  const minutes = Math.ceil(lab.boost_remaining_seconds / 60);
  const left = minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  return escapeHtml(`${basicNumber(lab.speed)}× · ${left} left`);
}

// Rows of the basic view's current section: {cells} with already escaped markup.
function profileSectionRows() {
  const p = gpProfile() || {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : []);
  const f = profileState.filter;
  if (profileState.section === "cards") {
    const rows = list(p.cards).filter((c) => (f === "owned" ? c.unlocked === true : f === "equipped" ? c.equipped === true : f === "mastery" ? c.mastery === true : true)).filter((c) => gpMatches(c.name, c.id));
    return {
      note: typeof p.card_slots === "number" ? `${p.card_slots} card slots unlocked` : "",
      head: ["Card", "Status", "Level", "Spare copies", "Mastery"],
      rows: rows.map((c) => [
        escapeHtml(c.name || `Unknown card #${c.id}`),
        c.equipped === true ? gpBadge("Equipped") : c.unlocked === true ? gpBadge("Owned") : c.unlocked === false ? gpBadge("Locked", true) : "Unknown",
        escapeHtml(basicNumber(c.level)), escapeHtml(basicNumber(c.copies)),
        c.mastery === true ? gpBadge("Unlocked") : c.mastery === false ? gpBadge("Locked", true) : "Unknown",
      ]),
    };
  }
  if (profileState.section === "research") {
    if (f === "active") {
      const rows = list(p.labs).filter((l) => gpMatches(l.name, l.research_id));
      return {
        head: ["Lab", "Research", "Level", "Status", "Speed boost"],
        rows: rows.map((l) => [
          escapeHtml(basicNumber(typeof l.slot === "number" ? l.slot + 1 : l.slot, 0)),
          escapeHtml(l.name || (l.research_id !== undefined && l.research_id !== null ? `Research #${l.research_id}` : "—")),
          escapeHtml(basicNumber(l.level)), l.active === true ? gpBadge("Researching") : l.active === false ? gpBadge("Idle", true) : "Unknown", gpBoostText(l),
        ]),
      };
    }
    if (f === "history") {
      const rows = list(p.research_history).slice().reverse().filter((h) => gpMatches(h.name, h.id));
      return { head: ["Completed research", "Level", "Completed"], rows: rows.map((h) => [escapeHtml(h.name || (h.id !== undefined && h.id !== null ? `Research #${h.id}` : "?")), escapeHtml(basicNumber(h.level)), escapeHtml(saveDateText(h.date))]) };
    }
    const rows = list(p.research).filter((r) => (f === "researched" ? Number(r.level) > 0 : f === "cap" ? typeof r.catalog_max === "number" && Number(r.level) >= r.catalog_max : true)).filter((r) => gpMatches(r.name, r.id));
    return {
      head: ["Research", "Level", "Max level", "Status", "Progress"],
      rows: rows.map((r) => {
        const slots = Array.isArray(r.active_slots) ? r.active_slots : [];
        const status = slots.length ? gpBadge(`Lab ${slots.map((s) => Number(s) + 1).join(", ")}`) : typeof r.catalog_max === "number" && Number(r.level) >= r.catalog_max ? gpBadge("Maxed") : Number(r.level) === 0 ? "Not started" : "Idle";
        return [escapeHtml(r.name || `Unknown research #${r.id}`), escapeHtml(basicNumber(r.level)), escapeHtml(basicNumber(r.catalog_max)), status, escapeHtml(slots.length && typeof r.progress === "number" ? `${(r.progress * 100).toFixed(1)}%` : "—")];
      }),
    };
  }
  if (profileState.section === "workshop") {
    const cat = gpObject(gpObject(p.workshop)[f]);
    const rows = list(cat.upgrades).filter((u) => u.name).filter((u) => gpMatches(u.name, u.id));
    const groups = Array.isArray(cat.unlock_groups) ? cat.unlock_groups : null;
    const groupText = groups && groups.length
      ? `<ul>${groups.map((g, i) => `<li>${escapeHtml(`Group ${i} · ${g === true ? "Unlocked" : g === false ? "Locked" : "Unknown"}`)}</li>`).join("")}</ul>`
      : "<p>Unavailable in this save.</p>";
    return {
      note: "Starting upgrades and levels from your saved run.",
      head: ["Upgrade", "Workshop level", "Saved-run level", "Max level"],
      rows: rows.map((u) => [escapeHtml(u.name), escapeHtml(basicNumber(u.workshop_level)), escapeHtml(basicNumber(u.saved_run_level)), escapeHtml(basicNumber(u.catalog_max))]),
      after: `<details><summary>Saved unlock groups</summary>${groupText}</details>`,
    };
  }
  return { progression: true };
}

function renderProgression() {
  const p = gpProfile() || {};
  const prog = gpObject(p.progression);
  const run = gpObject(p.saved_run);
  const claims = gpObject(p.claims);
  const card = (title, items) => `<div class="gp-basic-card"><h3>${escapeHtml(title)}</h3><dl class="gp-facts">${items.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join("")}</dl></div>`;
  const currencies = [["Coins", basicNumber(prog.coins, 0)], ["Gems", basicNumber(prog.gems)], ["Stones", basicNumber(prog.stones)], ["Medals", basicNumber(prog.medals)]].filter(([k]) => gpMatches(k, ""));
  const saved = [["Tier", basicNumber(run.currentTier)], ["Wave", basicNumber(run.currentWave)], ["Cash", basicNumber(run.cash, 0)]].filter(([k]) => gpMatches(`Saved run ${k}`, ""));
  const missions = [["Completed this week", basicNumber(claims.completedMissionsThisWeek)], ["Completed total", basicNumber(claims.completedMissionsTotal)]].filter(([k]) => gpMatches(`Daily missions ${k}`, ""));
  const values = (v) => (v && typeof v === "object" && Array.isArray(v.values) ? v.values : Array.isArray(v) ? v : []);
  const waves = values(prog.highestWaveThisTier);
  const coins = values(prog.highestCoinsEarnedThisTier);
  const started = values(prog.roundsStartedThisTier);
  const tiers = waves.map((w, i) => ({ i, w })).filter((t) => Number(t.w) > 0 && gpMatches(`Tier ${t.i}`, ""));
  const blocks = currencies.map(([name, value]) => card(name, [[name, value]]));
  if (saved.length) blocks.push(card("Saved run", saved));
  if (missions.length) blocks.push(card("Daily missions", missions));
  let table = "";
  if (tiers.length) {
    table =
      "<h3>Tier history</h3><table class=\"gp-table\"><thead><tr><th>Tier</th><th>Highest wave</th><th>Highest coins</th><th>Runs started</th></tr></thead><tbody>" +
      tiers.map((t) => `<tr><td>${escapeHtml(`Tier ${t.i}`)}</td><td>${escapeHtml(basicNumber(t.w))}</td><td>${escapeHtml(basicNumber(coins[t.i], 0))}</td><td>${escapeHtml(basicNumber(started[t.i]))}</td></tr>`).join("") +
      "</tbody></table>";
  }
  if (!blocks.length && !table) return `<p class="muted">No matches. Try another name or clear your search.</p>`;
  return `<div class="gp-basic-cards">${blocks.join("")}</div>${table}`;
}

function renderProfileSectionTable() {
  const toolbar = document.getElementById("profile-toolbar");
  const table = document.getElementById("profile-table");
  if (!toolbar || !table) return;
  const section = GP_SECTIONS.find((s) => s.key === profileState.section) || GP_SECTIONS[0];
  for (const s of GP_SECTIONS) {
    const b = document.getElementById(`profile-section-${s.key}`);
    if (!b) continue;
    b.classList.toggle("on", s.key === section.key);
    if (s.key === section.key) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  const filter = section.filterLabel
    ? `<label class="field-label">${escapeHtml(section.filterLabel)} <select class="input" id="profile-filter" ${dataAttrs({ action: "filter-game-profile" })}>${section.filters.map(([v, t]) => `<option value="${escapeAttr(v)}"${v === profileState.filter ? " selected" : ""}>${escapeHtml(t)}</option>`).join("")}</select></label>`
    : "";
  const toolbarHtml =
    `<label class="field-label">${escapeHtml(section.search)} <input type="search" class="input" id="profile-search" maxlength="${GP_SEARCH_MAX}" placeholder="${escapeAttr(section.placeholder)}" value="${escapeAttr(profileState.search)}" ${dataAttrs({ action: "search-game-profile" })}></label>` + filter;
  // The search field keeps focus and caret while its own typing redraws the table.
  if (toolbar.dataset.markupKey !== `${section.key}|${profileState.filter}`) {
    toolbar.innerHTML = toolbarHtml;
    toolbar.dataset.markupKey = `${section.key}|${profileState.filter}`;
  }
  const data = profileSectionRows();
  if (data.progression) {
    table.innerHTML = renderProgression();
    return;
  }
  const pages = Math.max(1, Math.ceil(data.rows.length / GP_PAGE_ROWS));
  profileState.page = Math.max(0, Math.min(profileState.page, pages - 1));
  const first = profileState.page * GP_PAGE_ROWS;
  const shown = data.rows.slice(first, first + GP_PAGE_ROWS);
  let body;
  if (!data.rows.length) body = `<p class="muted">${profileState.search.trim() ? "No matches. Try another name or clear your search." : "No entries in this view."}</p>`;
  else body = `<table class="gp-table"><thead><tr>${data.head.map((h) => `<th>${escapeHtml(h)}</th>`).join("")}</tr></thead><tbody>${shown.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join("")}</tr>`).join("")}</tbody></table>`;
  let pager = "";
  if (data.rows.length > GP_PAGE_ROWS) {
    pager =
      `<div class="gp-pager"><span>${escapeHtml(`${first + 1}–${first + shown.length} of ${data.rows.length}`)}</span>` +
      `<button type="button" class="btn btn-subtle btn-sm" ${profileState.page === 0 ? "disabled " : ""}${dataAttrs({ action: "page-game-profile", delta: "-1" })}>Previous</button>` +
      `<button type="button" class="btn btn-subtle btn-sm" ${profileState.page >= pages - 1 ? "disabled " : ""}${dataAttrs({ action: "page-game-profile", delta: "1" })}>Next</button></div>`;
  } else if (data.rows.length) {
    pager = `<p class="muted">${escapeHtml(`${data.rows.length} ${data.rows.length === 1 ? "entry" : "entries"}`)}</p>`;
  }
  table.innerHTML = (data.note ? `<p class="muted">${escapeHtml(data.note)}</p>` : "") + body + pager + (data.after || "");
}

function selectProfileSection(section) {
  const s = GP_SECTIONS.find((x) => x.key === section);
  if (!s) return;
  profileState.section = s.key;
  profileState.filter = s.filters[0][0];
  profileState.search = "";
  profileState.page = 0;
  renderProfileSectionTable();
}

function searchGameProfile(text) {
  profileState.search = String(text === undefined || text === null ? "" : text).slice(0, GP_SEARCH_MAX);
  profileState.page = 0;
  renderProfileSectionTable();
}

function filterGameProfile(filter) {
  profileState.filter = String(filter || "");
  profileState.page = 0;
  renderProfileSectionTable();
}

function pageGameProfile(delta) {
  const step = Number(delta);
  profileState.page = Math.max(0, profileState.page + (Number.isFinite(step) ? step : 0));
  renderProfileSectionTable();
}

// ---- identity and full-view state ------------------------------------------------------------------

function toggleGameProfileIdentity() {
  if (!profileState.snapshot || profileState.snapshot.debug_mode !== true) return;
  profileState.identityHidden = !profileState.identityHidden;
  writeSessionFlag("mavrikon.profile.hideIdentity", profileState.identityHidden ? "true" : "false");
  renderProfileAccount();
  renderGameProfileHeader();
  renderGameProfileBanners();
  renderProfileSaveInfo();
  renderGameProfileBody();
  profileState.signature = "";
  const toggle = document.getElementById("profile-identity-toggle") || document.getElementById("gp-toggle-hidden");
  if (toggle) toggle.focus();
}

function gpValue(text) {
  if (text === null || text === undefined) return "";
  return /^-?\d+$/.test(text) ? Number(text) : text;
}

function gpSet(el) {
  const k = el.getAttribute("data-k");
  if (!k) return;
  const v = el.getAttribute("data-v");
  profileState.view[k] = gpValue(v);
  const k2 = el.getAttribute("data-k2");
  if (k2) profileState.view[k2] = gpValue(el.getAttribute("data-v2"));
  if (k === "tab") {
    writeSessionFlag("mavrikon.profile.tab", String(profileState.view.tab));
    const bar = document.getElementById("gp-tabbar");
    if (bar && typeof bar.scrollIntoView === "function") bar.scrollIntoView({ block: "nearest" });
  }
  renderGameProfileBody();
  const main = document.getElementById("gp-main");
  if (!main) return;
  const same = Array.from(main.querySelectorAll('[data-action="gp-set"]')).find((x) => x.getAttribute("data-k") === k && x.getAttribute("data-v") === v);
  if (same) same.focus();
}

function gpToggle(el) {
  const k = el.getAttribute("data-k");
  if (!k) return;
  if (k === "hidden") {
    toggleGameProfileIdentity();
    return;
  }
  profileState.view[k] = !profileState.view[k];
  const id = el.id;
  renderGameProfileBody();
  const main = document.getElementById("gp-main");
  const again = (id && document.getElementById(id)) || (main && Array.from(main.querySelectorAll('[data-action="gp-toggle"]')).find((x) => x.getAttribute("data-k") === k));
  if (again) again.focus();
}

function gpSearch(el) {
  const k = el.getAttribute("data-k");
  if (!k) return;
  profileState.view[k] = String(el.value || "").slice(0, GP_SEARCH_MAX);
  if (k.endsWith("Q")) profileState.view[k.slice(0, -1) + "Page"] = 0;
  const start = el.selectionStart;
  const end = el.selectionEnd;
  renderGameProfileBody();
  const again = document.getElementById(`gp-search-${k}`);
  if (again) {
    again.focus();
    try {
      again.setSelectionRange(start, end);
    } catch (_) {
      // search fields without a selection keep the caret where focus put it
    }
  }
}

async function exportGameProfileImages() {
  if (profileState.shareBusy || !profileState.model) return;
  profileState.shareBusy = true;
  profileState.shareNote = "Rendering images…";
  renderGameProfileHeader();
  const host = document.createElement("div");
  host.className = "gp-share-host";
  host.setAttribute("aria-hidden", "true");
  try {
    try {
      await loadScriptOnce("/profile-share.js");
    } catch (_) {
      // reported below as the export not having loaded
    }
    const share = window.GameProfileShare;
    if (!share || typeof share.pages !== "function" || typeof share.capture !== "function") throw new Error("The image export did not load.");
    document.body.appendChild(host);
    const documentCss = share.documentCss(document);
    const images = [];
    for (const page of share.pages(profileState.model, gameProfileEnv())) {
      host.innerHTML = page.html;
      images.push({ name: page.file, data: await share.capture(host.firstElementChild, { scale: 2, css: documentCss }) });
    }
    host.remove();
    profileState.shareNote = "Choose a folder…";
    renderGameProfileHeader();
    const response = await transport.post("/api/profile/share-images", { images });
    const answer = response && typeof response.json === "function" ? await response.json() : response;
    if (answer && answer.cancelled) {
      profileState.shareNote = "";
    } else if (answer && answer.ok) {
      const count = Number(answer.count) || 0;
      const folder = typeof answer.path === "string" ? answer.path.split(/[\\/]/).filter(Boolean).pop() : "";
      profileState.shareNote = `Saved ${count} ${count === 1 ? "image" : "images"} to ${folder || "your folder"}`;
    } else {
      throw new Error((answer && answer.error) || "Image export failed");
    }
  } catch (error) {
    console.error("Game Profile image export failed:", error);
    profileState.shareNote = `Couldn’t export images: ${invokeErrorText(error)}`;
  } finally {
    host.remove();
    profileState.shareBusy = false;
    renderGameProfileHeader();
  }
}

UI_ACTIONS.click["refresh-game-profile"] = () => fetchGameProfile(true);
UI_ACTIONS.click["export-profile-images"] = () => exportGameProfileImages();
UI_ACTIONS.click["select-profile-section"] = (el) => selectProfileSection(el.getAttribute("data-profile-section"));
UI_ACTIONS.click["page-game-profile"] = (el) => pageGameProfile(Number(el.getAttribute("data-delta")) || 0);
UI_ACTIONS.click["toggle-game-profile-identity"] = () => toggleGameProfileIdentity();
UI_ACTIONS.click["gp-set"] = (el) => gpSet(el);
UI_ACTIONS.click["gp-toggle"] = (el) => gpToggle(el);
UI_ACTIONS.click["gp-route"] = (el) => setRoute(el.getAttribute("data-route"));
UI_ACTIONS.change["filter-game-profile"] = (el) => filterGameProfile(el.value);
UI_ACTIONS.input["search-game-profile"] = (el) => searchGameProfile(el.value);
UI_ACTIONS.input["gp-search"] = (el) => gpSearch(el);
