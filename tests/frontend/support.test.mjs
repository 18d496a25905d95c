// The Support view: the report form through review, send and save, the error texts, the
// diagnostics summary, the status panel and the copy button.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

async function supportPage(options = {}) {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "support" }, ...options });
  return p;
}

function type(p, id, value) {
  const el = p.document.getElementById(id);
  if (el.type === "checkbox") {
    el.checked = value;
    el.dispatchEvent(new p.window.Event("change", { bubbles: true }));
  } else {
    el.value = value;
    el.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  }
}

function click(p, selector) {
  const el = p.$(selector);
  assert.ok(el, selector);
  el.click();
}

const feedback = (p) => p.text("support-report-feedback");
const prepares = (p) => p.transport.calls.filter((c) => c.path === "/api/support/prepare");

// A prepared draft as the core answers it, with the parts the cases read.
// A report the core refused, with its reason's code.
const REFUSED = loadRecord("support.send.missing_draft");

const DRAFT = {
  ...loadRecord("support.prepare.ready"),
  ok: true,
  draft_id: "0f8fad5b-d9cb-469f-a165-70867728950e",
  report: { description: "It <b>stopped</b>", nested: { a: 1 } },
  warnings: ["Application log unavailable; Activity Log is included.", "<i>escaped</i>"],
  attachments: [
    { name: "activity_log", bytes: 1 },
    { name: "settings", bytes: 2049 },
    { name: "custom_thing", bytes: 0 },
  ],
  screenshot: null,
};

async function preparedPage() {
  const p = await supportPage();
  type(p, "support-report-description", "  The run stopped  ");
  click(p, '[data-action="prepare-support-report"]');
  p.transport.answer("POST", "/api/support/prepare", DRAFT);
  await settle();
  return p;
}

test("the view: its sections, the status panel and a report state that survives route changes", async () => {
  const p = await supportPage();
  assert.ok(p.$("#view-root > .scroll-area.support-view"));
  assert.equal(p.$(".support-view .page-title").textContent, "Support");
  assert.equal(p.$(".support-side").getAttribute("aria-label"), "Updates, troubleshooting, and diagnostics");
  assert.deepEqual(p.$$(".support-tools button").map((b) => b.getAttribute("data-route")), ["log", "onboarding"]);
  assert.equal(p.text("support-connection"), "Offline");
  assert.equal(p.text("support-engine"), "Unavailable while offline");
  assert.equal(p.text("support-device"), "Automatic selection");
  p.transport.open();
  assert.equal(p.text("support-connection"), "Connected");
  assert.equal(p.text("support-engine"), "Stopped");
  p.eval("shellState.engineStarting = true; renderSupportDiagnostics()");
  assert.equal(p.text("support-engine"), "Starting\u2026");
  p.transport.answer("GET", "/api/settings", { adb_device: "emulator-5554" });
  await settle();
  assert.equal(p.text("support-device"), "emulator-5554");
  assert.ok(p.text("diagnostics-summary").includes("emulator-5554"));

  // Typed text, a route change and back: the same form.
  type(p, "support-report-description", "Half typed");
  click(p, '.support-tools [data-route="log"]');
  assert.ok(p.$(".activity-log-view"));
  p.eval("setRoute('support')");
  assert.equal(p.$("#support-report-description").value, "Half typed");
  p.close();
});

test("validation stops the review before any call", async () => {
  const cases = [
    ["only spaces", "    ", false, ""],
    ["4,001 code points", "\u{1F600}".repeat(4001), false, ""],
    ["no dot after the at sign", "Broken", true, "me@example"],
    ["a space in the address", "Broken", true, "me @example.com"],
  ];
  for (const [name, description, contact, email] of cases) {
    const p = await supportPage();
    type(p, "support-report-description", description);
    type(p, "support-report-contact", contact);
    if (contact) type(p, "support-report-email", email);
    click(p, '[data-action="prepare-support-report"]');
    await settle();
    assert.equal(feedback(p), "Enter a description and a valid reply email, if provided.", name);
    assert.ok(p.$("#support-report-feedback").classList.contains("support-text-error"), name);
    assert.equal(prepares(p).length, 0, name);
    p.close();
  }
  // 4,000 code points (8,000 UTF-16 units) pass; an email typed without contact is not checked nor sent.
  const p = await supportPage();
  type(p, "support-report-description", "\u{1F600}".repeat(4000));
  type(p, "support-report-contact", true);
  assert.equal(p.$("#support-report-email").disabled, false);
  type(p, "support-report-email", "not-an-address");
  type(p, "support-report-contact", false);
  assert.equal(p.$("#support-report-email").disabled, true);
  click(p, '[data-action="prepare-support-report"]');
  await settle();
  assert.equal(prepares(p).length, 1);
  assert.equal(prepares(p)[0].body.contact_email, null);
  assert.equal(prepares(p)[0].body.contact, false);
  p.close();
});

