// The Settings view: drafts and saving, the device-change order, device discovery and
// selection, Wi-Fi pairing, the detector status, the data tools and the health preview.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

// The stored settings as the core answers them, with the values the cases read.
const STORED = {
  ...loadRecord("settings.setup_done"),
  adb_device: "",
  app_package: "com.TechTreeGames.TheTower",
  poll_interval: 1,
  click_jitter_px: 3,
  game_graphics_backend: "auto",
  stream_max_size: 0,
  stream_max_fps: 60,
  stream_bit_rate_mbps: 64,
  dry_run: false,
  detector_backend: "model",
  detector_auto_report: true,
  health_daily_enabled: true,
  log_level: "info",
  health_running: true,
  health_install_id: "abc",
  detector_reports_sent: {},
  "onboarding.completed": true,
  "automation.static_gem.enabled": true,
};

// A scan as the core answers it, over three phones.
const SCAN = loadRecord("device_controls.device_status");
const row = (changes) => {
  const out = { ...SCAN.devices[0], ...changes };
  for (const [k, v] of Object.entries(changes)) if (v === undefined) delete out[k];
  return out;
};
const DEVICES = {
  ...SCAN,
  ok: true,
  connected: false,
  configured_device: "",
  connected_devices: ["R58M123", "emulator-5554"],
  selected_device: null,
  devices: [
    row({ serial: "R58M123", state: "device", transport: "usb", model: "Pixel_7" }),
    row({ serial: "emulator-5554", state: "device", transport: "emulator", model: undefined }),
    row({ serial: "XYZ999", state: "unauthorized", transport: "usb", model: "Galaxy_S21" }),
  ],
};

// Opens the page on Settings with the stored settings; the first scan is answered unless told.
async function openSettings(settings = STORED, options = {}) {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "settings" }, ...options });
  p.window.confirm = () => true;
  for (const [path, value] of [
    ["/api/app-info", loadRecord("app_info")],
    ["/api/engine/status", loadRecord("engine.status.stopped")],
    ["/api/automations", []],
    ["/api/stats", {}],
    ["/api/stats/claims?limit=10", []],
    ["/api/device-controls", []],
  ]) {
    p.transport.answer("GET", path, value);
  }
  p.transport.answer("GET", "/api/settings", structuredClone(settings));
  await settle();
  if (options.scan !== false) {
    p.transport.answer("POST", "/api/device-controls/device_status", options.scan || DEVICES);
    await settle();
  }
  return p;
}

function typeInto(p, id, value, type = "input") {
  const el = p.document.getElementById(id);
  el.value = value;
  el.dispatchEvent(new p.window.Event(type, { bubbles: true }));
  return el;
}

function click(p, selector) {
  const el = typeof selector === "string" ? p.$(selector) : selector;
  el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
}

const logMessages = (p) => p.json("logState.entries.map((e) => e.message)");
const patches = (p) => p.transport.calls.filter((c) => c.method === "PATCH" && c.path === "/api/settings");

test("drafts follow the typed value against the stored one", async () => {
  const p = await openSettings();
  assert.equal(p.text("global-settings-feedback"), "Changes apply when you save.");
  typeInto(p, "gs-poll_interval", "1.0");
  assert.deepEqual(p.json("settingsState.globalSettingsDraft"), {}, "1.0 is the stored 1");
  typeInto(p, "gs-poll_interval", "2.5");
  typeInto(p, "gs-app_package", "com.example.game");
  assert.deepEqual(p.json("settingsState.globalSettingsDraft"), { poll_interval: 2.5, app_package: "com.example.game" });
  assert.equal(p.text("global-settings-feedback"), "2 unsaved changes");
  typeInto(p, "gs-app_package", "com.TechTreeGames.TheTower");
  assert.equal(p.text("global-settings-feedback"), "1 unsaved change");
  typeInto(p, "gs-poll_interval", "  ");
  assert.deepEqual(p.json("settingsState.globalSettingsDraft"), { poll_interval: "" });
  // A redraw (the settings arriving again) keeps the draft on top.
  p.eval("renderGlobalSettings()");
  assert.equal(p.$("#gs-poll_interval").value, "");
  // Switches: the detector stores its own words.
  const box = p.$("#gs-detector_backend");
  assert.equal(box.checked, true);
  box.checked = false;
  box.dispatchEvent(new p.window.Event("change", { bubbles: true }));
  assert.equal(p.json("settingsState.globalSettingsDraft").detector_backend, "legacy");
  p.close();
});

