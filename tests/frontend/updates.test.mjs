// Update notices: the page's copy of the update status, the silent and the user's checks,
// the header button, the dashboard notice and the Support view's updates card.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventVariant } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

// A newer release, as the core answers a check against the maker's manifest, checked at a
// known time.
const AVAILABLE = Object.assign(loadRecord("updates.check.available"), { checked_at: "2026-03-14T11:00:00Z" });

const apply = (p, status, options) => p.eval(`applyUpdateStatus(${JSON.stringify(status)}, ${JSON.stringify(options || {})})`);
const logMessages = (p) => p.json("logState.entries.map((e) => e.message)");
const cardButtons = (p) => p.$$("#updates-card .support-actions button").map((b) => b.textContent.trim());

// The dashboard slot comes with the dashboard view; the notice only needs the element.
// The dashboard's own notice slot when the page shows it, else one made for the test.
function addDashboardSlot(p) {
  const own = p.document.getElementById("dashboard-update-notice");
  if (own) return own;
  const slot = p.document.createElement("div");
  slot.id = "dashboard-update-notice";
  p.document.getElementById("view-root").prepend(slot);
  return slot;
}

test("states, labels, pills and detail lines", async () => {
  const p = await openPage();
  const rows = [
    ["unknown", "Unknown", "pill-muted"],
    ["checking", "Checking", "pill-muted"],
    ["up_to_date", "Up to date", "pill-ok"],
    ["available", "Available", "pill-warn"],
    ["unavailable", "Unavailable", "pill-muted"],
    ["error", "Error", "pill-danger"],
    ["sideways", "Unknown", "pill-muted"],
    ["constructor", "Unknown", "pill-muted"],
  ];
  for (const [state, label, pill] of rows) {
    assert.equal(p.eval(`updateStateLabel(${JSON.stringify(state)})`), label, state);
    assert.equal(p.eval(`updatePillClass(${JSON.stringify(state)})`), pill, state);
  }
  const details = [
    [{ state: "checking" }, "Looking for the latest release\u2026"],
    [{ state: "available", latest_version: "1.32.0", dismissed_version: "1.32.0" }, "Mavrikon 1.32.0 is available. The update reminder is hidden for now."],
    [{ state: "available", latest_version: "1.32.0", platform: "linux" }, "Mavrikon 1.32.0 is available. Download the Linux AppImage when you\u2019re ready."],
    [{ state: "available", latest_version: "1.32.0" }, "Mavrikon 1.32.0 is available. Download the Windows installer when you\u2019re ready."],
    [{ state: "up_to_date", platform: "linux" }, "This build is up to date with the latest Linux release."],
    [{ state: "up_to_date" }, "This build is up to date with the latest Windows release."],
    [{ state: "unavailable", platform: "linux" }, "The latest Linux AppImage is not published yet."],
    [{ state: "unavailable", error: { message: "The latest linux release is not available yet." } }, "The latest linux release is not available yet."],
    [{ state: "error" }, "Couldn\u2019t check for updates. Try again when you\u2019re online."],
    [{ state: "error", error: { code: "update_http_error", message: "HTTP 500" } }, "HTTP 500"],
    [{ state: "unknown" }, "No update check has run yet."],
  ];
  for (const [status, text] of details) assert.equal(p.eval(`updateStatusDetail(${JSON.stringify(status)})`), text, JSON.stringify(status));
  const logTexts = [
    [{ state: "available", latest_version: "1.32.0" }, "Update available: 1.32.0"],
    [{ state: "up_to_date" }, "Mavrikon is up to date"],
    [{ state: "unavailable" }, "Latest update is not available yet"],
    [{ state: "unavailable", error: { message: "Not yet" } }, "Not yet"],
    [{ state: "error" }, "Update check failed: unknown error"],
    [{ state: "error", error: { message: "offline" } }, "Update check failed: offline"],
    [{ state: "unknown" }, "Update status refreshed"],
  ];
  for (const [status, text] of logTexts) assert.equal(p.eval(`updateStatusLogText(${JSON.stringify(status)})`), text);
  p.close();
});

