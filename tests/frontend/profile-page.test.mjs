// The Game Profile page in jsdom with the fake transport: status line, banners, the
// signature rule, escaping, out-of-order answers, the basic view and the full view built
// from a generated export with the real profile scripts.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ResourceLoader } from "jsdom";
import { openPage, settle, FRONTEND_DIR } from "./support/page.mjs";
import { makeExport } from "./support/tool-export.mjs";
import { loadRecord } from "./support/records.mjs";

// Serves the front-end folder to the scripts the page adds; `missing` paths fail to load.
class FrontendFiles extends ResourceLoader {
  constructor(missing = []) {
    super();
    this.missing = new Set(missing);
  }
  fetch(url) {
    const p = new URL(url).pathname;
    if (!p.endsWith(".js")) return Promise.resolve(Buffer.from(""));
    const file = path.join(FRONTEND_DIR, p);
    if (this.missing.has(p) || !fs.existsSync(file)) return Promise.reject(new Error(`no ${p}`));
    return Promise.resolve(fs.readFileSync(file));
  }
}

const SHA = "a".repeat(64);
function snapshot(extra) {
  return Object.assign(
    { debug_mode: false, selected_device: "SIM0001", generation: 1, refreshing: false, status: "ready", error: null, needs_tool_export: false, age_seconds: 30, stale: false, refresh_interval_seconds: 120, profile: null },
    extra,
  );
}
function saveProfile(extra) {
  return Object.assign(
    {
      source: "save", source_device: "SIM0001", acquired_at: "2026-03-14T11:59:00Z", sha256: SHA, identity: { display_name: "Tower Player" }, warnings: [],
      last_cloud_save: { utc: "2026-03-14T10:00:00Z" }, save_revision: 42, card_slots: 5,
      cards: [
        { id: 0, name: "Damage", unlocked: true, equipped: true, level: 7, copies: 40, mastery: true },
        { id: 1, name: "Attack Speed", unlocked: true, level: 3, copies: 2, mastery: false },
        { id: 2, name: null, unlocked: false, level: 0, copies: 0 },
      ],
      labs: [{ slot: 0, research_id: 4, name: "Damage", level: 3, active: true, speed: 2, boost_remaining_seconds: 3661 }, { slot: 1, research_id: null, active: false, speed: 1, boost_remaining_seconds: 0 }],
      research: [{ id: 4, name: "Damage", level: 3, catalog_max: 100, active_slots: [0], progress: 0.25 }, { id: 5, name: "Health", level: 100, catalog_max: 100, active_slots: [] }],
      research_history: [{ id: 4, name: "Damage", level: 2, completed: { utc: "2026-03-01T00:00:00Z" } }],
      workshop: { attack: { upgrades: [{ id: 0, name: "Damage", workshop_level: 10, run_level: 30, max_level: 6000 }, { id: 1, name: null }], unlock_groups: [true, false, null] } },
      progression: { coins: 1234567.891, gems: 50, highestWaveThisTier: { values: [0, 500, 0, 20] } },
      saved_run: { currentTier: 3, currentWave: 20, cash: 99.5 },
      claims: { completedMissionsThisWeek: 4, completedMissionsTotal: 90 },
    },
    extra,
  );
}
function exportProfile(sha = SHA, extra) {
  return saveProfile(Object.assign({ source: "tool_export", tool_export: { sha256: sha, acquired_at: "2026-03-14T11:59:30Z", exported_at: "2026-03-14T11:30:00Z" } }, extra));
}
function exportAnswer(text) {
  return { export: text, meta: { sha256: SHA, bytes: text.length, export_version: 1, exported_at: "2026-03-14T11:30:00Z", acquired_at: "2026-03-14T11:59:30Z" } };
}