test("the view shows the right fields and hides the bookkeeping keys", async () => {
  const p = await openSettings({ ...STORED, detector_backend: "something-else", zz_extra: 5, aa_flag: true });
  assert.equal(p.$("#gs-detector_backend").checked, true, "anything but legacy is on");
  for (const key of ["log_level", "health_running", "health_install_id", "detector_reports_sent", "onboarding-completed", "automation-static_gem-enabled"]) {
    assert.equal(p.$(`#gs-${key}`), null, key);
  }
  const advanced = p.$$("#settings-advanced-fields [data-key]").map((el) => el.getAttribute("data-key"));
  assert.deepEqual(advanced, ["app_package", "poll_interval", "click_jitter_px", "game_graphics_backend", "aa_flag", "zz_extra"]);
  assert.equal(p.$("#gs-zz_extra").type, "number");
  assert.equal(p.$("#gs-aa_flag").type, "checkbox");
  assert.equal(p.$("label[for='gs-zz_extra']").textContent, "Zz Extra");
  assert.deepEqual(p.$$("#settings-video-fields [data-key]").map((el) => el.id), ["gs-stream_max_size", "gs-stream_max_fps", "gs-stream_bit_rate_mbps"]);
  assert.match(p.$("#gs-detector_auto_report-help").textContent, /settings without the device address, the automation list, recent daily health summaries, and the device model and Android version/);
  p.close();

  // Before the settings arrive.
  const q = await openPage({ storage: { "mavrikon.activeRoute": "settings" } });
  assert.equal(q.text("settings-device-fields"), "Waiting for settings\u2026");
  assert.equal(q.$("#global-settings-save-btn").disabled, true);
  q.close();
});

test("save sends every known field, an unknown one only when changed, and blocks on a bad field", async () => {
  const p = await openSettings({ ...STORED, stray_key: "kept" });
  // An emptied required number: nothing is sent, Advanced opens, the field shows why.
  typeInto(p, "gs-poll_interval", "");
  let invalid = 0;
  p.$("#gs-poll_interval").addEventListener("invalid", () => (invalid += 1));
  assert.equal(p.$("#settings-advanced").open, false);
  click(p, "#global-settings-save-btn");
  await settle();
  assert.equal(patches(p).length, 0);
  assert.equal(p.$("#settings-advanced").open, true);
  assert.equal(invalid > 0, true);
  assert.equal(p.document.activeElement.id, "gs-poll_interval");
  // Out of the step grid is refused the same way.
  typeInto(p, "gs-poll_interval", "0.25");
  click(p, "#global-settings-save-btn");
  await settle();
  assert.equal(patches(p).length, 0);

  typeInto(p, "gs-poll_interval", "0.3");
  p.$("#gs-detector_backend").checked = false;
  click(p, "#global-settings-save-btn");
  await settle();
  const sent = patches(p)[0].body.settings;
  assert.equal(sent.detector_backend, "legacy");
  assert.equal(sent.poll_interval, 0.3);
  assert.equal(sent.dry_run, false);
  assert.equal(Object.prototype.hasOwnProperty.call(sent, "stray_key"), false, "an unchanged unknown key is not sent");
  for (const key of ["health_running", "health_install_id", "detector_reports_sent", "log_level", "onboarding.completed"]) {
    assert.equal(Object.prototype.hasOwnProperty.call(sent, key), false, key);
  }
  assert.equal(p.text("global-settings-feedback"), "Saving\u2026");
  assert.equal(p.$("#global-settings-save-btn").disabled, true);
  // An edit while the write is in flight survives it.
  typeInto(p, "gs-click_jitter_px", "9");
  p.transport.answer("PATCH", "/api/settings", { ...STORED, stray_key: "kept", poll_interval: 0.3, detector_backend: "legacy" });
  await settle();
  assert.equal(p.text("global-settings-feedback"), "Saved; newer edits are unsaved.");
  assert.deepEqual(p.json("settingsState.globalSettingsDraft"), { click_jitter_px: 9 });
  assert.equal(p.$("#gs-detector_backend").checked, false);
  assert.ok(logMessages(p).includes("Global settings saved"));

  // A changed unknown key is sent; a refusal keeps drafts and the held settings.
  typeInto(p, "gs-stray_key", "changed");
  click(p, "#global-settings-save-btn");
  await settle();
  assert.equal(patches(p)[1].body.settings.stray_key, "changed");
  p.transport.fail("PATCH", "/api/settings", "Invalid value for app_package");
  await settle();
  assert.equal(p.text("global-settings-feedback"), "Save failed: Invalid value for app_package");
  assert.ok(logMessages(p).includes("Settings save failed: Invalid value for app_package"));
  assert.equal(p.json("settingsState.globalSettingsDraft").stray_key, "changed");
  assert.equal(p.json("shellState.settingsSnapshot").stray_key, "kept");
  assert.equal(p.$("#global-settings-save-btn").disabled, false);
  // The refusal reads as an error, not as help text, and the refused field says it is not
  // stored; fields holding stored values do not.
  const status = p.$("#global-settings-feedback");
  assert.ok(status.classList.contains("settings-feedback-error"));
  const unsaved = () => p.$$(".field-unsaved [data-key]").map((el) => el.getAttribute("data-key"));
  assert.deepEqual(unsaved(), ["click_jitter_px", "stray_key"]);
  assert.equal(p.$("#gs-stray_key").getAttribute("aria-description"), "Unsaved");
  assert.equal(p.$("#gs-poll_interval").hasAttribute("aria-description"), false);
  // A re-render keeps the marks; the next edit clears the error colour.
  p.eval("renderGlobalSettings()");
  assert.deepEqual(unsaved(), ["click_jitter_px", "stray_key"]);
  typeInto(p, "gs-stray_key", "kept");
  assert.equal(p.$("#global-settings-feedback").classList.contains("settings-feedback-error"), false);
  assert.deepEqual(unsaved(), ["click_jitter_px"]);
  p.close();
});

