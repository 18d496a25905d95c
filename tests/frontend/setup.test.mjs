// The Setup checklist: row states from device records, runs that go stale, the viewer proof,
// invalidation, the completion save and the one automatic opening.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

// The stored settings with the device left to automatic choice.
const BASE = Object.assign(loadRecord("settings"), { adb_device: "" });

async function openSetup(settings = BASE, options = {}) {
  const storage = options.route === null ? {} : { "mavrikon.activeRoute": options.route || "onboarding" };
  const p = await openPage({ storage });
  p.transport.open();
  for (const [path, value] of [
    ["/api/app-info", {}],
    ["/api/engine/status", { running: false }],
    ["/api/automations", []],
    ["/api/stats", {}],
    ["/api/stats/claims?limit=10", []],
    ["/api/device-controls", []],
  ]) {
    p.transport.answer("GET", path, value);
  }
  if (settings) p.transport.answer("GET", "/api/settings", structuredClone(settings));
  await settle();
  return p;
}

// The core's device answers: one ready phone chosen automatically, the game found, its screen.
const status = (over) => Object.assign(loadRecord("device_controls.device_status.automatic"), over);
const found = (over) => Object.assign(loadRecord("device_controls.find_package"), over);
const screen = (over) => Object.assign(loadRecord("screen.info"), over);

// Runs the checks, answering each step in turn; a step's answer may be an Error (rejected).
async function runChecks(p, { first, game = found(), screen: shown = screen(), last = first, button = "#setup-run-btn", reconnect }) {
  p.$(button).dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  const reply = async (method, path, value) => {
    if (value instanceof Error) p.transport.fail(method, path, value);
    else p.transport.answer(method, path, value);
    await settle();
  };
  if (reconnect !== undefined) await reply("POST", "/api/device-controls/adb_reconnect", reconnect);
  assert.equal(p.$(".setup-row-checking h2").firstChild.textContent, "Device connection");
  await reply("POST", "/api/device-controls/device_status", first);
  if (!p.transport.waiting("POST", "/api/device-controls/find_package").length) return;
  await reply("POST", "/api/device-controls/find_package", game);
  await reply("GET", "/api/screen/info", shown);
  await reply("POST", "/api/device-controls/device_status", last);
}

const rowStates = (p) => p.$$(".setup-row").map((row) => row.className.replace("setup-row setup-row-", ""));
const rowText = (p, n) => p.$$(".setup-row .row-main > p:first-of-type")[n].textContent;
const rowReason = (p, n) => {
  const line = p.$$(".setup-row")[n].querySelector(".setup-row-reason");
  return line ? line.textContent : null;
};
const logMessages = (p) => p.json("logState.entries.map((e) => e.message)");