async function openProfile(options = {}) {
  const p = await openPage({
    storage: { "mavrikon.activeRoute": "profile" },
    resources: new FrontendFiles(options.missing),
    before: (window) => {
      // The web view has these; jsdom's window does not.
      window.TextEncoder = TextEncoder;
      window.TextDecoder = TextDecoder;
      for (const [k, v] of Object.entries(options.session || {})) window.sessionStorage.setItem(k, v);
    },
  });
  const show = async (snap) => {
    p.transport.answer("GET", "/api/game/profile", snap);
    await settle();
  };
  const poll = async (snap) => {
    p.clock.advance(3000);
    await show(snap);
  };
  const bannerLeads = () => p.$$("#gp-banners .gp-banner b").map((b) => b.textContent);
  return Object.assign(p, { show, poll, bannerLeads });
}

// Waits for the scripts the page added to run.
async function scriptsSettle(p) {
  for (let i = 0; i < 40; i += 1) {
    await new Promise((r) => setTimeout(r, 10));
    await settle(2);
    if (p.transport.waiting("GET", "/api/game/tool-export").length === 0 || p.window.GameProfileView) break;
  }
  await settle();
}

test("status line: text and tone for each state, and the age label", async () => {
  const p = await openProfile();
  await p.show(snapshot());
  const cases = [
    [snapshot({ needs_tool_export: true, error: "no export yet" }), "Waiting for the game’s tool export.", "profile-status"],
    [snapshot({ error: "adb failed" }), "Couldn’t refresh your save. Check your connection and try again. Details are below.", "profile-status is-error"],
    [snapshot({ error: "adb failed", profile: saveProfile() }), "Couldn’t refresh your save. Showing the last valid snapshot.", "profile-status is-error"],
    [snapshot({ refreshing: true, profile: saveProfile() }), "Refreshing saved game…", "profile-status"],
    [snapshot({ profile: saveProfile(), age_seconds: null }), "Saved snapshot", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: -5 }), "Updated just now", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: 59 }), "Updated just now", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: 3599 }), "Updated 59 min ago", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: 3600 }), "Updated 1 hour ago", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: 86399 }), "Updated 23 hours ago", "profile-status is-fresh"],
    [snapshot({ profile: saveProfile(), age_seconds: 86400 * 2 + 5, stale: true }), "Updated 2 days ago · Update needed", "profile-status is-stale"],
    [snapshot(), "Read a game save to view your profile.", "profile-status"],
  ];
  for (const [snap, text, cls] of cases) {
    p.window.__snap = snap;
    p.eval("gameProfileSnapshot = window.__snap; renderGameProfileSnapshot()");
    assert.equal(p.text("profile-status"), text, JSON.stringify(snap).slice(0, 120));
    assert.equal(p.$("#profile-status").className, cls, text);
  }
  // Refreshing disables the button and says so.
  p.eval("gameProfileSnapshot = Object.assign({}, gameProfileSnapshot, { refreshing: true }); renderGameProfileSnapshot()");
  assert.deepEqual([p.$("#refresh-game-profile-btn").disabled, p.$("#refresh-game-profile-btn").textContent], [true, "Refreshing…"]);
  p.close();
});

test("banners and the basic view's account card follow the snapshot", async () => {
  const p = await openProfile();
  await p.show(snapshot({ needs_tool_export: true }));
  assert.equal(p.$("#profile-account h2").textContent, "Turn on the game’s tool export");
  assert.match(p.$("#profile-account").textContent, /^Turn on.*SIM0001 is connected, but the game hasn’t written an export yet\. This game version/s);
  assert.ok(p.$("#profile-account").textContent.includes("Mavrikon never shows your Player ID."));
  assert.equal(p.$("#profile-sections").hidden, true);
  assert.deepEqual(p.bannerLeads(), []);

  const cases = [
    [snapshot({ generation: 2, profile: saveProfile() }), ["Turn on the game’s tool export for the full profile."]],
    [snapshot({ generation: 3, profile: saveProfile(), error: "adb: device offline" }), ["Couldn’t refresh your save.", "Turn on the game’s tool export for the full profile."]],
    [snapshot({ generation: 4, profile: saveProfile(), needs_tool_export: true, error: "encrypted" }), ["This profile can’t update until the game writes its tool export."]],
    // A readable save whose game already writes the export is not asked to turn it on; a failed
    // read of that export says so with its reason.
    [snapshot({ generation: 5, profile: saveProfile({ tool_export: { sha256: "ab".repeat(32), acquired_at: "2026-03-14T11:59:30Z" }, tool_export_error: null }) }), []],
    [snapshot({ generation: 6, profile: saveProfile({ tool_export: null, tool_export_error: "The tool export is not UTF-8 text" }) }), ["Couldn’t read the game’s tool export."]],
  ];
  for (const [snap, leads] of cases) {
    await p.poll(snap);
    assert.deepEqual(p.bannerLeads(), leads, JSON.stringify(snap.error));
  }
  assert.ok(p.$("#gp-banners").textContent.includes("The tool export is not UTF-8 text"));
  // A save profile: the account card, counts, no tabs, no share or hide controls.
  assert.equal(p.$("#profile-account h2").textContent, "Tower Player");
  assert.ok(p.$("#profile-account").textContent.includes("2 cards owned · 1 active labs"));
  assert.equal(p.$("#gp-tabbar"), null);
  assert.equal(p.$("#gp-share-btn"), null);
  assert.equal(p.$("#profile-identity-toggle"), null);
  assert.equal(p.$("#profile-sections").hidden, false);
  p.close();
});