test("a device change stops the stream before the write, scans after it and restarts the viewer", async () => {
  const p = await openSettings();
  const order = [];
  p.window.__note = (name) => order.push(name);
  p.eval("const __drop = invalidateGameProfile; invalidateGameProfile = function () { __note('profile'); return __drop(); }");
  p.eval("controlsState.open = true; deviceState.statusSnapshot = { ok: true }");
  const seen = p.transport.calls.length;
  typeInto(p, "gs-adb_device", " 192.168.1.20:5555 ");
  click(p, "#global-settings-save-btn");
  await settle();
  assert.deepEqual(order, ["profile"]);
  assert.equal(p.eval("settingsState.deviceSelectionSaving"), true);
  assert.equal(p.eval("deviceState.statusSnapshot"), null);
  assert.equal(p.eval("controlsState.statusMessage"), "Switching device\u2026");
  const names = () => p.transport.calls.slice(seen).map((c) => `${c.method} ${c.path}`);
  assert.deepEqual(names(), ["STREAM stop"], "nothing is written before the stream has stopped");
  p.transport.answer("STREAM", "stop", { running: false });
  await settle();
  assert.deepEqual(names(), ["STREAM stop", "PATCH /api/settings"]);
  p.transport.answer("PATCH", "/api/settings", { ...STORED, adb_device: " 192.168.1.20:5555 " });
  await settle();
  assert.equal(p.eval("settingsState.deviceSelectionSaving"), false);
  assert.deepEqual(names().slice(0, 4), ["STREAM stop", "PATCH /api/settings", "POST /api/device-controls/device_status", "STREAM start"]);
  p.close();

  // Without a device change neither the stream nor the profile is touched.
  const q = await openSettings();
  const before = q.transport.calls.length;
  q.eval("controlsState.open = true");
  typeInto(q, "gs-stream_max_fps", "30");
  click(q, "#global-settings-save-btn");
  await settle();
  assert.deepEqual(q.transport.calls.slice(before).map((c) => `${c.method} ${c.path}`), ["PATCH /api/settings"]);
  q.close();
});