test("start-up reads the status, then checks silently after 1.2 s and every 6 hours", async () => {
  const p = await openPage();
  assert.equal(p.transport.waiting("GET", "/api/updates/status").length, 1);
  p.transport.answer("GET", "/api/updates/status", { ok: true, state: "up_to_date", current_version: "1.31.0", platform: "linux" });
  await settle();
  assert.equal(p.eval("updatesState.statusSnapshot.state"), "up_to_date");
  const checks = () => p.transport.calls.filter((c) => c.path === "/api/updates/check");
  p.clock.advance(1199);
  assert.equal(checks().length, 0);
  p.clock.advance(1);
  assert.equal(checks().length, 1);
  // Silent: no "checking", no log line, even for a result the user would be told.
  assert.equal(p.eval("updatesState.statusSnapshot.state"), "up_to_date");
  const before = logMessages(p).length;
  p.transport.answer("POST", "/api/updates/check", { ok: true, state: "up_to_date", current_version: "1.31.0" });
  await settle();
  assert.equal(logMessages(p).length, before);
  p.clock.advance(21600000);
  assert.equal(checks().length, 2);
  // A failed silent check still shows the error, without a log line.
  p.transport.fail("POST", "/api/updates/check", new Error("bridge down"));
  await settle();
  assert.deepEqual(p.json("updatesState.statusSnapshot"), { ok: false, state: "error", current_version: "1.31.0", error: { message: "bridge down" } });
  assert.equal(logMessages(p).length, before);
  p.clock.advance(21600000);
  assert.equal(checks().length, 3);
  p.close();

  // A rejected status read.
  const q = await openPage();
  q.transport.answer("GET", "/api/app-info", { version: "1.31.0" });
  await settle();
  q.transport.fail("GET", "/api/updates/status", new Error("gone"));
  await settle();
  assert.deepEqual(q.json("updatesState.statusSnapshot"), { ok: false, state: "error", current_version: "1.31.0", error: { message: "Update status unavailable" } });
  assert.ok(q.warnings.some((w) => w.includes("update status")));
  q.close();
});

test("header button and dashboard notice: shown for an offered version, hidden once dismissed", async () => {
  const p = await openPage();
  const slot = addDashboardSlot(p);
  const header = p.$("#update-header-btn");
  const hiddenHeader = () => {
    assert.equal(header.hidden, true);
    assert.equal(header.style.display, "none");
    assert.equal(header.getAttribute("aria-hidden"), "true");
    assert.equal(header.tabIndex, -1);
    assert.equal(header.innerHTML, "");
  };
  apply(p, { ok: true, state: "unknown" });
  hiddenHeader();

  apply(p, Object.assign({}, AVAILABLE, { latest_version: "1.32.0<b>" }));
  assert.equal(header.hidden, false);
  assert.equal(header.style.display, "");
  assert.equal(header.getAttribute("aria-hidden"), "false");
  assert.equal(header.tabIndex, 0);
  assert.ok(header.querySelector("svg"));
  assert.equal(header.textContent, " Update 1.32.0<b>");
  assert.equal(header.querySelector("b"), null);
  assert.equal(slot.querySelector(".notice.notice-warn.dashboard-update-notice span").textContent, "Mavrikon 1.32.0<b> is available.");
  assert.deepEqual(
    Array.from(slot.querySelectorAll(".notice-actions button")).map((b) => [b.textContent.trim(), b.getAttribute("data-action"), b.className]),
    [["Download", "open-update-download", "btn btn-sm"], ["Dismiss", "dismiss-update", "btn btn-sm btn-subtle"]],
  );

  // Without a latest version, or dismissed: neither shows, but the card still offers the download.
  apply(p, Object.assign({}, AVAILABLE, { latest_version: "" }));
  hiddenHeader();
  assert.equal(slot.innerHTML, "");
  apply(p, Object.assign({}, AVAILABLE, { dismissed_version: "1.32.0" }));
  hiddenHeader();
  assert.equal(slot.innerHTML, "");
  p.eval("setRoute('support')");
  assert.deepEqual(cardButtons(p), ["Download update", "Check for updates"]);
  assert.equal(p.$(".support-update-detail").textContent, "Mavrikon 1.32.0 is available. The update reminder is hidden for now.");
  p.close();
});

test("an event that makes the notice visible logs once; a check's own answer never does", async () => {
  const p = await openPage();
  const count = () => logMessages(p).filter((m) => m === "Update available: 1.32.0").length;
  // The core's status event, carrying the status the case needs.
  const changed = (status) => eventVariant("update_status_changed", { status });
  p.transport.emit(changed({ ...loadRecord("updates.status"), ok: true, state: "up_to_date", current_version: "1.31.0" }));
  assert.equal(count(), 0);
  p.transport.emit(changed(AVAILABLE));
  assert.equal(count(), 1);
  p.transport.emit(changed(AVAILABLE));
  assert.equal(count(), 1);
  // Dismissed, then a newer release: a new notice, logged again.
  p.transport.emit(changed(Object.assign({}, AVAILABLE, { dismissed_version: "1.32.0" })));
  p.transport.emit(changed(Object.assign({}, AVAILABLE, { latest_version: "1.33.0", dismissed_version: "1.32.0" })));
  assert.equal(logMessages(p).filter((m) => m === "Update available: 1.33.0").length, 1);
  assert.equal(count(), 1);
  p.close();

  // A silent check whose answer is "available" applies it without the event's log line.
  const q = await openPage();
  q.clock.advance(1200);
  q.transport.answer("POST", "/api/updates/check", AVAILABLE);
  await settle();
  assert.equal(q.$("#update-header-btn").hidden, false);
  assert.equal(logMessages(q).filter((m) => m.startsWith("Update available")).length, 0);
  q.close();
});