test("review: the input sent, the busy form, the draft's attachments, warnings and report", async () => {
  const p = await supportPage();
  p.transport.answer("GET", "/api/app-info", { ...loadRecord("app_info"), version: "1.31.0", raw: "1.31.0+0" });
  await settle();
  p.eval("addLogEntry('Engine went <away>', 'event-engine')");
  type(p, "support-report-description", "  The run stopped  ");
  type(p, "support-report-contact", true);
  type(p, "support-report-email", " me@example.com ");
  type(p, "support-report-screenshot", true);
  type(p, "support-report-health", false);
  click(p, '[data-action="prepare-support-report"]');
  await settle();
  const [call] = prepares(p);
  const input = call.body;
  assert.equal(input.description, "The run stopped");
  assert.equal(input.contact_email, "me@example.com");
  assert.deepEqual([input.contact, input.screenshot, input.health], [true, true, false]);
  assert.equal(typeof input.locale, "string");
  assert.ok(input.diagnostics_summary.startsWith("app          Mavrikon 1.31.0 raw=1.31.0+0\n"));
  const log = input.activity_log.split("\n");
  assert.equal(log[0], "Mavrikon 1.31.0 \u2014 Activity log");
  assert.equal(log[1], "Exported: 2026-03-14T12:00:00.000Z");
  assert.equal(log[2], `Session log: ${p.eval("logState.entries.length")} events; newest first; all filters ignored.`);
  assert.equal(log[3], "");
  assert.ok(log[4].endsWith("Engine went <away>"));

  // Busy: everything locked, the button relabelled, a second press ignored.
  assert.equal(feedback(p), "Collecting diagnostics\u2026");
  assert.equal(p.$('[data-action="prepare-support-report"]').textContent, "Preparing\u2026");
  assert.equal(p.$('[data-action="prepare-support-report"]').disabled, true);
  assert.ok(p.$$('[data-action="support-report-field"]').every((el) => el.disabled));
  p.eval("prepareSupportReport()");
  assert.equal(prepares(p).length, 1);

  call.answer(Object.assign({}, DRAFT, { screenshot: "iVBORw0KGgo=" }));
  await settle();
  assert.equal(
    feedback(p),
    "Review the attachments, then send your report. Nothing has been uploaded yet. This draft is kept until you edit it or close Mavrikon.",
  );
  assert.deepEqual(p.$$(".support-report-review li").map((li) => li.textContent), [
    "Activity Log \u00b7 1 KB",
    "Settings \u00b7 3 KB",
    "custom_thing \u00b7 0 KB",
  ]);
  assert.deepEqual(p.$$(".support-report-review > .support-note").map((n) => n.textContent), DRAFT.warnings);
  assert.equal(p.$(".support-report-review i"), null, "warnings are escaped");
  const img = p.$(".support-report-screenshot");
  assert.equal(img.getAttribute("src"), "data:image/png;base64,iVBORw0KGgo=");
  assert.equal(img.getAttribute("alt"), "Game screenshot attached to this report");
  assert.equal(p.$(".support-report-review pre").textContent, JSON.stringify(DRAFT.report, null, 2));
  assert.equal(p.$(".support-report-review b"), null, "report JSON is escaped");
  assert.ok(p.$$('[data-action="support-report-field"]').every((el) => el.disabled), "locked with a draft");
  assert.deepEqual(p.$$(".support-actions button").filter((b) => p.$("#support-report-card").contains(b)).map((b) => b.textContent), [
    "Send report",
    "Save report file",
    "Edit report",
  ]);

  // A draft without a screenshot has no screenshot block.
  const q = await preparedPage();
  assert.equal(q.$(".support-report-screenshot"), null);
  assert.equal(q.$$(".support-report-review summary").map((s) => s.textContent).join(), "Review report details");
  p.close();
  q.close();
});