test("device list: a phone listed by its wireless debugging name says so", async () => {
  const name = "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp";
  const p = await openSettings(STORED, { scan: false });
  p.transport.answer("POST", "/api/device-controls/device_status", {
    ...DEVICES,
    connected_devices: [name],
    devices: [row({ serial: name, state: "device", transport: "mdns", model: "SM_F711B" })],
  });
  await settle();
  const rows = p.$$(".adb-device-row");
  assert.equal(rows.length, 1);
  assert.equal(rows[0].querySelector(".adb-device-serial").textContent, name);
  assert.equal(rows[0].querySelector(".row-subtitle").textContent, "Wireless debugging \u00b7 Ready");
  p.close();
});

test("device list: rows, an answer after a device change is dropped, Select and its failure", async () => {
  const p = await openSettings(STORED, { scan: false });
  assert.equal(p.text("adb-discovery-results"), "Scanning for ADB devices\u2026");
  assert.equal(p.$("#adb-discovery-refresh").disabled, true);
  // Refresh during a scan asks nothing more.
  p.eval("refreshAdbDevices()");
  assert.equal(p.transport.waiting("POST", "/api/device-controls/device_status").length, 1);
  // The stored device changes while the scan is out: its answer is dropped and one more scan runs.
  p.eval("shellState.settingsSnapshot = Object.assign({}, shellState.settingsSnapshot, { adb_device: 'R58M123' })");
  p.transport.answer("POST", "/api/device-controls/device_status", DEVICES);
  await settle();
  assert.equal(p.eval("devicesState.discoverySnapshot"), null);
  assert.equal(p.transport.waiting("POST", "/api/device-controls/device_status").length, 1);
  p.transport.answer("POST", "/api/device-controls/device_status", { ...DEVICES, configured_device: "R58M123", selected_device: "R58M123", connected: true });
  await settle();
  const rows = p.$$(".adb-device-row");
  assert.equal(rows.length, 3);
  assert.equal(rows[0].querySelector(".row-title").textContent, "Pixel 7");
  assert.equal(rows[0].querySelector(".row-subtitle").textContent, "USB \u00b7 Ready");
  assert.equal(rows[0].querySelector("button").textContent, "Selected");
  assert.equal(rows[0].querySelector("button").disabled, true);
  assert.equal(rows[1].querySelector(".row-title"), null);
  assert.equal(rows[1].querySelector(".row-subtitle").textContent, "Emulator \u00b7 Ready");
  assert.equal(rows[2].querySelector(".row-subtitle").textContent, "USB \u00b7 unauthorized");
  assert.match(rows[2].textContent, /accept its USB debugging authorization prompt/);
  assert.equal(p.eval("deviceState.statusSnapshot.selected_device"), "R58M123");

  // Select without a model names the serial.
  click(p, rows[1].querySelector("button"));
  await settle();
  assert.equal(p.$("#gs-adb_device").value, "emulator-5554");
  assert.equal(p.$$(".adb-device-row button")[1].textContent, "Selecting\u2026");
  p.transport.answer("STREAM", "stop", {});
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(patches(p).at(-1).body)), { settings: { adb_device: "emulator-5554" } });
  p.transport.answer("PATCH", "/api/settings", { ...STORED, adb_device: "emulator-5554" });
  await settle();
  assert.equal(p.text("global-settings-feedback"), "Device selected: emulator-5554");
  assert.ok(logMessages(p).includes("Device selected: emulator-5554"));
  p.transport.answer("POST", "/api/device-controls/device_status", { ...DEVICES, configured_device: "emulator-5554" });
  await settle();
  assert.equal(p.$$(".adb-device-row button")[1].textContent, "Selected");

  // A failed Select puts the stored address back.
  click(p, p.$$(".adb-device-row button")[0]);
  await settle();
  p.transport.answer("STREAM", "stop", {});
  await settle();
  p.transport.fail("PATCH", "/api/settings", "Invalid value for adb_device");
  await settle();
  assert.equal(p.$("#gs-adb_device").value, "emulator-5554");
  assert.equal(p.text("global-settings-feedback"), "Device selection failed: Invalid value for adb_device");
  assert.equal(Object.prototype.hasOwnProperty.call(p.json("settingsState.globalSettingsDraft"), "adb_device"), false);
  assert.equal(p.eval("settingsState.globalSettingsSaving"), false);

  // A failed scan refuses Select until a scan succeeds.
  p.transport.answer("POST", "/api/device-controls/device_status", { ok: false, error: "adb server not running", devices: [] });
  await settle();
  assert.equal(p.text("adb-discovery-results"), "Device scan failed: adb server not running");
  p.eval("useAdbDevice(0)");
  await settle();
  assert.equal(patches(p).length, 2);
  p.close();
});

