// Rules over the front end's own files: attribute values are quoted and escaped as
// attributes, no top-level name is defined twice across the page script's parts, each part
// keeps its changing state in one record rather than in loose top-level variables, and the
// folder holds only what the window serves.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { FRONTEND_DIR } from "./support/page.mjs";

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

const scripts = walk(FRONTEND_DIR).filter((f) => f.endsWith(".js"));

// An attribute value from data must be quoted and go through escapeAttr.
export function injectionFindings(name, text) {
  const findings = [];
  text.split("\n").forEach((line, i) => {
    if (line.includes('="${escapeHtml(')) findings.push(`${name}:${i + 1}: attribute escaped as text`);
    if (/=\$\{/.test(line)) findings.push(`${name}:${i + 1}: unquoted attribute value`);
  });
  return findings;
}

// Top-level declarations of one part of the page script.
export function topLevelNames(text) {
  const names = [];
  for (const line of text.split("\n")) {
    const m = /^(?:async\s+)?(?:function\*?|let|const|var|class)\s+([A-Za-z_$][\w$]*)/.exec(line);
    if (m) names.push(m[1]);
  }
  return names;
}

// Top-level variables a part rebinds, and top-level constants bound to a container that starts
// empty (there to be filled): its state belongs in the part's one record, so every write to it
// reads as that record's. A container built with its entries is a table, not state.
export function looseStateFindings(name, text) {
  const findings = [];
  text.split("\n").forEach((line, i) => {
    const m = /^(let|var)\s+([A-Za-z_$][\w$]*)/.exec(line);
    if (m) findings.push(`${name}:${i + 1}: top-level ${m[1]} ${m[2]}`);
    const c = /^const\s+([A-Za-z_$][\w$]*)\s*=\s*(?:new\s+(?:Map|Set|WeakMap|WeakSet|Array)\s*\(\s*\)|\[\s*\]|\{\s*\})\s*;/.exec(line);
    if (c) findings.push(`${name}:${i + 1}: top-level const ${c[1]} holds an empty container`);
  });
  return findings;
}

test("the rules catch what they are for", () => {
  assert.deepEqual(injectionFindings("a.js", 'x = `<a title="${escapeHtml(t)}">`;'), ["a.js:1: attribute escaped as text"]);
  assert.deepEqual(injectionFindings("a.js", "x = `<a title=${t}>`;"), ["a.js:1: unquoted attribute value"]);
  assert.deepEqual(injectionFindings("a.js", 'x = `<a title="${escapeAttr(t)}">${escapeHtml(t)}</a>`;'), []);
  assert.deepEqual(looseStateFindings("a.js", "let a = 1;\nvar b;\nconst state = { c: 0 };\nfunction f() {\n  let d = 2;\n}"), ["a.js:1: top-level let a", "a.js:2: top-level var b"]);
  assert.deepEqual(
    looseStateFindings("a.js", [
      "const seen = new Map();", "const queue = [];", "const byKey = {};", "const tags = new Set( );",
      "const NAMES = new Set([\"a\", \"b\"]);", "const ORDER = [\"x\", \"y\"];", "const state = { draft: new Map() };",
      "const START = new Uint8Array([0, 0, 0, 1]);", "function f() {", "  const local = new Map();", "}",
    ].join("\n")),
    ["a.js:1: top-level const seen holds an empty container", "a.js:2: top-level const queue holds an empty container",
     "a.js:3: top-level const byKey holds an empty container", "a.js:4: top-level const tags holds an empty container"],
  );
  assert.deepEqual(topLevelNames("function a() {}\nasync function b() {}\nconst c = 1;\nlet d;\n  const inner = 2;\nclass E {}"), ["a", "b", "c", "d", "E"]);
});

test("no front-end script writes an attribute value unquoted or escaped as text", () => {
  assert.ok(scripts.length > 0);
  const findings = scripts.flatMap((f) => injectionFindings(path.relative(FRONTEND_DIR, f), fs.readFileSync(f, "utf8")));
  assert.deepEqual(findings, []);
});

test("no name is defined twice across the parts of the page script", () => {
  const seen = new Map();
  const twice = [];
  const parts = fs.readdirSync(path.join(FRONTEND_DIR, "app")).filter((f) => f.endsWith(".js")).sort();
  assert.equal(parts[parts.length - 1], "99-start.js");
  for (const part of parts) {
    for (const name of topLevelNames(fs.readFileSync(path.join(FRONTEND_DIR, "app", part), "utf8"))) {
      if (seen.has(name)) twice.push(`${name}: ${seen.get(name)} and ${part}`);
      else seen.set(name, part);
    }
  }
  assert.deepEqual(twice, []);
});

test("no part of the page script keeps its state in top-level variables", () => {
  const dir = path.join(FRONTEND_DIR, "app");
  const parts = fs.readdirSync(dir).filter((f) => f.endsWith(".js")).sort();
  assert.ok(parts.length > 0);
  assert.deepEqual(parts.flatMap((part) => looseStateFindings(part, fs.readFileSync(path.join(dir, part), "utf8"))), []);
});

test("the front-end folder holds only served files", () => {
  const served = /\.(html|js|css|json|png|jpe?g|svg|txt|md)$/;
  const stray = walk(FRONTEND_DIR)
    .map((f) => path.relative(FRONTEND_DIR, f))
    .filter((f) => !served.test(f) || /(^|\/)(tests?|node_modules)\//.test(f) || /\.test\./.test(f));
  assert.deepEqual(stray, []);
  // The joined files exist only as their parts.
  assert.equal(fs.existsSync(path.join(FRONTEND_DIR, "app.js")), false);
  assert.equal(fs.existsSync(path.join(FRONTEND_DIR, "styles.css")), false);
  // The start page loads the transport, then the page script, and nothing else.
  const html = fs.readFileSync(path.join(FRONTEND_DIR, "index.html"), "utf8");
  assert.deepEqual([...html.matchAll(/<script\b[^>]*src="([^"]*)"/g)].map((m) => m[1]), ["/transport.js", "/app.js"]);
  assert.equal(/<script\b(?![^>]*\bsrc=)/.test(html), false, "no inline script");
  assert.equal(/\son[a-z]+=/i.test(html), false, "no inline handler");
});

test("only the transport touches the shell's bridge object", () => {
  const touching = scripts.filter((f) => fs.readFileSync(f, "utf8").includes("__MAVRIKON__")).map((f) => path.relative(FRONTEND_DIR, f));
  assert.deepEqual(touching, ["transport.js"]);
});
