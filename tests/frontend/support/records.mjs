// The core's records as the real code answers them, written by the build
// (frontend_record_fixtures) into MAVRIKON_RECORDS_DIR, else <repo>/build/frontend-records.
// Records are named "<area>.<state>" ("game_profile.save_only", "event.engine_started").
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export function recordsDir() {
  return process.env.MAVRIKON_RECORDS_DIR || path.resolve(here, "../../../build/frontend-records");
}

const cache = new Map();

function parsed(name) {
  if (!cache.has(name)) {
    const file = path.join(recordsDir(), `${name}.json`);
    if (!fs.existsSync(file)) {
      throw new Error(`no record "${name}" in ${recordsDir()} (build the project to write the records)`);
    }
    cache.set(name, fs.readFileSync(file, "utf8"));
  }
  return JSON.parse(cache.get(name));
}

// A fresh deep copy of the record: a test may change it freely.
export function loadRecord(name) {
  return parsed(name);
}

// Every record's name, sorted.
export function recordNames() {
  return fs
    .readdirSync(recordsDir())
    .filter((f) => f.endsWith(".json"))
    .map((f) => f.slice(0, -5))
    .sort();
}

// A record the page reads through a watch: every read of a field the record lacks is noted in
// `misses` as "<record>:<path>" (a page reading a name the core does not write is drift). Array
// elements and inherited members (length, map, then…) are not fields.
export function watchedRecord(name, misses) {
  return watch(loadRecord(name), name, name, misses, new WeakMap());
}

function watch(value, record, at, misses, seen) {
  if (value === null || typeof value !== "object") return value;
  if (seen.has(value)) return seen.get(value);
  const proxy = new Proxy(value, {
    get(target, key, receiver) {
      const v = Reflect.get(target, key, receiver);
      if (typeof key === "symbol" || key === "toJSON") return v;
      // Promise resolution and the fake transport look for these on every answer.
      if (at === record && (key === "then" || key === "reject")) return v;
      const index = Array.isArray(target) && /^\d+$/.test(key);
      if (!(key in target)) {
        if (!index) misses.add(`${record}:${at}.${key}`);
        return v;
      }
      if (!Object.prototype.hasOwnProperty.call(target, key)) return v;
      return watch(v, record, index ? `${at}[]` : `${at}.${key}`, misses, seen);
    },
  });
  seen.set(value, proxy);
  return proxy;
}