test("typing in the device field redraws the list once, 250 ms after the last key", async () => {
  const p = await openSettings();
  let writes = 0;
  new p.window.MutationObserver(() => (writes += 1)).observe(p.$("#adb-discovery-results"), { childList: true, subtree: true });
  typeInto(p, "gs-adb_device", "1");
  p.clock.advance(200);
  typeInto(p, "gs-adb_device", "12");
  p.clock.advance(200);
  assert.equal(p.json("devicesState.discoveryRenderTimer") !== null, true);
  p.clock.advance(60);
  await settle();
  assert.equal(writes, 0, "an unchanged list is not written again");
  assert.equal(p.eval("devicesState.discoveryRenderTimer"), null);
  assert.equal(p.json("settingsState.globalSettingsDraft").adb_device, "12");
  p.close();
});

test("pairing over Wi-Fi: success, half success, failure and a refused code", async () => {
  const paired = loadRecord("pairing.paired");
  const unreachable = loadRecord("pairing.unreachable");
  const wrong = loadRecord("pairing.wrong_code");
  const silent = loadRecord("pairing.wrong_code");
  delete silent.error;
  const cases = [
    [paired, "Paired and connected. Device address saved.", paired.configured_device, true],
    [unreachable, unreachable.error, unreachable.configured_device, true],
    [silent, "Pairing failed. Generate a new code and try again.", "", false],
    [wrong, wrong.error, "", false],
    [new Error(loadRecord("pairing.invalid").reject), `Pairing failed: ${loadRecord("pairing.invalid").reject}`, "", false],
  ];
  for (const [answer, status, field, scans] of cases) {
    const p = await openSettings();
    let dropped = 0;
    p.window.__drop = () => (dropped += 1);
    p.eval("const __inv = invalidateGameProfile; invalidateGameProfile = function () { __drop(); return __inv(); }");
    assert.equal(p.$("#pairing-code").type, "password");
    typeInto(p, "pairing-address", " 192.168.1.20:37135 ");
    typeInto(p, "pairing-device-address", "192.168.1.20:41623");
    typeInto(p, "pairing-code", "12345");
    p.$("form.settings-pairing").dispatchEvent(new p.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    assert.equal(p.transport.waiting("POST", "/api/adb/pair").length, 0, "a five-digit code is not sent");
    typeInto(p, "pairing-code", "123456");
    const submit = new p.window.Event("submit", { bubbles: true, cancelable: true });
    p.$("form.settings-pairing").dispatchEvent(submit);
    assert.equal(submit.defaultPrevented, true);
    await settle();
    const call = p.transport.waiting("POST", "/api/adb/pair")[0];
    assert.deepEqual({ ...call.body }, { pairing_address: "192.168.1.20:37135", device_address: "192.168.1.20:41623", pairing_code: "123456" });
    assert.equal(p.text("pairing-feedback"), "Pairing\u2026");
    assert.equal(p.$("#pair-wireless-btn").disabled, true);
    assert.equal(p.$("#global-settings-save-btn").disabled, true);
    const scansBefore = p.transport.calls.filter((c) => c.path === "/api/device-controls/device_status").length;
    if (answer instanceof Error) call.fail(answer);
    else call.answer(answer);
    await settle();
    assert.equal(p.text("pairing-feedback"), status);
    assert.equal(p.$("#pairing-code").value, "", "the code is emptied");
    assert.equal(Object.prototype.hasOwnProperty.call(call.body, "pairing_code"), false, "the request keeps no code");
    assert.equal(p.$("#pair-wireless-btn").disabled, false);
    assert.equal(p.$("#gs-adb_device").value, field);
    assert.equal(dropped, scans ? 1 : 0);
    const scansAfter = p.transport.calls.filter((c) => c.path === "/api/device-controls/device_status").length;
    assert.equal(scansAfter - scansBefore, scans ? 1 : 0, status);
    p.close();
  }
});

test("detector status pill and fallback line", async () => {
  const now = Date.parse("2026-03-14T12:00:00.000Z");
  const cases = [
    [false, "model", null, "pill-muted", "Starts with the engine", null],
    [false, "legacy", null, "pill-muted", "Legacy detectors", null],
    [true, "model", undefined, "pill-muted", "Starts with the engine", null],
    [true, "model", { active: "model", version: "2.1", mean_ms: 12.4 }, "pill-violet", "AI model v2.1 active \u00b7 12 ms per frame", null],
    [true, "model", { active: "model", version: "", mean_ms: 0 }, "pill-violet", "AI model active", null],
    [true, "model", { active: "legacy", fallback: "load failed", retry_at_ms: now + 30000 }, "pill-warn", "Using legacy detectors \u00b7 model retry in 1 min", "load failed"],
    [true, "model", { active: "legacy", fallback: "slow", retry_at_ms: now + 60001, report: "Report sent" }, "pill-warn", "Using legacy detectors \u00b7 model retry in 2 min", "slow \u00b7 Report sent"],
    [true, "model", { active: "legacy", fallback: "slow", retry_at_ms: now - 300000 }, "pill-warn", "Using legacy detectors \u00b7 model retry in 1 min", "slow"],
    [true, "model", { active: "legacy", fallback: "slow" }, "pill-warn", "Using legacy detectors", "slow"],
    [true, "legacy", { active: "legacy" }, "pill-muted", "Legacy detectors", null],
  ];
  const p = await openSettings();
  for (const [running, chosen, vision, tone, text, second] of cases) {
    p.eval(`shellState.settingsSnapshot = Object.assign({}, shellState.settingsSnapshot, { detector_backend: ${JSON.stringify(chosen)} })`);
    const status = vision === undefined ? { running } : { running, vision };
    p.eval(`setEngineStatus(${running}, ${JSON.stringify(status)}); shellState.engineStatusSnapshot = ${JSON.stringify(status)}; renderDetectorStatus()`);
    const pill = p.$("#settings-detection-status .pill");
    assert.equal(pill.textContent, text, JSON.stringify(vision));
    assert.ok(pill.classList.contains(tone), tone);
    const fallback = p.$("#settings-detection-status .detector-fallback");
    assert.equal(fallback ? fallback.textContent : null, second);
  }
  p.close();
});

test("data tools: cancelled dialogs, restore and clean-up re-read what they changed", async () => {
  const p = await openSettings();
  const entries = () => logMessages(p).length;

  // Cancelled file dialogs say so and log nothing.
  for (const [button, method, path, status] of [
    ["#db-export-btn", "GET", "/api/database/export", "Export cancelled."],
    ["#game-save-export-btn", "GET", "/api/game/save/export", "Export cancelled."],
  ]) {
    const before = entries();
    click(p, button);
    await settle();
    assert.equal(p.$(button).textContent, "Exporting\u2026");
    assert.equal(p.$(button).disabled, true);
    p.transport.answer(method, path, { ok: false, cancelled: true });
    await settle();
    assert.equal(p.text("settings-data-feedback"), status);
    assert.equal(entries(), before);
    assert.equal(p.$(button).disabled, false);
  }
  click(p, "#game-save-export-btn");
  await settle();
  p.transport.answer("GET", "/api/game/save/export", { ok: false, error: "The game was writing its export. Try again in a moment." });
  await settle();
  assert.equal(p.text("settings-data-feedback"), "The game was writing its export. Try again in a moment.");
  assert.ok(p.$("#settings-data-feedback").classList.contains("settings-feedback-error"));
  assert.ok(logMessages(p).includes("Game save export failed: The game was writing its export. Try again in a moment."));

  // A restore the user does not confirm asks nothing of the core.
  p.window.confirm = () => false;
  click(p, "#db-import-btn");
  await settle();
  assert.equal(p.transport.waiting("POST", "/api/database/import").length, 0);
  p.window.confirm = () => true;
  click(p, "#db-import-btn");
  await settle();
  assert.equal(p.$("#db-import-btn").textContent, "Importing\u2026");
  p.eval("shellState.claimsSnapshot = [{ id: 99, timestamp: '2026-03-14T11:00:00.000Z', automation_name: 'static_gem', gem_type: 'gem' }]");
  const reads = p.transport.calls.length;
  p.transport.answer("POST", "/api/database/import", { ok: true, claims_imported: 4, settings_imported: 7 });
  await settle();
  assert.equal(p.text("settings-data-feedback"), "Backup restored. Claim history and app settings have been updated.");
  assert.ok(logMessages(p).includes("Database imported: 4 claims, 7 settings"));
  assert.deepEqual(p.transport.calls.slice(reads).map((c) => c.path).sort(), ["/api/automations", "/api/settings", "/api/stats", "/api/stats/claims?limit=10"]);
  p.transport.answer("GET", "/api/stats/claims?limit=10", [{ id: 1, timestamp: "2026-03-14T10:00:00.000Z", automation_name: "moving_gem", gem_type: "gem" }]);
  await settle();
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.id)"), [1], "a claim the backup does not hold leaves the page");
  p.transport.answer("GET", "/api/stats", {});
  p.transport.answer("GET", "/api/automations", []);
  p.transport.answer("GET", "/api/settings", STORED);
  await settle();

  for (const [deleted, text] of [[1, "Removed 1 duplicate detection."], [0, "Removed 0 duplicate detections."]]) {
    click(p, "#cleanup-moving-btn");
    await settle();
    assert.equal(p.$("#cleanup-moving-btn").textContent, "Cleaning\u2026");
    p.eval("shellState.claimsSnapshot = [{ id: 7, timestamp: '2026-03-14T11:00:00.000Z', automation_name: 'moving_gem', gem_type: 'gem' }]");
    p.transport.answer("POST", "/api/database/cleanup-moving-gems", { deleted, kept: 2, total_before: 2 + deleted });
    await settle();
    assert.equal(p.text("settings-data-feedback"), text);
    assert.equal(p.$("#cleanup-moving-btn").textContent, "Cleaning\u2026", "busy until the re-reads are in");
    p.transport.answer("GET", "/api/stats", {});
    p.transport.answer("GET", "/api/automations", []);
    p.transport.answer("GET", "/api/stats/claims?limit=10", []);
    await settle();
    assert.equal(p.text("settings-data-feedback"), text);
    assert.deepEqual(p.json("shellState.claimsSnapshot"), []);
    assert.equal(p.$("#cleanup-moving-btn").textContent, "Remove duplicates");
  }
  click(p, "#db-export-btn");
  await settle();
  p.transport.fail("GET", "/api/database/export", "disk full");
  await settle();
  assert.equal(p.text("settings-data-feedback"), "Couldn\u2019t export the backup. See Activity Log for details.");
  assert.ok(logMessages(p).includes("Database export failed: disk full"));
  // A file that is no backup: said in player words at the tool, the reader's words in the log;
  // any other refusal keeps the pointer to the log.
  const unreadable = "Invalid backup file: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'n'";
  for (const [reason, shown] of [
    [unreadable, "Couldn\u2019t restore the backup: the chosen file isn\u2019t a Mavrikon backup, so nothing was changed. Choose a file that Export backup made."],
    ["disk I/O error", "Couldn\u2019t restore the backup. See Activity Log for details."],
  ]) {
    click(p, "#db-import-btn");
    await settle();
    p.transport.fail("POST", "/api/database/import", reason);
    await settle();
    assert.equal(p.text("settings-data-feedback"), shown, reason);
    assert.ok(logMessages(p).includes(`Database import failed: ${reason}`), reason);
  }
  p.close();
});