test("a save the core read: the basic view names cards, research and upgrades as the game data does", async () => {
  const data = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, "../src/game_profile/catalog.json"), "utf8"));
  const p = await openProfile();
  await p.show(loadRecord("game_profile.save_only"));
  assert.deepEqual(p.bannerLeads(), ["Turn on the game’s tool export for the full profile."]);
  const column = (i) => p.$$("#profile-table tbody tr").map((r) => r.cells[i].textContent);
  const choose = (section, filter) => {
    p.$(`[data-profile-section="${section}"]`).dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    if (!filter) return;
    p.$("#profile-filter").value = filter;
    p.$("#profile-filter").dispatchEvent(new p.window.Event("change", { bubbles: true }));
  };
  const cards = loadRecord("game_profile.save_only").profile.cards;
  choose("cards", "all");
  assert.deepEqual(column(0), cards.map((c) => (data.cards[c.id] && data.cards[c.id].name) || `Unknown card #${c.id}`));
  assert.ok(column(0).includes("Unknown card #40"), "a card beyond the catalogue shows by its id");
  choose("research", "all");
  const research = loadRecord("game_profile.save_only").profile.research;
  assert.ok(research.length > 0);
  assert.deepEqual(column(0), research.map((r) => data.research[r.id].name));
  assert.deepEqual(column(2), research.map((r) => String(data.research[r.id].max_level)));
  for (const category of ["attack", "defense", "utility"]) {
    choose("workshop", category);
    assert.deepEqual(column(0), data.workshop[category].map((r) => r.name), category);
  }
  // The same save with the game's tool export on is not asked to turn it on.
  await p.poll(loadRecord("game_profile.save_with_export"));
  assert.deepEqual(p.bannerLeads().filter((b) => b.startsWith("Turn on")), []);
  p.close();
});