test("device records give the rows their states, texts and actions", async () => {
  const two = status({ connected: false, connected_devices: ["SIM0001", "EMU"], selected_device: null, device_state: "missing", message: "Several devices", devices: [{ serial: "SIM0001", state: "device" }, { serial: "EMU", state: "device" }] });
  const cases = [
    ["single device", BASE, { first: status() }, ["done", "done", "done", "current"], "Connected to SIM0001.", "Choose device"],
    ["two ready, none chosen", BASE, { first: two }, ["failed", "todo", "todo", "todo"], "More than one device is connected. Choose the one you want in Settings.", "Choose device"],
    [
      "unauthorized",
      { ...BASE, adb_device: "XYZ" },
      { first: status({ connected: false, configured_device: "XYZ", selected_device: null, device_state: "unauthorized", devices: [{ serial: "XYZ", state: "unauthorized" }] }) },
      ["failed", "todo", "todo", "todo"],
      "Unlock your phone and accept the USB debugging prompt, then run the checks again.",
      "Choose device",
    ],
    [
      "offline",
      { ...BASE, adb_device: "XYZ" },
      { first: status({ connected: false, configured_device: "XYZ", selected_device: null, device_state: "offline" }) },
      ["failed", "todo", "todo", "todo"],
      "The device is offline. Check its cable or network connection, then try again.",
      "Choose device",
    ],
    [
      "network address unreachable",
      { ...BASE, adb_device: "192.168.1.20:5555" },
      { first: status({ connected: false, configured_device: "192.168.1.20:5555", selected_device: null, device_state: "missing", devices: [] }) },
      ["failed", "todo", "todo", "todo"],
      "The network device is unavailable. Check its address and connection, then choose Connect device.",
      "Connect device",
    ],
    [
      "wireless service name unreachable",
      { ...BASE, adb_device: "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp" },
      { first: status({ connected: false, configured_device: "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp", selected_device: null, device_state: "missing", devices: [] }) },
      ["failed", "todo", "todo", "todo"],
      "The network device is unavailable. Check its address and connection, then choose Connect device.",
      "Connect device",
    ],
    ["scan failed", BASE, { first: { ok: false, connected: false, error: "adb missing" } }, ["failed", "todo", "todo", "todo"], "Couldn\u2019t check the device. Review its connection in Settings, then try again.", "Choose device"],
    ["status read rejected", BASE, { first: new Error("bridge down") }, ["failed", "todo", "todo", "todo"], "Couldn\u2019t check the device. Review its connection in Settings, then try again.", "Choose device"],
    ["read for another configuration", BASE, { first: status({ configured_device: "OTHER" }) }, ["failed", "todo", "todo", "todo"], "Couldn\u2019t check the device. Review its connection in Settings, then try again.", "Choose device"],
    ["game missing", BASE, { first: status(), game: found({ matches: [] }) }, ["done", "failed", "done", "current"], "Connected to SIM0001.", "Choose device"],
    ["screen unreadable", BASE, { first: status(), screen: screen({ ok: false, error: "Screen info unavailable" }) }, ["done", "done", "failed", "current"], "Connected to SIM0001.", "Choose device"],
  ];
  for (const [name, settings, run, states, text, action] of cases) {
    const p = await openSetup(settings);
    assert.deepEqual(rowStates(p), ["current", "todo", "todo", "todo"], name);
    assert.equal(p.text("setup-feedback"), "Run the checks to confirm your device and game are ready.");
    await runChecks(p, run);
    assert.deepEqual(rowStates(p), states, name);
    assert.equal(rowText(p, 0), text, name);
    assert.equal(p.$("#setup-step-1-action").textContent, action, name);
    assert.equal(p.$("#setup-step-4-action").disabled, states[0] !== "done", name);
    const done = states.filter((s) => s === "done").length;
    assert.equal(p.$(".page-head .pill").textContent, `${done} of 4 ready`);
    if (name === "game missing") assert.equal(rowText(p, 1), "Couldn\u2019t find the configured game. Install it or review the game package in Settings.");
    if (name === "single device") {
      assert.equal(rowText(p, 2), "360 \u00d7 800 pixels. Screen size is available.");
      assert.equal(p.text("setup-feedback"), "Device checks passed. Finish setup now, or open Controls and start the viewer first.");
      assert.ok(logMessages(p).includes("Setup checks completed"));
      // The viewer is optional: its server file does not come with the program.
      assert.equal(p.$("#setup-finish-btn").disabled, false);
    }
    if (states.includes("failed")) assert.equal(p.text("setup-feedback"), "Review the checks that need attention, then try again.", name);
    if (name === "status read rejected") assert.ok(logMessages(p).includes("Setup device check failed: bridge down"));
    p.close();
  }

  // "Connect device" reconnects first, then checks again.
  const p = await openSetup({ ...BASE, adb_device: "192.168.1.20:5555" });
  const unreachable = status({ connected: false, configured_device: "192.168.1.20:5555", selected_device: null, device_state: "missing", devices: [] });
  await runChecks(p, { first: unreachable });
  const reachable = status({ configured_device: "192.168.1.20:5555", selected_device: "192.168.1.20:5555", connected_devices: ["192.168.1.20:5555"] });
  await runChecks(p, { button: "#setup-step-1-action", reconnect: loadRecord("device_controls.adb_reconnect"), first: reachable });
  assert.deepEqual(rowStates(p), ["done", "done", "done", "current"]);
  p.close();
});

test("with the device chosen automatically, the device row follows the devices that can be used", async () => {
  // The core's answers with no phone, a locked-out phone, a locked-out phone beside an offline
  // emulator, and a ready phone beside a locked-out emulator; none is chosen.
  const unlock = "Unlock your phone and accept the USB debugging prompt, then run the checks again.";
  const cases = [
    ["no_device", "No phone or emulator is connected. Connect a USB phone or select a network device or emulator in Settings.", false],
    ["unauthorized", unlock, false],
    ["none_usable", `None of the connected devices can be used yet. ${unlock}`, false],
    ["ready_and_unauthorized", "Only SIM0001 can be used. Choose it in Settings, then run the checks again.", true],
  ];
  for (const [record, text, withReason] of cases) {
    const answer = loadRecord(`device_controls.device_status.${record}`);
    const p = await openSetup(BASE);
    await runChecks(p, { first: answer });
    assert.deepEqual(rowStates(p), ["failed", "todo", "todo", "todo"], record);
    assert.equal(rowText(p, 0), text, record);
    assert.equal(rowReason(p, 0), withReason ? answer.message : null, record);
    p.close();
  }
});