test("health preview: the switch on without a server address says nothing can be sent and where to set one", async () => {
  const day = { day: "2026-03-14", sent: false, summary: { a: 1 } };
  const unset = "Sending is on, but it can\u2019t work: nothing is uploaded. No server address is set: " +
    "add base_url to the api section of config.yaml, or start Mavrikon with MAVRIKON_API_URL set.";
  const cases = [
    // As the core answers with no address, then with one, each with the switch on and off.
    [{ ...loadRecord("health_preview"), days: [day] }, unset],
    [{ ...loadRecord("health_preview"), enabled: false }, "Sending is off. Nothing is uploaded."],
    [{ ...loadRecord("health_preview.server"), days: [day] }, "Sending is on. Nothing has been sent yet."],
    [{ ...loadRecord("health_preview.server"), days: [{ ...day, sent: true }] }, "Sending is on. Days marked \u201csent\u201d have been uploaded."],
    [{ ...loadRecord("health_preview.server"), enabled: false }, "Sending is off. Nothing is uploaded."],
  ];
  const p = await openSettings();
  for (const [answer, state] of cases) {
    click(p, "[data-action='show-health-preview']");
    p.transport.answer("GET", "/api/health/preview", answer);
    await settle();
    const dialog = p.$(".health-preview-dialog");
    assert.equal(dialog.querySelector(".health-preview-state").textContent, state, JSON.stringify(answer));
    click(p, dialog.querySelector("[data-health-close]"));
  }
  p.close();
});