test("refusals and failed calls: each code's text, the wait time, and the draft kept", async () => {
  const p = await supportPage();
  const texts = [
    ["validation_failed", "Check the description and email address, then review the report again."],
    ["capture_failed", "Couldn\u2019t capture the selected device. Reconnect it or turn off the screenshot option."],
    ["screenshot_too_large", "The screenshot exceeds the upload limit. Turn off the screenshot option to continue."],
    ["network", "Couldn\u2019t confirm delivery. Retry Send report with this same draft to avoid duplicates, or save the report file."],
    ["response_invalid", "The server response could not be confirmed. Retry this same draft or save the report file."],
    ["reports_disabled", "Report submission is temporarily unavailable. Save the report file or try again later."],
    ["payload_too_large", "The report exceeds the upload limit. Edit it to remove the screenshot, or save the report file."],
    ["rate_limited", "The server is temporarily limiting requests. Wait before retrying, or save the report file."],
    ["draft_missing", "This report draft is no longer available. Choose Edit report and prepare it again."],
    ["draft_expired", "This draft is too old to retry safely. Save it, then prepare a new report."],
    ["busy", "Another report operation is still running. Please wait."],
    ["save_failed", "Couldn\u2019t save the report. Try another location."],
    ["invalid_key", "The report server did not accept the API credential. Configure a valid credential, then send again, or save the report file."],
    ["not_configured", "Sending reports is not configured on this computer. Save the report file to send it another way."],
    ["server_error", "Couldn\u2019t complete the request. Retry this draft or save the report file."],
    [undefined, "Couldn\u2019t complete the request. Retry this draft or save the report file."],
    ["toString", "Couldn\u2019t complete the request. Retry this draft or save the report file."],
  ];
  for (const [code, text] of texts) assert.equal(p.eval(`supportReportError(${JSON.stringify(code)})`), text, String(code));

  // A refused prepare shows its code's text and keeps the form editable.
  type(p, "support-report-description", "x");
  click(p, '[data-action="prepare-support-report"]');
  p.transport.answer("POST", "/api/support/prepare", { ...REFUSED, error: { code: "capture_failed" } });
  await settle();
  assert.equal(feedback(p), texts[1][1]);
  assert.equal(p.$("#support-report-description").disabled, false);
  click(p, '[data-action="prepare-support-report"]');
  p.transport.fail("POST", "/api/support/prepare", new Error("bridge gone"));
  await settle();
  assert.equal(feedback(p), "Couldn\u2019t prepare the report. Check the app connection and try again.");
  p.close();

  // Sends: rate limits with and without a wait, a failed call, then the same draft again.
  const q = await preparedPage();
  const sends = () => q.transport.calls.filter((c) => c.path === "/api/support/send");
  const rate = texts[7][1];
  for (const [wait, expected] of [
    [30, `${rate} Try again in 30 seconds.`],
    [0, rate],
    [null, rate],
  ]) {
    click(q, '[data-action="send-support-report"]');
    assert.equal(feedback(q), "Sending report\u2026");
    assert.equal(q.$('[data-action="send-support-report"]').textContent, "Working\u2026");
    q.transport.answer("POST", "/api/support/send", { ...REFUSED, error: { code: "rate_limited", retry_after_seconds: wait } });
    await settle();
    assert.equal(feedback(q), expected, String(wait));
    assert.ok(q.$("#support-report-feedback").classList.contains("support-text-error"));
  }
  click(q, '[data-action="send-support-report"]');
  q.transport.fail("POST", "/api/support/send", new Error("no answer"));
  await settle();
  assert.equal(feedback(q), texts[3][1]);
  click(q, '[data-action="send-support-report"]');
  q.transport.answer("POST", "/api/support/send", { ...REFUSED, error: { code: "draft_expired" } });
  await settle();
  assert.equal(feedback(q), texts[9][1]);
  // A service that is not set up says so and what to set, after the code's text; no retry offered.
  const unset = loadRecord("support.send.no_server");
  assert.equal(unset.error.code, "not_configured");
  click(q, '[data-action="send-support-report"]');
  q.transport.answer("POST", "/api/support/send", unset);
  await settle();
  assert.equal(feedback(q), `${texts[13][1]} ${unset.error.message}`);
  assert.match(feedback(q), /base_url/);
  assert.doesNotMatch(feedback(q), /Retry/);
  assert.deepEqual(new Set(sends().map((c) => c.body.draft_id)), new Set([DRAFT.draft_id]));
  assert.equal(sends().length, 6);

  // The expired draft can still be saved; a cancelled dialog is no error; a failed save call says so.
  click(q, '[data-action="save-support-report"]');
  assert.equal(feedback(q), "Choose where to save the report\u2026");
  q.transport.answer("POST", "/api/support/save", loadRecord("support.save.cancelled"));
  await settle();
  assert.equal(feedback(q), "Save cancelled. Your draft is still ready.");
  assert.equal(q.$("#support-report-feedback").classList.contains("support-text-error"), false);
  click(q, '[data-action="save-support-report"]');
  q.transport.fail("POST", "/api/support/save", new Error("dialog crashed"));
  await settle();
  assert.equal(feedback(q), texts[11][1]);
  click(q, '[data-action="save-support-report"]');
  q.transport.answer("POST", "/api/support/save", loadRecord("support.save.saved"));
  await settle();
  assert.equal(feedback(q), "Report saved. You can attach the file when contacting support.");
  assert.equal(q.transport.calls.filter((c) => c.path === "/api/support/save").pop().body.draft_id, DRAFT.draft_id);
  assert.ok(q.$('[data-action="send-support-report"]'), "a saved draft can still be sent");
  q.close();
});

