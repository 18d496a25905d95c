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

// The core's profile answers (build/frontend-records); a case changes only what it needs.
const answer = (state, extra) => Object.assign(loadRecord(`game_profile.${state}`), extra);
// The answer read from the simulated phone's save, with the fields the case sets.
const snapshot = (extra) => answer("save_only", extra);
// No profile, nothing under way and nothing wrong: before any read.
const empty = (extra) => answer("refreshing", Object.assign({ refreshing: false, status: "idle" }, extra));
const saveProfile = (extra) => Object.assign(loadRecord("game_profile.save_only").profile, extra);
// The profile read from the game's tool export; `sha` names another export.
function exportProfile(sha) {
  const profile = loadRecord("game_profile.tool_export").profile;
  if (sha) profile.tool_export.sha256 = sha;
  return profile;
}
const exportAnswer = (text) => Object.assign(loadRecord("tool_export.present"), { export: text });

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
  await p.show(empty());
  const cases = [
    [answer("encrypted_save"), "Waiting for the game’s tool export.", "profile-status"],
    [answer("error_without_profile"), "Couldn’t refresh your save. Check your connection and try again. Details are below.", "profile-status is-error"],
    [answer("error_no_save"), "Couldn’t refresh your save. There’s no game save on this phone yet. Details are below.", "profile-status is-error"],
    [answer("error_with_profile"), "Couldn’t refresh your save. Showing the last valid snapshot.", "profile-status is-error"],
    [answer("refreshing"), "Refreshing saved game…", "profile-status"],
    [answer("refreshing_with_profile"), "Refreshing saved game…", "profile-status"],
    [snapshot({ age_seconds: null }), "Saved snapshot", "profile-status is-fresh"],
    [snapshot({ age_seconds: -5 }), "Updated just now", "profile-status is-fresh"],
    [snapshot({ age_seconds: 59 }), "Updated just now", "profile-status is-fresh"],
    [snapshot({ age_seconds: 3599 }), "Updated 59 min ago", "profile-status is-fresh"],
    [snapshot({ age_seconds: 3600 }), "Updated 1 hour ago", "profile-status is-fresh"],
    [snapshot({ age_seconds: 86399 }), "Updated 23 hours ago", "profile-status is-fresh"],
    [snapshot({ age_seconds: 86400 * 2 + 5, stale: true }), "Updated 2 days ago · Update needed", "profile-status is-stale"],
    [empty(), "Read a game save to view your profile.", "profile-status"],
  ];
  for (const [snap, text, cls] of cases) {
    p.window.__snap = snap;
    p.eval("profileState.snapshot = window.__snap; renderGameProfileSnapshot()");
    assert.equal(p.text("profile-status"), text, JSON.stringify(snap).slice(0, 120));
    assert.equal(p.$("#profile-status").className, cls, text);
  }
  // Refreshing disables the button and says so.
  p.eval("profileState.snapshot = Object.assign({}, profileState.snapshot, { refreshing: true }); renderGameProfileSnapshot()");
  assert.deepEqual([p.$("#refresh-game-profile-btn").disabled, p.$("#refresh-game-profile-btn").textContent], [true, "Refreshing…"]);
  p.close();
});

test("banners and the basic view's account card follow the snapshot", async () => {
  const p = await openProfile();
  await p.show(answer("encrypted_save"));
  assert.equal(p.$("#profile-account h2").textContent, "Turn on the game’s tool export");
  assert.match(p.$("#profile-account").textContent, /^Turn on.*SIM0001 is connected, but the game hasn’t written an export yet\. This game version/s);
  assert.ok(p.$("#profile-account").textContent.includes("Mavrikon never shows your Player ID."));
  assert.equal(p.$("#profile-sections").hidden, true);
  assert.deepEqual(p.bannerLeads(), []);

  const cases = [
    [snapshot({ generation: 2 }), ["Turn on the game’s tool export for the full profile."]],
    [answer("error_with_profile", { generation: 3 }), ["Couldn’t refresh your save.", "Turn on the game’s tool export for the full profile."]],
    [answer("encrypted_with_profile", { generation: 4 }), ["This profile can’t update until the game writes its tool export."]],
    // A readable save whose game already writes the export is not asked to turn it on; a failed
    // read of that export says so with its reason.
    [answer("save_with_export", { generation: 5 }), []],
    [snapshot({ generation: 6, profile: saveProfile({ tool_export: null, tool_export_error: "The tool export is not UTF-8 text" }) }), ["Couldn’t read the game’s tool export."]],
  ];
  for (const [snap, leads] of cases) {
    await p.poll(snap);
    assert.deepEqual(p.bannerLeads(), leads, JSON.stringify(snap.error));
  }
  assert.ok(p.$("#gp-banners").textContent.includes("The tool export is not UTF-8 text"));
  // A save profile: the account card, counts, no tabs, no share or hide controls.
  assert.equal(p.$("#profile-account h2").textContent, "Tower Player");
  assert.ok(p.$("#profile-account").textContent.includes("2 cards owned · 3 active labs"));
  assert.equal(p.$("#gp-tabbar"), null);
  assert.equal(p.$("#gp-share-btn"), null);
  assert.equal(p.$("#profile-identity-toggle"), null);
  assert.equal(p.$("#profile-sections").hidden, false);
  p.close();
});