// The core's flag says what the sender can use, not whether some address text is set: an
// https address without a credential, plain http to another host and text that is no address
// each say sending can't work, with the core's reason after the lead.
test("health preview: an address the sender can't use says why nothing is uploaded", async () => {
  const lead = "Sending is on, but it can\u2019t work: nothing is uploaded. ";
  const cases = [
    ["health_preview.no_credential", "MAVRIKON_API_TOKEN"],
    ["health_preview.plain_http", "must use https"],
    ["health_preview.not_an_address", "not a usable URL"],
  ];
  const p = await openSettings();
  for (const [name, words] of cases) {
    const answer = loadRecord(name);
    assert.equal(answer.server_configured, false, name);
    assert.equal(typeof answer.server_problem, "string", name);
    click(p, "[data-action='show-health-preview']");
    p.transport.answer("GET", "/api/health/preview", answer);
    await settle();
    const dialog = p.$(".health-preview-dialog");
    const line = dialog.querySelector(".health-preview-state").textContent;
    assert.equal(line, `${lead}${answer.server_problem}.`, name);
    assert.ok(line.includes(words), `${name}: ${line}`);
    click(p, dialog.querySelector("[data-health-close]"));
  }
  // With both set the core says it can send.
  assert.equal(loadRecord("health_preview.server").server_configured, true);
  assert.equal(loadRecord("health_preview.server").server_problem, null);
  p.close();
});

