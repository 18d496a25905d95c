// The window's start page in jsdom: the built index.html and app.js, with a fake
// `transport` whose calls the test answers, in any order, and a fake clock.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";
import { FakeClock } from "./clock.mjs";
import { loadRecord, recordNames } from "./records.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const FRONTEND_DIR = path.resolve(here, "../../../frontend");

// The joined page script as the build serves it (MAVRIKON_SITE_DIR, set by the test
// registration); without a build folder the parts are joined the same way here.
export function builtAppScript() {
  const site = process.env.MAVRIKON_SITE_DIR;
  if (site) return fs.readFileSync(path.join(site, "app.js"), "utf8");
  const dir = path.join(FRONTEND_DIR, "app");
  return fs
    .readdirSync(dir)
    .filter((f) => f.endsWith(".js"))
    .sort()
    .map((f) => {
      const text = fs.readFileSync(path.join(dir, f), "utf8");
      return text.endsWith("\n") ? text : text + "\n";
    })
    .join("");
}

function pageMarkup() {
  const html = fs.readFileSync(path.join(FRONTEND_DIR, "index.html"), "utf8");
  // The scripts are added by the loader, after the fakes are in place.
  return html.replace(/<script\b[^>]*><\/script>/g, "");
}

// A fake of the page's transport. Every call waits until the test answers it, unless
// `answers` holds a value (or a function of the call) for its "METHOD path".
export class FakeTransport {
  constructor(answers = {}) {
    this.answers = answers;
    this.calls = [];
    this.handlers = null;
    this.closed = false;
  }

  record(method, path, body) {
    let resolve, reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const call = { method, path, body, settled: false, resolve, reject, promise };
    call.answer = (value) => {
      call.settled = true;
      resolve(value);
    };
    call.fail = (error) => {
      call.settled = true;
      reject(error);
    };
    this.calls.push(call);
    const key = `${method} ${path}`;
    if (Object.prototype.hasOwnProperty.call(this.answers, key)) {
      const auto = this.answers[key];
      const value = typeof auto === "function" ? auto(call) : auto;
      if (value instanceof Error || (value && value.reject !== undefined)) call.fail(value.reject ?? value);
      else call.answer(value);
    }
    return promise;
  }

  // The page-side object: get/post/patch as the real layer answers them.
  api() {
    const wrap = (value) => ({
      ok: true,
      status: 200,
      json: () => Promise.resolve(value === null || value === undefined ? {} : value),
      text: () => Promise.resolve(JSON.stringify(value)),
    });
    return {
      get: (p) => this.record("GET", p).then((v) => (v === null || v === undefined ? {} : v)),
      post: (p, body) => this.record("POST", p, body).then(wrap),
      patch: (p, body) => this.record("PATCH", p, body).then(wrap),
      connectEvents: (handlers) => {
        this.handlers = handlers || {};
        return { close: () => (this.closed = true) };
      },
      // The call's body holds the page's onEvent, through which a test sends channel messages.
      startScreenStream: (options) => this.record("STREAM", "start", options),
      stopScreenStream: () => this.record("STREAM", "stop"),
      getScreenStreamStatus: () => this.record("STREAM", "status"),
      acknowledgeScreenVideo: () => Promise.resolve(),
      sendScreenControl: (e) => this.record("CONTROL", "event", e),
    };
  }

  // Calls of one "METHOD path" (query included) still waiting, oldest first.
  waiting(method, p) {
    return this.calls.filter((c) => !c.settled && c.method === method && c.path === p);
  }

  // Answers the oldest waiting call of that method and path (or the `index`-th).
  answer(method, p, value, index = 0) {
    const call = this.waiting(method, p)[index];
    if (!call) throw new Error(`no waiting call ${method} ${p}`);
    call.answer(value);
    return call;
  }

  fail(method, p, error, index = 0) {
    const call = this.waiting(method, p)[index];
    if (!call) throw new Error(`no waiting call ${method} ${p}`);
    call.fail(error);
    return call;
  }

  // The event connection: open it, deliver payloads, or fail it.
  open() {
    this.handlers.onOpen && this.handlers.onOpen();
  }
  emit(payload) {
    this.handlers.onMessage && this.handlers.onMessage(payload);
  }
  failEvents(error) {
    this.handlers.onError && this.handlers.onError(error);
    this.handlers.onClose && this.handlers.onClose({ code: 0, reason: String(error), wasClean: false });
  }
}

// Lets promise chains of the page settle.
export async function settle(rounds = 8) {
  for (let i = 0; i < rounds; i += 1) await new Promise((r) => setImmediate(r));
}

// Opens the page. Options: `answers` (auto answers of the transport), `storage` (local
// storage items set before the scripts run), `clock` (a FakeClock), `before(window)`,
// `resources` (a jsdom resource loader for scripts the page adds itself).
export async function openPage(options = {}) {
  const clock = options.clock || new FakeClock();
  const transport = new FakeTransport(options.answers || {});
  const warnings = [];
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("warn", (...args) => warnings.push(args.map(String).join(" ")));
  virtualConsole.on("error", (...args) => errors.push(args.map(String).join(" ")));
  virtualConsole.on("jsdomError", (e) => errors.push(String(e && (e.stack || e.message || e))));
  const dom = new JSDOM(pageMarkup(), {
    url: "http://localhost/index.html",
    runScripts: "dangerously",
    pretendToBeVisual: true,
    virtualConsole,
    ...(options.resources ? { resources: options.resources } : {}),
    beforeParse(window) {
      clock.install(window);
      for (const [k, v] of Object.entries(options.storage || {})) window.localStorage.setItem(k, v);
      window.transport = transport.api();
      if (options.before) options.before(window);
    },
  });
  const { window } = dom;
  const script = window.document.createElement("script");
  script.textContent = builtAppScript();
  window.document.body.appendChild(script);
  await settle();
  if (errors.length) throw new Error("page script failed: " + errors.join("\n"));
  return {
    dom,
    window,
    document: window.document,
    transport,
    clock,
    warnings,
    errors,
    // Evaluates an expression in the page, where its shared records and functions live.
    eval: (expression) => window.eval(expression),
    // The same, as plain data of this realm (deepEqual compares prototypes).
    json: (expression) => {
      const value = window.eval(expression);
      return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    },
    $: (selector) => window.document.querySelector(selector),
    $$: (selector) => Array.from(window.document.querySelectorAll(selector)),
    text: (id) => {
      const el = window.document.getElementById(id);
      return el ? el.textContent : null;
    },
    close: () => window.close(),
  };
}

// One event of each kind as the core sends it, written by the record generator
// (build/frontend-records/event.<kind>.json).
export function eventFixture(kind) {
  return loadRecord(`event.${kind}`);
}

// A variant of a kind's event: the core's payload with only `changes` made (a change to
// undefined leaves the field out).
export function eventVariant(kind, changes = {}) {
  const out = Object.assign(eventFixture(kind), changes);
  for (const [k, v] of Object.entries(changes)) if (v === undefined) delete out[k];
  return out;
}

// Every kind the core sends, sorted.
export function eventFixtureKinds() {
  return recordNames()
    .filter((n) => /^event\.[^.]+$/.test(n))
    .map((n) => n.slice("event.".length));
}