test("a user's check: checking, then the result logged; a rejected check", async () => {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "support" } });
  const slot = addDashboardSlot(p);
  apply(p, AVAILABLE);
  assert.equal(p.$("#update-header-btn").hidden, false);
  p.$("#support-update-check").click();
  assert.equal(p.eval("updatesState.statusSnapshot.state"), "checking");
  assert.equal(p.$("#updates-card .pill").textContent, "Checking");
  assert.equal(p.$("#support-update-check").textContent.trim(), "Checking\u2026");
  assert.equal(p.$("#support-update-check").disabled, true);
  assert.equal(p.$(".support-update-detail").textContent, "Looking for the latest release\u2026");
  assert.equal(p.$("#update-header-btn").hidden, true);
  assert.equal(slot.innerHTML, "");
  // The running check keeps what was known.
  assert.equal(p.$(".support-checksum").textContent, "SHA-256" + "a".repeat(64));
  p.transport.answer("POST", "/api/updates/check", { ok: true, state: "up_to_date", current_version: "1.32.0", platform: "linux" });
  await settle();
  assert.equal(logMessages(p)[0], "Mavrikon is up to date");
  assert.equal(p.$("#updates-card .pill").className, "pill pill-ok");
  assert.equal(p.$("#support-update-check").textContent.trim(), "Check for updates");

  p.$("#support-update-check").click();
  p.transport.fail("POST", "/api/updates/check", new Error("Command check_for_updates failed"));
  await settle();
  assert.equal(logMessages(p)[0], "Update check failed: Command check_for_updates failed");
  assert.equal(p.eval("updatesState.statusSnapshot.state"), "error");
  const detail = p.$(".support-update-detail");
  assert.equal(detail.textContent, "Command check_for_updates failed");
  assert.ok(detail.classList.contains("support-text-error"));
  p.close();
});

test("the updates card names the installed version in the header's form", async () => {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "support" } });
  p.transport.answer("GET", "/api/app-info", { name: "Mavrikon", raw: "1.31.0+0", version: "1.31.0.0", display: "v1.31.0.0" });
  await settle();
  apply(p, { ok: true, state: "up_to_date", current_version: "1.31.0+0", checked_at: "2026-03-14T11:00:00Z" });
  const installed = p.$$("#updates-card .support-version-list > div").find((d) => d.querySelector("dt").textContent === "Installed");
  assert.equal(installed.querySelector("dd").textContent, "1.31.0.0");
  assert.equal(p.text("app-version"), "v1.31.0.0");
  p.close();
});