test("a draft the sender can't send: no Send, the reason and what to set, and the file can still be saved", async () => {
  const cardButtons = (p) => p.$$("#support-report-card .support-actions button").map((b) => [b.textContent, b.className]);
  const cases = [
    // The core's ready draft with no address, then with one.
    {
      record: "support.prepare.no_server",
      heading: "Ready to save",
      buttons: [["Save report file", "btn btn-primary"], ["Edit report", "btn btn-subtle"]],
      feedback: "Review the attachments, then save the report file. Nothing has been uploaded. This draft is kept until you edit it or close Mavrikon.",
      note: true,
      reason: "No server address is set: add base_url to the api section of config.yaml, or start Mavrikon with MAVRIKON_API_URL set.",
    },
    // An address the sender could use, but no credential: Send would fail when pressed.
    {
      record: "support.prepare.no_credential",
      heading: "Ready to save",
      buttons: [["Save report file", "btn btn-primary"], ["Edit report", "btn btn-subtle"]],
      feedback: "Review the attachments, then save the report file. Nothing has been uploaded. This draft is kept until you edit it or close Mavrikon.",
      note: true,
      reason: `${loadRecord("support.prepare.no_credential").server_problem}.`,
      words: "MAVRIKON_API_TOKEN",
    },
    {
      record: "support.prepare.ready",
      heading: "Ready to send",
      buttons: [["Send report", "btn btn-primary"], ["Save report file", "btn"], ["Edit report", "btn btn-subtle"]],
      feedback: "Review the attachments, then send your report. Nothing has been uploaded yet. This draft is kept until you edit it or close Mavrikon.",
      note: false,
    },
  ];
  for (const c of cases) {
    const p = await supportPage();
    type(p, "support-report-description", "The run stopped");
    click(p, '[data-action="prepare-support-report"]');
    const draft = loadRecord(c.record);
    p.transport.answer("POST", "/api/support/prepare", draft);
    await settle();
    assert.equal(p.$(".support-report-review > strong").textContent, c.heading, c.record);
    assert.deepEqual(cardButtons(p), c.buttons, c.record);
    assert.equal(feedback(p), c.feedback, c.record);
    const note = p.$("#support-send-unavailable");
    assert.equal(!!note, c.note, c.record);
    if (c.note) {
      assert.equal(
        note.textContent,
        "Sending isn\u2019t set up on this computer. Save the report file and attach it when you contact support. " +
          c.reason,
      );
      if (c.words) assert.ok(note.textContent.includes(c.words), note.textContent);
      // Nothing reaches the core by a way round the missing button.
      p.eval("runSupportReportAction('send')");
      await settle();
      assert.equal(p.transport.calls.filter((call) => call.path === "/api/support/send").length, 0);
      click(p, '[data-action="save-support-report"]');
      p.transport.answer("POST", "/api/support/save", loadRecord("support.save.saved"));
      await settle();
      assert.equal(feedback(p), "Report saved. You can attach the file when contacting support.");
      assert.equal(p.transport.calls.filter((call) => call.path === "/api/support/save").pop().body.draft_id, draft.draft_id);
      assert.ok(p.$("#support-send-unavailable"), "the reason stays after a save");
    }
    // Edit report takes the draft and its reason away.
    click(p, '[data-action="edit-support-report"]');
    assert.equal(p.$("#support-send-unavailable"), null);
    p.close();
  }
});