test("a failed check keeps its fixed text and shows and logs the core's reason below it", async () => {
  // One ready phone and one unauthorized emulator, no device chosen: the device link refuses to
  // guess; the lead names the one that can be used, the core's words come below.
  const mixed = loadRecord("device_controls.device_status.ready_and_unauthorized");
  const several = mixed.message;
  const cases = [
    ["several devices", BASE, { first: mixed }, 0, "Only SIM0001 can be used. Choose it in Settings, then run the checks again.", several, `Setup device check failed: ${several}`],
    ["rejected read", BASE, { first: new Error("bridge down") }, 0, null, "bridge down", "Setup device check failed: bridge down"],
    [
      "network device",
      { ...BASE, adb_device: "10.0.0.5:5555" },
      { first: { ok: false, connected: false, configured_device: "10.0.0.5:5555", error: "Network device 10.0.0.5:5555 is unavailable." } },
      0,
      "The network device is unavailable. Check its address and connection, then choose Connect device.",
      "Network device 10.0.0.5:5555 is unavailable.",
      "Setup device check failed: Network device 10.0.0.5:5555 is unavailable.",
    ],
    ["game lookup failed", BASE, { first: status(), game: { ok: false, error: "pm list packages exited 1" } }, 1, "Couldn\u2019t check the installed game. Review the device connection and try again.", "pm list packages exited 1", "Setup game check failed: pm list packages exited 1"],
    ["screen unreadable", BASE, { first: status(), screen: { ok: false, error: "wm size printed nothing" } }, 2, null, "wm size printed nothing", "Setup screen check failed: wm size printed nothing"],
  ];
  for (const [name, settings, run, row, text, reason, logLine] of cases) {
    const p = await openSetup(settings);
    await runChecks(p, run);
    assert.equal(rowStates(p)[row], "failed", name);
    if (text) assert.equal(rowText(p, row), text, name);
    assert.equal(rowReason(p, row), reason, name);
    assert.ok(logMessages(p).includes(logLine), name);
    p.close();
  }

  // Hints that already name the trouble, and the page's own fallbacks, add no second line.
  for (const first of [
    status({ connected: false, selected_device: null, device_state: "unauthorized", error: "Device R58 is unauthorized." }),
    { ok: false, connected: false },
  ]) {
    const p = await openSetup();
    await runChecks(p, { first });
    assert.equal(rowStates(p)[0], "failed");
    assert.equal(rowReason(p, 0), null);
    p.close();
  }
  const p = await openSetup();
  await runChecks(p, { first: status(), game: { ok: true, matches: [] } });
  assert.equal(rowReason(p, 1), null);
  p.close();
});

test("a run whose last read shows another device leaves no results", async () => {
  const p = await openSetup();
  await runChecks(p, { first: status(), last: status({ selected_device: "EMU", connected_devices: ["EMU"] }) });
  assert.equal(p.text("setup-feedback"), "The device connection changed during the checks. Run them again.");
  assert.equal(p.$(".page-head .pill").textContent, "0 of 4 ready");
  assert.equal(rowStates(p).includes("done"), false);
  assert.equal(p.eval("deviceState.statusSnapshot.selected_device"), "EMU");
  assert.equal(logMessages(p).includes("Setup checks completed"), false);
  p.close();
});