test("health preview: state line, days and focus back where it was", async () => {
  const cases = [
    [{ enabled: false, days: [] }, "Sending is off. Nothing is uploaded.", "No summaries yet. Counting starts when Mavrikon runs."],
    [{ enabled: true, days: [{ day: "2026-03-14", sent: false, summary: { a: 1 } }] }, "Sending is on. Nothing has been sent yet.", "2026-03-14"],
    [
      { enabled: true, days: [{ day: "2026-03-14", sent: false, summary: {} }, { day: "2026-03-13", sent: true, summary: { b: "<x>" } }] },
      "Sending is on. Days marked \u201csent\u201d have been uploaded.",
      "2026-03-13 \u00b7 sent",
    ],
  ];
  const p = await openSettings();
  for (const [answer, state, day] of cases) {
    const opener = p.$("[data-action='show-health-preview']");
    opener.focus();
    click(p, opener);
    p.transport.answer("GET", "/api/health/preview", answer);
    await settle();
    const dialog = p.$(".health-preview-dialog");
    assert.equal(dialog.querySelector(".health-preview-state").textContent, state);
    assert.ok(dialog.querySelector(".health-preview-days").textContent.includes(day), day);
    if (answer.days[1]) assert.equal(dialog.querySelectorAll("pre")[1].textContent, '{\n  "b": "<x>"\n}');
    assert.equal(p.document.activeElement, dialog.querySelector("[data-health-close]"));
    click(p, dialog.querySelector("[data-health-close]"));
    assert.equal(p.$(".health-preview-dialog"), null);
    assert.equal(p.document.activeElement, p.$("[data-action='show-health-preview']"));
  }
  click(p, "[data-action='show-health-preview']");
  p.transport.fail("GET", "/api/health/preview", "busy");
  await settle();
  assert.equal(p.$(".health-preview-dialog"), null);
  assert.ok(logMessages(p).includes("Health summary preview failed: busy"));
  p.close();
});