test("sent, new report and edit", async () => {
  const p = await preparedPage();
  type(p, "support-report-health", false); // locked: ignored
  assert.equal(p.eval("supportState.report.health"), true);
  const focusSend = p.$('[data-action="send-support-report"]');
  focusSend.focus();
  click(p, '[data-action="send-support-report"]');
  // Busy: the focus stays on the equivalent (disabled, so the first enabled) button.
  p.transport.answer("POST", "/api/support/send", {
    ...loadRecord("support.save.saved"),
    receipt: { report_id: "MR-7K3M9Q2A", received_at: "2026-03-14T12:00:01Z", retention_until: "2026-06-12T12:00:01Z", attachments: ["activity_log", "health"] },
  });
  await settle();
  assert.equal(p.$(".support-report-success").textContent, "Report sent. Your reference is MR-7K3M9Q2A.");
  assert.equal(p.$(".support-report-success strong").textContent, "MR-7K3M9Q2A");
  assert.equal(
    p.$(".support-report-success + .support-note").textContent,
    "Received attachments: Activity Log, Daily health summaries. Retained until 2026-06-12.",
  );
  assert.equal(feedback(p), "Thank you. Keep the report reference for follow-up.");
  const buttons = p.$$("#support-report-card button").map((b) => b.textContent);
  assert.deepEqual(buttons, ["New report"]);
  assert.equal(p.document.activeElement.textContent, "New report");
  p.eval("runSupportReportAction('send')");
  assert.equal(p.transport.calls.filter((c) => c.path === "/api/support/send").length, 1, "no send after a receipt");

  // A receipt without attachments or retention.
  p.eval("supportState.report.receipt = { report_id: 'MR-00000000', attachments: [] }; refreshSupportReport()");
  assert.equal(p.$(".support-report-success + .support-note").textContent, "Received attachments: none.");

  click(p, '[data-action="edit-support-report"]');
  assert.deepEqual(p.json("supportState.report"), {
    description: "", email: "", contact: false, screenshot: false, health: true,
    draft: null, busy: false, feedback: "", error: false, receipt: null,
  });
  assert.equal(p.$("#support-report-health").checked, true);
  assert.equal(p.$("#support-report-description").value, "");
  assert.equal(p.document.activeElement.id, "support-report-description");
  p.close();

  // Edit with a draft keeps the typed values.
  const q = await preparedPage();
  click(q, '[data-action="edit-support-report"]');
  assert.equal(q.$("#support-report-description").value, "  The run stopped  ");
  assert.equal(q.$("#support-report-description").disabled, false);
  assert.equal(q.eval("supportState.report.draft"), null);
  assert.equal(feedback(q), "");
  q.close();
});