test("the updates card: versions, release details, and a later status without a digest", async () => {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "support" } });
  p.transport.answer("GET", "/api/app-info", { version: "1.31.0" });
  await settle();
  const defs = () => p.$$("#updates-card .support-version-list > div").map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]);
  assert.deepEqual(defs(), [["Installed", "1.31.0"], ["Last checked", "Not checked yet"]]);
  assert.equal(p.$(".support-release-details"), null);
  assert.deepEqual(cardButtons(p), ["Check for updates"]);

  apply(p, AVAILABLE);
  assert.deepEqual(defs(), [
    ["Installed", "1.31.0"],
    ["Latest release", "1.32.0"],
    ["Last checked", p.eval("formatDateTime('2026-03-14T11:00:00Z')")],
  ]);
  assert.deepEqual(cardButtons(p), ["Download update", "Check for updates", "Hide reminder"]);
  assert.equal(p.$("#support-update-download").className, "btn btn-primary");
  assert.equal(p.$("#support-update-dismiss").className, "btn btn-subtle");
  assert.deepEqual(p.$$(".support-release-details p").map((el) => el.textContent), [
    `Released ${p.eval("formatDateTime('2026-03-10T09:30:00Z')")}`,
    "Download size: 1.5 MB",
    "SHA-256" + "a".repeat(64),
  ]);

  // The same status again: nothing redrawn, the disclosure stays open and the focus stays.
  p.$(".support-release-details").open = true;
  const check = p.$("#support-update-check");
  check.focus();
  apply(p, AVAILABLE);
  assert.equal(p.$("#support-update-check"), check, "not redrawn");
  // A changed status redraws, keeping the disclosure open and the focus by id.
  apply(p, Object.assign({}, AVAILABLE, { checked_at: "2026-03-14T11:30:00Z" }));
  assert.notEqual(p.$("#support-update-check"), check);
  assert.equal(p.$(".support-release-details").open, true);
  assert.equal(p.document.activeElement.id, "support-update-check");

  // A newer release announced without its digest or size: none of the old one's shows.
  apply(p, { ok: true, state: "available", current_version: "1.31.0", platform: "linux", latest_version: "1.33.0", released_at: "2026-04-01T00:00:00Z" });
  assert.equal(p.$(".support-checksum"), null);
  assert.deepEqual(p.$$(".support-release-details p").map((el) => el.textContent), [`Released ${p.eval("formatDateTime('2026-04-01T00:00:00Z')")}`]);
  assert.equal(p.eval("'sha256' in updatesState.statusSnapshot"), false);
  // A status without any current version keeps the one known.
  apply(p, { ok: true, state: "up_to_date" });
  assert.equal(p.eval("updatesState.statusSnapshot.current_version"), "1.31.0");
  assert.equal(p.$(".support-release-details"), null);
  p.eval("applyUpdateStatus(null); applyUpdateStatus('x')");
  assert.equal(p.eval("updatesState.statusSnapshot.state"), "up_to_date");
  p.close();
});

test("dismissing and opening the download page", async () => {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "support" } });
  apply(p, AVAILABLE);
  p.$("#support-update-dismiss").click();
  p.transport.answer("POST", "/api/updates/dismiss", Object.assign({}, AVAILABLE, { dismissed_version: "1.32.0" }));
  await settle();
  assert.equal(logMessages(p)[0], "Update 1.32.0 dismissed");
  assert.equal(p.$("#support-update-dismiss"), null);
  assert.equal(p.$("#update-header-btn").hidden, true);
  p.eval("dismissUpdate()");
  p.transport.fail("POST", "/api/updates/dismiss", new Error("store locked"));
  await settle();
  assert.equal(logMessages(p)[0], "Update dismiss failed: store locked");

  // From the header or the dashboard: a log line for each outcome.
  const outcomes = [
    [{ ok: true, url: "https://downloads.mavrikon.example/x" }, "Opened update download page"],
    [{ ok: false, error: { code: "update_open_failed", message: "Update download link: no browser" } }, "Update download link failed: Update download link: no browser"],
    [{ ok: false }, "Update download link failed: unknown error"],
    [new Error("bridge"), "Update download link failed: bridge"],
  ];
  for (const [answer, text] of outcomes) {
    p.eval("openUpdateDownload()");
    if (answer instanceof Error) p.transport.fail("POST", "/api/updates/open-download", answer);
    else p.transport.answer("POST", "/api/updates/open-download", answer);
    await settle();
    assert.equal(logMessages(p)[0], text);
  }

  // From the Support card: its feedback line, no log line.
  const before = logMessages(p).length;
  const feedback = () => p.$("#support-download-feedback");
  const button = p.$("#support-update-download");
  button.click();
  assert.equal(button.disabled, true);
  assert.equal(feedback().textContent, "Opening download\u2026");
  p.eval("supportOpenUpdateDownload()");
  assert.equal(p.transport.waiting("POST", "/api/updates/open-download").length, 1, "a disabled button does nothing");
  p.transport.answer("POST", "/api/updates/open-download", { ok: false, error: { message: "Update download link: x" } });
  await settle();
  assert.equal(feedback().textContent, "Couldn\u2019t open the download. Try again or contact support.");
  assert.ok(feedback().classList.contains("support-text-error"));
  assert.equal(button.disabled, false);
  button.click();
  assert.equal(feedback().classList.contains("support-text-error"), false);
  p.transport.answer("POST", "/api/updates/open-download", { ok: true, url: "https://downloads.mavrikon.example/x" });
  await settle();
  assert.equal(feedback().textContent, "Download opened in your browser.");
  button.click();
  p.transport.fail("POST", "/api/updates/open-download", new Error("bridge"));
  await settle();
  assert.equal(feedback().textContent, "Couldn\u2019t open the download. Try again or contact support.");
  assert.equal(logMessages(p).length, before);
  p.close();
});