test("basic view sections: filters, search, paging and the values shown", async () => {
  const p = await openProfile();
  const many = Array.from({ length: 230 }, (_, i) => ({ id: i, name: `Card ${i}`, unlocked: true, level: 1, copies: 0, mastery: false }));
  await p.show(snapshot({ profile: saveProfile({ cards: many }) }));
  const rows = () => p.$$("#profile-table tbody tr").map((r) => Array.from(r.cells).map((c) => c.textContent));
  assert.equal(rows().length, 100);
  assert.equal(p.$("#profile-table .gp-pager span").textContent, "1–100 of 230");
  const click = (sel) => p.$(sel).dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  click('[data-action="page-game-profile"][data-delta="1"]');
  click('[data-action="page-game-profile"][data-delta="1"]');
  click('[data-action="page-game-profile"][data-delta="1"]');
  assert.equal(p.$("#profile-table .gp-pager span").textContent, "201–230 of 230", "clamped to the last page");
  const search = p.$("#profile-search");
  search.value = "  CARD 22 ";
  search.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.deepEqual(rows().map((r) => r[0]), ["Card 22", "Card 220", "Card 221", "Card 222", "Card 223", "Card 224", "Card 225", "Card 226", "Card 227", "Card 228", "Card 229"]);
  assert.equal(p.$("#profile-search"), search, "typing keeps the field");
  search.value = "zzz";
  search.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.equal(p.$("#profile-table").textContent, "5 card slots unlockedNo matches. Try another name or clear your search.");

  await p.poll(snapshot({ generation: 2, profile: saveProfile() }));
  click('[data-profile-section="research"]');
  assert.equal(p.$("#profile-search").value, "", "a section change clears the search");
  assert.deepEqual(rows(), [["1", "Damage", "3", "Researching", "2× · 1 h 2 min left"], ["2", "—", "Unknown", "Idle", "None"]]);
  const filter = (v) => {
    p.$("#profile-filter").value = v;
    p.$("#profile-filter").dispatchEvent(new p.window.Event("change", { bubbles: true }));
  };
  filter("cap");
  assert.deepEqual(rows(), [["Health", "100", "100", "Maxed", "—"]]);
  filter("all");
  assert.deepEqual(rows()[0], ["Damage", "3", "100", "Lab 1", "25.0%"]);
  click('[data-profile-section="workshop"]');
  assert.deepEqual(rows(), [["Damage", "10", "30", "6,000"]], "unnamed upgrades are not listed");
  assert.ok(p.$("#profile-table details").textContent.includes("Group 0 · UnlockedGroup 1 · LockedGroup 2 · Unknown"));
  click('[data-profile-section="progression"]');
  const text = p.$("#profile-table").textContent;
  for (const want of ["Coins1,234,568", "Gems50", "StonesUnknown", "Cash100", "Completed this week4", "Tier 1500", "Tier 320"]) assert.ok(text.includes(want), want);
  p.close();
});

test("every text from the profile, the export and errors is escaped", async () => {
  const p = await openProfile();
  const hostile = (id) => `<img src=x id="${id}">`;
  await p.show(
    snapshot({
      error: hostile("e1"),
      profile: saveProfile({ identity: { display_name: hostile("e2") }, source_device: hostile("e3"), warnings: [hostile("e4")], cards: [{ id: 0, name: hostile("e5"), unlocked: true }] }),
    }),
  );
  p.$("#profile-save-info").open = true;
  for (const id of ["e1", "e2", "e3", "e4", "e5"]) assert.equal(p.$(`#${id}`), null, id);
  assert.equal(p.$("#profile-account h2").textContent, hostile("e2"));
  assert.ok(p.$("#gp-banners").textContent.includes(hostile("e1")));
  assert.ok(p.$("#profile-save-info").textContent.includes(hostile("e4")));
  assert.ok(p.$("#gp-source").textContent.includes(hostile("e3")));
  p.close();
});

