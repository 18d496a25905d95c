// The profile modules under node: the game-data library, the view model, the icon set and
// the tabs renderer, loaded as the page loads them (globals) and read back as exports.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { FRONTEND_DIR } from "./page.mjs";
import { makeExport } from "./tool-export.mjs";

const require = createRequire(import.meta.url);
// The renderers escape with the page script's escaper, a global of the page: its utilities
// part is loaded as the page loads it.
vm.runInThisContext(fs.readFileSync(path.join(FRONTEND_DIR, "app/10-utilities.js"), "utf8"), { filename: "10-utilities.js" });
export const lib = require(path.join(FRONTEND_DIR, "vendor/game-data.js"));
export const GameProfileData = require(path.join(FRONTEND_DIR, "profile-data.js"));
export const GameIcons = require(path.join(FRONTEND_DIR, "game-icons.js"));
export const GameProfileView = require(path.join(FRONTEND_DIR, "profile-view.js"));

// The model of a generated export (options of makeExport), built as the page builds it.
export function modelOf(options = {}, library = lib) {
  const ex = makeExport(options);
  const text = JSON.stringify(ex);
  const root = library.decodeInflatedSave(new TextEncoder().encode(text));
  return GameProfileData.build(library, root, JSON.parse(text), { exportedAt: ex.ExportedAt, now: Date.parse(ex.ExportedAt) });
}

// A library whose named members throw.
export function breaking(...names) {
  const copy = Object.assign({}, lib);
  for (const name of names) {
    copy[name] = () => {
      throw new Error(`${name} broke`);
    };
  }
  return copy;
}