test("a save the core read: the basic view names cards, research and upgrades as the game data does", async () => {
  const data = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, "../src/game_profile/catalog.json"), "utf8"));
  const p = await openProfile();
  const read = answer("save_only");
  await p.show(read);
  const column = (i) => p.$$("#profile-table tbody tr").map((r) => r.cells[i].textContent);
  const choose = (section, filter) => {
    p.$(`[data-profile-section="${section}"]`).dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    if (!filter) return;
    p.$("#profile-filter").value = filter;
    p.$("#profile-filter").dispatchEvent(new p.window.Event("change", { bubbles: true }));
  };
  choose("cards", "all");
  assert.deepEqual(column(0), read.profile.cards.map((c) => (data.cards[c.id] && data.cards[c.id].name) || `Unknown card #${c.id}`));
  assert.ok(column(0).includes("Unknown card #40"), "a card beyond the catalogue shows by its id");
  choose("research", "all");
  assert.ok(read.profile.research.length > 0);
  assert.deepEqual(column(0), read.profile.research.map((r) => data.research[r.id].name));
  assert.deepEqual(column(2), read.profile.research.map((r) => String(data.research[r.id].max_level)));
  for (const category of ["attack", "defense", "utility"]) {
    choose("workshop", category);
    assert.deepEqual(column(0), data.workshop[category].map((r) => r.name), category);
    assert.deepEqual(column(3), data.workshop[category].map((r) => r.max_level.toLocaleString("en-US")), category);
  }
  p.close();
});

test("without a profile the save details say why the save could not be read", async () => {
  const p = await openProfile();
  const details = () => [p.$("#profile-save-info").open, p.$$("#profile-save-info h3").map((h) => h.textContent), p.$("#profile-save-info").textContent];
  // The account card: a phone without a save is told from one whose link failed.
  const account = {
    error_without_profile: ["Your save is unavailable", "Connect your device in Settings, open the game, then choose Refresh save."],
    error_no_save: ["No game save on this phone yet",
      "SIM0001 is connected, but the game hasn’t saved on it yet. Open the game on the phone and play for a moment, then choose Refresh save."],
  };
  for (const state of ["error_without_profile", "error_no_save"]) {
    const snap = answer(state);
    await p.show(snap);
    const [open, headings, text] = details();
    assert.equal(open, true, state);
    assert.deepEqual(headings, ["Refresh details"], state);
    assert.ok(text.includes(snap.error), state);
    assert.deepEqual([p.$("#profile-account h2").textContent, p.$("#profile-account p").textContent], account[state], state);
    assert.equal(p.text("profile-account").includes("Connect your device") && state === "error_no_save", false, state);
    p.eval("invalidateGameProfile(); fetchGameProfile()");
  }
  // Waiting for the tool export: the account card explains, and no error text is repeated.
  p.$("#profile-save-info").open = false;
  await p.show(answer("encrypted_save"));
  assert.deepEqual(details().slice(0, 2), [false, []]);
  p.close();

  const hidden = await openProfile({ session: { "mavrikon.profile.hideIdentity": "true" } });
  await hidden.show(answer("error_without_profile", { debug_mode: true }));
  const text = hidden.$("#profile-save-info").textContent;
  assert.ok(text.includes("Error details hidden for demo."));
  assert.equal(text.includes("playerInfo.dat"), false);
  hidden.close();
});