test("the diagnostics summary", async () => {
  const p = await supportPage();
  const lines = () => p.text("diagnostics-summary").split("\n");
  const line = (label) => lines().find((l) => l.startsWith(label.padEnd(13, " ")));
  // Nothing loaded yet.
  assert.deepEqual(lines().map((l) => l.slice(0, 13)), [
    "app          ", "backend      ", "engine       ", "device       ", "screen       ", "scrcpy       ", "video        ",
    "decoder      ", "delivery     ", "updates      ", "settings     ", "stats        ", "automations  ", "wave_ocr     ",
    "perception   ", "last_error   ",
  ]);
  assert.equal(line("app"), "app          Mavrikon unknown raw=n/a");
  assert.equal(line("backend"), "backend      OFFLINE");
  assert.equal(line("engine"), "engine       running=false uptime=00:00:00 ticks=0");
  assert.equal(line("device"), "device       auto package=n/a");
  assert.equal(line("screen"), "screen       state=closed message=Viewer closed");
  assert.equal(line("scrcpy"), "scrcpy       codec=n/a decoder=idle native_control=false");
  assert.equal(line("video"), "video        paint_fps=0.0 mbps=0.0 transport_dropped=0 display_coalesced=0 decoder_resets=0 input_queue=0 decode_queue=0");
  assert.equal(line("decoder"), "decoder      preference=n/a");
  assert.equal(line("delivery"), "delivery     acknowledgment_error=none");
  assert.equal(line("updates"), "updates      state=unknown current=n/a latest=n/a checked=n/a error=none");
  assert.equal(line("settings"), "settings     poll_interval=n/a dry_run=n/a log_level=n/a");
  assert.equal(line("stats"), "stats        total_claims=0 last_24h=0");
  assert.equal(line("automations"), "automations  none");
  assert.equal(line("wave_ocr"), "wave_ocr     {}");
  assert.equal(line("last_error"), "last_error   none");

  // Loaded records.
  p.transport.open();
  const listed = loadRecord("automations.list");
  const automation = (name, changes) => ({ ...listed.find((a) => a.name === name), ...changes });
  const [control] = loadRecord("device_controls.list");
  p.transport.answer("GET", "/api/app-info", { ...loadRecord("app_info"), version: "1.31.0", raw: "1.31.0+0" });
  p.transport.answer("GET", "/api/engine/status", {
    ...loadRecord("engine.status.running"), uptime_seconds: 3725, tick_count: 42, battle: { wave: 7 }, perception: { screen: "battle" },
  });
  p.transport.answer("GET", "/api/automations", [
    automation("static_gem", { enabled: true, status: {} }),
    automation("moving_gem", { enabled: false, status: { state: "idle", clicks: 2 } }),
    automation("workshop_upgrades", { enabled: true }),
  ]);
  p.transport.answer("GET", "/api/stats", { ...loadRecord("stats"), total_claims: 12, last_24h: 3 });
  p.transport.answer("GET", "/api/settings", { ...loadRecord("settings"), adb_device: null, app_package: "", poll_interval: 2, dry_run: false, log_level: "info" });
  p.transport.answer("GET", "/api/device-controls", [{ ...control, key: "k", configured_device: "192.168.1.5:5555", app_package: "com.tower" }]);
  await settle();
  p.eval("applyUpdateStatus({ ok: true, state: 'available', current_version: '1.31.0', latest_version: '1.32.0', checked_at: '2026-03-14T11:00:00Z' })");
  p.eval("addLogEntry('Update check failed: timeout', 'event-engine')");
  assert.equal(line("app"), "app          Mavrikon 1.31.0 raw=1.31.0+0");
  assert.equal(line("backend"), "backend      CONNECTED");
  assert.equal(line("engine"), "engine       running=true uptime=01:02:05 ticks=42");
  assert.equal(line("device"), "device       192.168.1.5:5555 package=com.tower");
  assert.equal(line("updates"), "updates      state=available current=1.31.0 latest=1.32.0 checked=2026-03-14T11:00:00Z error=none");
  assert.equal(line("settings"), "settings     poll_interval=2 dry_run=false log_level=info");
  assert.equal(line("stats"), "stats        total_claims=12 last_24h=3");
  assert.equal(line("automations"), "automations  static_gem=on moving_gem=off workshop_upgrades=on");
  assert.equal(line("wave_ocr"), 'wave_ocr     {"wave":7}');
  assert.equal(line("perception"), 'perception   {"screen":"battle"}');
  const tail = lines().slice(-3);
  assert.deepEqual(tail.slice(0, 2), ['moving_gem {"state":"idle","clicks":2}', `workshop_upgrades ${JSON.stringify(automation("workshop_upgrades").status)}`]);
  assert.match(tail[2], /^last_error   \S+ Update check failed: timeout$/);
  assert.equal(p.text("diagnostics-summary").endsWith("\n"), false);
  p.close();
});

test("copy diagnostics: busy button, success and the fallback text on failure", async () => {
  let release;
  const copied = [];
  const p = await supportPage({
    before(window) {
      Object.defineProperty(window.navigator, "clipboard", {
        configurable: true,
        value: { writeText: (text) => new Promise((resolve, reject) => { copied.push(text); release = { resolve, reject }; }) },
      });
    },
  });
  click(p, "#support-copy-btn");
  const button = p.$("#support-copy-btn");
  assert.equal(button.disabled, true);
  assert.equal(button.textContent.trim(), "Copying\u2026");
  assert.equal(button.getAttribute("aria-busy"), "true");
  assert.equal(p.text("support-copy-feedback"), "Copying diagnostics\u2026");
  p.eval("copyDiagnosticsSummary()");
  assert.equal(copied.length, 1);
  assert.equal(copied[0], p.text("diagnostics-summary"));
  release.resolve();
  await settle();
  assert.equal(p.text("support-copy-feedback"), "Diagnostics copied. Paste them into your support message.");
  assert.equal(button.disabled, false);
  assert.equal(button.textContent.trim(), "Copy diagnostics");
  click(p, "#support-copy-btn");
  release.reject(new Error("denied"));
  await settle();
  assert.equal(p.text("support-copy-feedback"), "Couldn\u2019t copy diagnostics. Expand Technical diagnostics to select and copy the text.");
  assert.ok(p.$("#support-copy-feedback").classList.contains("support-text-error"));
  p.close();
});