test("answers of superseded fetches are dropped; a fetch in flight drops a second one", async () => {
  const p = await openProfile();
  assert.equal(p.transport.waiting("GET", "/api/game/profile").length, 1);
  p.$("#refresh-game-profile-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(p.transport.waiting("POST", "/api/game/profile/refresh").length, 0, "a refresh during a poll is dropped");
  p.eval("invalidateGameProfile()");
  await p.show(snapshot({ profile: saveProfile() }));
  assert.equal(p.eval("gameProfileSnapshot"), null);
  p.eval("fetchGameProfile(true)");
  p.transport.answer("POST", "/api/game/profile/refresh", snapshot({ refreshing: true, profile: saveProfile() }));
  await settle();
  assert.equal(p.text("profile-status"), "Refreshing saved game…");
  // A failed poll keeps the profile, marked with the error.
  p.clock.advance(3000);
  p.transport.fail("GET", "/api/game/profile", new Error("Background task failed"));
  await settle();
  assert.deepEqual(p.json("[gameProfileSnapshot.status, gameProfileSnapshot.error, gameProfileSnapshot.refreshing, !!gameProfileSnapshot.profile]"), ["error", "Background task failed", false, true]);
  assert.equal(p.bannerLeads()[0], "Couldn’t refresh your save.");
  // With nothing held, a failure leaves only the three fields.
  p.eval("invalidateGameProfile(); fetchGameProfile()");
  p.transport.fail("GET", "/api/game/profile", "boom", 0);
  await settle();
  assert.deepEqual(p.json("gameProfileSnapshot"), { status: "error", refreshing: false, error: "boom" });
  p.close();
});

test("a poll that brings nothing new redraws nothing below the header", async () => {
  const p = await openProfile();
  await p.show(snapshot({ profile: saveProfile(), age_seconds: 10 }));
  const table = p.$("#profile-table");
  table.setAttribute("data-marker", "kept");
  const banners = p.$("#gp-banners").firstElementChild;
  await p.poll(snapshot({ profile: saveProfile(), age_seconds: 200 }));
  assert.equal(p.text("profile-status"), "Updated 3 min ago", "the header still follows");
  assert.equal(p.$("#profile-table").getAttribute("data-marker"), "kept");
  assert.equal(p.$("#gp-banners").firstElementChild, banners);
  await p.poll(snapshot({ generation: 2, profile: saveProfile() }));
  assert.notEqual(p.$("#gp-banners").firstElementChild, banners, "a new generation redraws");
  p.close();
});

test("full view: the model is built from the export and every tab renders", async () => {
  // The share script stays away here: jsdom cannot paint, the real web view covers it.
  const p = await openProfile({ missing: ["/profile-share.js"] });
  const text = JSON.stringify(makeExport({ runs: 40, exportedAt: "2026-03-14T11:30:00Z" }));
  await p.show(snapshot({ profile: exportProfile() }));
  assert.ok(p.$("#gp-main .gp-loading"), "the loading state while the model builds");
  assert.ok(p.$("#gp-main").textContent.includes("Read the export from SIM0001"));
  p.transport.answer("GET", "/api/game/tool-export", exportAnswer(text));
  await scriptsSettle(p);
  assert.equal(p.eval("gpModelError"), "");
  assert.equal(p.eval("gameProfileMode()"), "view");
  assert.deepEqual(p.$$("#gp-tabbar [role=tab]").map((t) => t.textContent), ["Overview", "Battle", "Collections", "Builds", "Year in Review", "Lifetime stats"]);
  assert.ok(p.$("#gp-share-btn"));
  assert.equal(p.$("#gp-toggle-hidden"), null, "no Hide identity without debug mode");
  assert.deepEqual(p.bannerLeads(), ["Your game is newer than Mavrikon’s reference data."]);

  const click = (el) => el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  const set = (k, v) => click(p.$$('#gp-main [data-action="gp-set"]').find((b) => b.getAttribute("data-k") === k && b.getAttribute("data-v") === String(v)));
  const views = [["battle", "battleView", ["runs", "current", "tiers", "tournaments"]], ["collections", "collView", ["cards", "modules", "uws", "relics"]], ["builds", "buildView", ["workshop", "labs", "guardian", "bots", "perks", "milestones", "presets"]], ["year"], ["lifetime"], ["overview"]];
  for (const [tab, key, subs] of views) {
    set("tab", tab);
    assert.equal(p.$("#gp-body .gp-body").getAttribute("data-tab"), tab);
    for (const sub of subs || []) {
      set(key, sub);
      assert.equal(p.$("#gp-body .gp-missing"), null, `${tab}/${sub} drew a missing panel`);
    }
  }
  assert.deepEqual(p.errors, []);
  assert.equal(p.window.sessionStorage.getItem("mavrikon.profile.tab"), "overview");

  // State values that look like integers arrive as numbers; the focus follows the control.
  set("tab", "battle");
  set("battleView", "runs");
  set("run", 3);
  assert.equal(p.eval("gpState.run"), 3);
  assert.equal(p.document.activeElement.getAttribute("data-v"), "3");
  assert.ok(p.$("#gp-body").textContent.includes("Run 3 · Wave"));
  // A search key ending in Q restarts its list's pages and keeps the field focused.
  p.eval("gpState.tab = 'lifetime'; gpState.lifePage = 4; renderGameProfileBody()");
  const field = p.$("#gp-search-lifeQ");
  field.value = "coins";
  field.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.deepEqual(p.json("[gpState.lifeQ, gpState.lifePage]"), ["coins", 0]);
  assert.equal(p.document.activeElement.id, "gp-search-lifeQ");

  // A poll with the same facts leaves the open tab's markup alone.
  const body = p.$("#gp-body .gp-body");
  await p.poll(snapshot({ profile: exportProfile(), age_seconds: 90 }));
  assert.equal(p.$("#gp-body .gp-body"), body);
  assert.equal(p.transport.waiting("GET", "/api/game/tool-export").length, 0);

  // Without its script the image export says so in its note.
  click(p.$("#gp-share-btn"));
  await scriptsSettle(p);
  assert.equal(p.$(".gp-share-note").textContent, "Couldn’t export images: The image export did not load.");
  assert.equal(p.$("#gp-share-btn").disabled, false);
  p.close();
});

test("a failed model build falls back to the basic view and is not retried for the same export", async () => {
  const cases = [
    [{}, "not json", /JSON|Unexpected/],
    [{}, "", /^The game export is no longer available\. Choose Refresh save\.$/],
    [{ missing: ["/profile-view.js"] }, "{}", /^Couldn’t load \/profile-view\.js$/],
  ];
  for (const [options, text, error] of cases) {
    const p = await openProfile(options);
    p.window.console.error = () => {};
    await p.show(snapshot({ profile: exportProfile() }));
    p.transport.answer("GET", "/api/game/tool-export", exportAnswer(text));
    await scriptsSettle(p);
    assert.equal(p.eval("gameProfileMode()"), "legacy");
    assert.match(p.eval("gpModelError"), error);
    assert.ok(p.bannerLeads().includes("Couldn’t build the full profile from the game export."));
    assert.ok(p.$("#profile-account"), "the basic view");
    const exportCalls = () => p.transport.calls.filter((c) => c.path === "/api/game/tool-export").length;
    await p.poll(snapshot({ profile: exportProfile(), age_seconds: 99 }));
    assert.equal(exportCalls(), 1, "the same export is not rebuilt");
    await p.poll(snapshot({ generation: 2, profile: exportProfile("b".repeat(64)) }));
    assert.equal(exportCalls(), 2, "a new export is");
    p.close();
  }
});

test("hide identity exists only with debug mode and hides names, devices and error details", async () => {
  const off = await openProfile({ session: { "mavrikon.profile.hideIdentity": "true" } });
  await off.show(snapshot({ profile: saveProfile() }));
  assert.equal(off.$("#profile-account h2").textContent, "Tower Player", "the stored flag has no effect");
  assert.equal(off.$("#profile-identity-toggle"), null);
  off.close();

  const p = await openProfile();
  await p.show(snapshot({ debug_mode: true, error: "device SIM0001 is offline", profile: saveProfile({ warnings: ["slot 3 of Player-42"] }) }));
  const toggle = p.$("#profile-identity-toggle");
  assert.equal(toggle.getAttribute("aria-label"), "Hide account name");
  toggle.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(p.$("#profile-account h2").textContent, "Hidden account");
  assert.equal(p.window.sessionStorage.getItem("mavrikon.profile.hideIdentity"), "true");
  assert.equal(p.document.activeElement.id, "profile-identity-toggle");
  p.$("#profile-save-info").open = true;
  const shown = p.$("#gp-main").textContent + p.$("#gp-banners").textContent + p.$("#gp-source").textContent;
  for (const secret of ["SIM0001", "Player-42", "offline"]) assert.equal(shown.includes(secret), false, secret);
  assert.ok(shown.includes("Error details hidden for demo."));
  assert.ok(shown.includes("Device hidden"));
  p.close();
});

test("invalidation forgets the account but keeps the open tab", async () => {
  const p = await openProfile({ session: { "mavrikon.profile.tab": "builds" } });
  assert.equal(p.eval("gpState.tab"), "builds");
  p.eval("gpState.run = 5; gpState.modSel = 'Om Chip'; gpModel = {}; gpModelKey = 'x|y'; invalidateGameProfile()");
  assert.deepEqual(p.json("[gpState, gpModel, gpModelKey, gameProfileSnapshot, gameProfileSignature]"), [{ tab: "builds" }, null, "", null, ""]);
  p.close();
});