test("basic view sections: filters, search, paging and the values shown", async () => {
  const p = await openProfile();
  const card = saveProfile().cards[0];
  const many = Array.from({ length: 230 }, (_, i) => Object.assign({}, card, { id: i, name: `Card ${i}`, unlocked: true }));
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

  // The save's labs, with one boost that runs over an hour, and a saved cash with a fraction.
  const base = saveProfile();
  base.labs[0].boost_remaining_seconds = 3661;
  base.saved_run.cash = 99.5;
  base.workshop.attack.upgrades.push(Object.assign({}, base.workshop.attack.upgrades[0], { id: 99, name: null }));
  await p.poll(snapshot({ generation: 2, profile: base }));
  click('[data-profile-section="research"]');
  assert.equal(p.$("#profile-search").value, "", "a section change clears the search");
  assert.deepEqual(rows(), [
    ["1", "Workshop Attack Discount", "12", "Researching", "2× · 1 h 2 min left"],
    ["2", "—", "Unknown", "Idle", "None"],
    ["3", "Labs Speed", "6", "Researching", "1.5× · 1 min left"],
    ["4", "Labs Speed", "6", "Researching", "None"],
  ]);
  const filter = (v) => {
    p.$("#profile-filter").value = v;
    p.$("#profile-filter").dispatchEvent(new p.window.Event("change", { bubbles: true }));
  };
  filter("cap");
  assert.deepEqual(rows(), [["Damage", "100", "100", "Maxed", "—"], ["Attack Speed", "99", "99", "Maxed", "—"]]);
  filter("all");
  assert.deepEqual(rows().find((r) => r[0] === "Labs Speed"), ["Labs Speed", "6", "99", "Lab 3, 4", "25.0%"]);
  // Completion dates, newest first: a date without its time, and an unknown research.
  filter("history");
  assert.deepEqual(rows(), [["Research #999", "1", "Time unavailable"], ["Damage", "3", "Time unavailable"], ["Attack Speed", "10", "3/1/2024, 8:00:00 AM"]]);
  // Workshop and saved-run levels with the catalog's maximum; unnamed upgrades are not listed.
  click('[data-profile-section="workshop"]');
  assert.deepEqual(rows()[0], ["Damage", "6,000", "120", "6,000"]);
  assert.deepEqual(rows().map((r) => r[0]), base.workshop.attack.upgrades.filter((u) => u.name).map((u) => u.name));
  assert.ok(p.$("#profile-table details").textContent.includes("Group 0 · UnlockedGroup 1 · Locked"));
  filter("utility");
  assert.deepEqual(rows().find((r) => r[0] === "Enemy Health Level Skip"), ["Enemy Health Level Skip", "Unknown", "Unknown", "699"]);
  click('[data-profile-section="progression"]');
  const text = p.$("#profile-table").textContent;
  for (const want of ["Coins1,500,000,000,000,000", "Gems1,200", "Stones77", "Tier14", "WaveUnknown", "Cash100", "Completed this weekUnknown", "Tier 01", "Tier 56"]) assert.ok(text.includes(want), want);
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
  await p.show(snapshot());
  assert.equal(p.eval("profileState.snapshot"), null);
  p.eval("fetchGameProfile(true)");
  p.transport.answer("POST", "/api/game/profile/refresh", answer("refreshing_with_profile"));
  await settle();
  assert.equal(p.text("profile-status"), "Refreshing saved game…");
  // A failed poll keeps the profile, marked with the error.
  p.clock.advance(3000);
  p.transport.fail("GET", "/api/game/profile", new Error("Background task failed"));
  await settle();
  assert.deepEqual(p.json("[profileState.snapshot.status, profileState.snapshot.error, profileState.snapshot.refreshing, !!profileState.snapshot.profile]"), ["error", "Background task failed", false, true]);
  assert.equal(p.bannerLeads()[0], "Couldn’t refresh your save.");
  // With nothing held, a failure leaves only the three fields.
  p.eval("invalidateGameProfile(); fetchGameProfile()");
  p.transport.fail("GET", "/api/game/profile", "boom", 0);
  await settle();
  assert.deepEqual(p.json("profileState.snapshot"), { status: "error", refreshing: false, error: "boom" });
  p.close();
});

test("a poll that brings nothing new redraws nothing below the header", async () => {
  const p = await openProfile();
  await p.show(snapshot({ age_seconds: 10 }));
  const table = p.$("#profile-table");
  table.setAttribute("data-marker", "kept");
  const banners = p.$("#gp-banners").firstElementChild;
  await p.poll(snapshot({ age_seconds: 200 }));
  assert.equal(p.text("profile-status"), "Updated 3 min ago", "the header still follows");
  assert.equal(p.$("#profile-table").getAttribute("data-marker"), "kept");
  assert.equal(p.$("#gp-banners").firstElementChild, banners);
  await p.poll(snapshot({ generation: 2 }));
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
  assert.equal(p.eval("profileState.modelError"), "");
  assert.equal(p.eval("gameProfileMode()"), "view");
  assert.deepEqual(p.$$("#gp-tabbar [role=tab]").map((t) => t.textContent), ["Overview", "Battle", "Collections", "Builds", "Year in Review", "Lifetime stats"]);
  assert.ok(p.$("#gp-share-btn"));
  assert.equal(p.$("#gp-toggle-hidden"), null, "no Hide identity without debug mode");
  // The export's data version differs from the mapping's: a save note.
  assert.deepEqual(p.bannerLeads(), ["Your game is newer than Mavrikon’s reference data.", "Save notes"]);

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
  assert.equal(p.eval("profileState.view.run"), 3);
  assert.equal(p.document.activeElement.getAttribute("data-v"), "3");
  assert.ok(p.$("#gp-body").textContent.includes("Run 3 · Wave"));
  // A search key ending in Q restarts its list's pages and keeps the field focused.
  p.eval("profileState.view.tab = 'lifetime'; profileState.view.lifePage = 4; renderGameProfileBody()");
  const field = p.$("#gp-search-lifeQ");
  field.value = "coins";
  field.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.deepEqual(p.json("[profileState.view.lifeQ, profileState.view.lifePage]"), ["coins", 0]);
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
    assert.match(p.eval("profileState.modelError"), error);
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
  await off.show(snapshot());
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
  assert.equal(p.eval("profileState.view.tab"), "builds");
  p.eval("profileState.view.run = 5; profileState.view.modSel = 'Om Chip'; profileState.model = {}; profileState.modelKey = 'x|y'; invalidateGameProfile()");
  assert.deepEqual(p.json("[profileState.view, profileState.model, profileState.modelKey, profileState.snapshot, profileState.signature]"), [{ tab: "builds" }, null, "", null, ""]);
  p.close();
});