test("a settings change while a run is out makes the run write nothing", async () => {
  const p = await openSetup();
  p.$("#setup-run-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  p.eval("fetchSettings()");
  p.transport.answer("GET", "/api/settings", { ...BASE, app_package: "com.other.game" });
  await settle();
  assert.equal(p.text("setup-feedback"), "Device or game changed. Run the checks again.");
  p.transport.answer("POST", "/api/device-controls/device_status", status());
  await settle();
  assert.equal(p.transport.waiting("POST", "/api/device-controls/find_package").length, 0);
  assert.equal(p.text("setup-feedback"), "Device or game changed. Run the checks again.");
  assert.deepEqual(rowStates(p), ["current", "todo", "todo", "todo"]);
  p.close();
});

test("the viewer proof counts only for the selected serial and the current context", async () => {
  const p = await openSetup();
  await runChecks(p, { first: status() });
  p.eval("setupState.viewerEvidence = { contextKey: setupContextKey(), serial: 'SIM0001' }; renderOnboardingIfActive()");
  assert.deepEqual(rowStates(p), ["done", "done", "done", "done"]);
  assert.equal(p.$(".page-head .pill").className, "pill pill-ok");
  assert.equal(p.text("setup-feedback"), "Your setup is ready. Choose your automations when you\u2019re ready to play.");
  assert.equal(p.$("#setup-finish-btn").disabled, false);
  // A newer status read elsewhere that selects another device withdraws readiness at once.
  p.eval("deviceState.statusSnapshot = { ok: true, connected: true, configured_device: '', selected_device: 'EMU' }; renderOnboardingIfActive()");
  assert.equal(rowStates(p)[0], "current");
  p.eval("deviceState.statusSnapshot = null");
  // The device panel's read of another device invalidates everything.
  p.eval("observeSetupDeviceStatus({ ok: true, connected: true, configured_device: '', selected_device: 'EMU' })");
  assert.equal(p.text("setup-feedback"), "The device connection changed. Run the checks again.");
  assert.equal(p.eval("setupState.viewerEvidence"), null);
  // A proof recorded before a run that selects another serial is dropped.
  p.eval("setupState.viewerEvidence = { contextKey: setupContextKey(), serial: 'EMU' }");
  await runChecks(p, { first: status() });
  assert.equal(p.eval("setupState.viewerEvidence"), null);
  assert.equal(rowStates(p)[3], "current");
  p.close();
});

test("a viewer that cannot start says which file it needs, where to get it and where to put it; setup finishes without it", async () => {
  // The core's answer to a start with no server file, as the program ships.
  const start = loadRecord("screen.stream.start.no_server");
  assert.equal(start.state, "error");
  const viewerRow = (p) => ({ state: rowStates(p)[3], text: rowText(p, 3), reason: rowReason(p, 3), title: p.$$(".setup-row h2")[3].firstChild.textContent });
  const p = await openSetup();
  await runChecks(p, { first: status() });
  assert.equal(viewerRow(p).state, "current");
  // The viewer fails in Controls and is closed again; Setup keeps what went wrong.
  p.eval("controlsState.open = true");
  p.window.applyScreenStreamStatus(start);
  p.eval("controlsState.open = false; setScreenTouchStatus('Viewer closed')");
  p.eval("renderOnboardingIfActive()");
  const row = viewerRow(p);
  assert.equal(row.title, "Screen viewer (optional)");
  assert.equal(row.state, "failed", "the step no longer reads as the next step");
  const folder = start.error.match(/under (\/\S+?)\/?\.$/)[1];
  assert.ok(folder.endsWith("/scrcpy"), start.error);
  assert.equal(
    row.text,
    "The viewer needs the file scrcpy-server-v3.3.4, which Mavrikon doesn\u2019t include. Download scrcpy-server-v3.3.4 from the scrcpy releases page " +
      `(github.com/Genymobile/scrcpy/releases), put it in the folder ${folder}, then start the viewer again. This step is optional: you can finish setup without it.`,
  );
  assert.doesNotMatch(row.text, /QUARNIX|Set /, "the lead is in player words");
  // The core's own reason stays below it.
  assert.equal(row.reason, `scrcpy stream error: ${start.error}`);
  assert.equal(p.text("setup-feedback"), "Device checks passed. The screen viewer needs attention, but you can finish setup without it.");
  assert.equal(p.$("#setup-finish-btn").disabled, false);
  p.$("#setup-finish-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  const finish = p.transport.waiting("PATCH", "/api/settings")[0];
  assert.deepEqual({ ...finish.body.settings }, { "onboarding.completed": true, "onboarding.skipped": false });
  p.close();

  // A server file the phone cannot run: the step says it is damaged, which file and what to do.
  const damaged = loadRecord("screen.stream.start.damaged_server");
  const d = await openSetup();
  await runChecks(d, { first: status() });
  d.eval("controlsState.open = true");
  d.window.applyScreenStreamStatus(damaged);
  d.eval("controlsState.open = false; setScreenTouchStatus('Viewer closed')");
  d.eval("renderOnboardingIfActive()");
  const file = damaged.serverFile.path;
  assert.deepEqual(viewerRow(d), {
    state: "failed",
    title: "Screen viewer (optional)",
    text:
      `The viewer can\u2019t start: its server file ${file} is damaged, so the phone can\u2019t run it. Download scrcpy-server-v3.3.4 from the ` +
      `scrcpy releases page (github.com/Genymobile/scrcpy/releases), put it in place of ${file}, then start the viewer again. ` +
      "This step is optional: you can finish setup without it.",
    reason: `scrcpy stream error: ${damaged.error}`,
  });
  d.close();

  // The phone's end closed the stream: the step says what is wrong with the phone.
  const gone = loadRecord("stream.message.error.phone_unplugged");
  const g = await openSetup();
  await runChecks(g, { first: status() });
  g.eval("controlsState.open = true");
  g.window.handleScreenStreamEvent(gone);
  g.eval("controlsState.open = false; setScreenTouchStatus('Viewer closed')");
  g.eval("renderOnboardingIfActive()");
  assert.deepEqual(viewerRow(g), {
    state: "failed",
    title: "Screen viewer (optional)",
    text:
      `Mavrikon can\u2019t reach your phone, so the live screen stopped. ${gone.data.deviceProblem} ` +
      "This step is optional: you can finish setup without it.",
    reason: `scrcpy stream error: ${gone.data.error}`,
  });
  g.close();

  // Any other failure: the step says so without a file to fetch; a painted frame clears it.
  const q = await openSetup();
  await runChecks(q, { first: status() });
  q.eval("controlsState.open = true");
  q.window.applyScreenStreamStatus({ ok: false, running: false, state: "error", error: "scrcpy video handshake timed out" });
  q.eval("renderOnboardingIfActive()");
  assert.deepEqual(viewerRow(q), {
    state: "failed",
    title: "Screen viewer (optional)",
    text: "The viewer couldn\u2019t show your device\u2019s screen. Open Controls to try again. This step is optional: you can finish setup without it.",
    reason: "scrcpy stream error: scrcpy video handshake timed out",
  });
  q.eval("setupState.viewerEvidence = { contextKey: setupContextKey(), serial: 'SIM0001' }; setupState.viewerFailure = null; renderOnboardingIfActive()");
  assert.equal(viewerRow(q).state, "done");
  // A failure seen for another device or game is not this setup's.
  q.eval("setupState.viewerEvidence = null; setupState.viewerFailure = { contextKey: 'other', reason: 'x not found' }; renderOnboardingIfActive()");
  assert.equal(viewerRow(q).state, "current");
  q.close();
});

test("finishing and postponing save both keys and check the answer", async () => {
  const p = await openSetup();
  // Finishing before every check passed is refused without a write.
  p.eval("completeOnboarding(false)");
  await settle();
  assert.equal(p.text("setup-feedback"), "Complete the device, game and screen checks before finishing setup.");
  assert.equal(p.transport.calls.some((c) => c.method === "PATCH"), false);

  // Postponing, answered without one of the keys: the save failed.
  p.$("#setup-later-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  assert.equal(p.text("setup-feedback"), "Saving setup\u2026");
  assert.equal(p.eval("settingsState.globalSettingsSaving"), true);
  const call = p.transport.waiting("PATCH", "/api/settings")[0];
  assert.deepEqual({ ...call.body.settings }, { "onboarding.completed": false, "onboarding.skipped": true });
  call.answer({ ...BASE, "onboarding.completed": false });
  await settle();
  assert.equal(p.text("setup-feedback"), "Couldn\u2019t save your setup progress. Try again.");
  assert.ok(logMessages(p).includes("Setup progress save failed: Setup preferences were not saved."));
  assert.equal(p.eval("shellState.activeRoute"), "onboarding");
  assert.equal(p.eval("settingsState.globalSettingsSaving"), false);

  // Finishing after every check: written, verified, and the page moves on.
  await runChecks(p, { first: status() });
  p.eval("setupState.viewerEvidence = { contextKey: setupContextKey(), serial: 'SIM0001' }; renderOnboardingIfActive()");
  p.$("#setup-finish-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  const finish = p.transport.waiting("PATCH", "/api/settings")[0];
  assert.deepEqual({ ...finish.body.settings }, { "onboarding.completed": true, "onboarding.skipped": false });
  finish.answer({ ...BASE, "onboarding.completed": true, "onboarding.skipped": false });
  await settle();
  assert.ok(logMessages(p).includes("Setup completed"));
  assert.equal(p.eval("shellState.activeRoute"), "dashboard");
  p.close();

  // Disconnected: the buttons are off and an action that arrives anyway says why.
  const q = await openSetup();
  q.transport.failEvents("gone");
  q.eval("renderOnboardingIfActive()");
  assert.equal(q.$("#setup-run-btn").disabled, true);
  assert.equal(q.text("setup-feedback"), "Mavrikon is disconnected. Reconnect to run checks or save your progress.");
  q.eval("runOnboardingChecks(false)");
  assert.equal(q.text("setup-feedback"), "Mavrikon is disconnected. Reconnect, then run the checks again.");
  q.close();
});

test("Setup opens by itself once, from the dashboard, while neither key is set", async () => {
  const cases = [
    ["first start", {}, null, "onboarding"],
    ["postponed", { "onboarding.skipped": true, "onboarding.completed": false }, null, "dashboard"],
    ["finished", { "onboarding.completed": true }, null, "dashboard"],
    ["remembered route", {}, "log", "log"],
  ];
  for (const [name, keys, route, expected] of cases) {
    const p = await openSetup({ ...BASE, ...keys }, { route });
    assert.equal(p.eval("shellState.activeRoute"), expected, name);
    if (expected === "onboarding") {
      assert.equal(p.$(".page-head .pill").textContent, "0 of 4 ready");
      assert.deepEqual(rowStates(p), ["current", "todo", "todo", "todo"]);
      // Decided once: back on the dashboard, a later settings read does not reopen it.
      p.eval("setRoute('dashboard'); fetchSettings()");
      p.transport.answer("GET", "/api/settings", { ...BASE });
      await settle();
      assert.equal(p.eval("shellState.activeRoute"), "dashboard", name);
    } else {
      // Not opened: still decided, so settings read later without the keys (a restore) change nothing.
      p.eval("fetchSettings()");
      p.transport.answer("GET", "/api/settings", { ...BASE });
      await settle();
      assert.equal(p.eval("shellState.activeRoute"), expected, name);
    }
    p.close();
  }
  // A user who navigates before the settings arrive is never redirected.
  const p = await openSetup(null, { route: null });
  p.eval("setRoute('dashboard')");
  p.transport.answer("GET", "/api/settings", { ...BASE });
  await settle();
  assert.equal(p.eval("shellState.activeRoute"), "dashboard");
  p.close();
});

test("saving another game package in Settings throws the results away", async () => {
  const p = await openSetup();
  await runChecks(p, { first: status() });
  assert.equal(p.$(".page-head .pill").textContent, "3 of 4 ready");
  p.eval("setRoute('settings')");
  const field = p.$("#gs-app_package");
  field.value = "com.other.game";
  field.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  p.$("#global-settings-save-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  p.eval("setRoute('onboarding')");
  assert.equal(p.text("setup-feedback"), "Device or game changed. Run the checks again.");
  assert.equal(p.$(".page-head .pill").textContent, "0 of 4 ready");
  p.close();
});

test("the game settings action opens Advanced at the package field", async () => {
  const p = await openSetup();
  p.$("#setup-step-2-action").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  await settle();
  assert.equal(p.eval("shellState.activeRoute"), "settings");
  assert.equal(p.$("#settings-advanced").open, true);
  assert.equal(p.document.activeElement.id, "gs-app_package");
  p.close();
});

test("a config.yaml that was not used is said on Setup, where a new player lands", async () => {
  const info = loadRecord("app_info.config_problem");
  const p = await openSetup();
  assert.equal(p.$("#setup-config-notice").hidden, true, "no notice while config.yaml was fine");
  p.eval(`applyAppInfo(${JSON.stringify(info)})`);
  const notice = p.$("#setup-config-notice");
  assert.equal(notice.hidden, false);
  assert.equal(notice.textContent, p.eval("configProblemText()"));
  assert.ok(notice.textContent.startsWith("Your config.yaml has a mistake, so Mavrikon started with its built-in settings"));
  assert.ok(notice.textContent.endsWith(`${info.config_problem.file} ${info.config_problem.error}`));
  p.close();
});
