// The game-data library against the one game-data file the core's catalogue comes from: its
// save readers name each card, lab and workshop upgrade as the file does, at the file's save
// positions and with its maxima, and the workshop panel's lists are the file's names.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { FRONTEND_DIR } from "./support/page.mjs";

const require = createRequire(import.meta.url);
const lib = require(path.join(FRONTEND_DIR, "vendor/game-data.js"));
const data = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, "../src/game_profile/catalog.json"), "utf8"));

test("labs: the save's research index is the file's id, with its name, category and number of levels", () => {
  const researches = lib.readLabsFromSaveRoot({ researchLevel: data.research.map(() => 1) }).researches;
  assert.equal(researches.length, data.research.length);
  for (const row of data.research) {
    const read = researches[row.id];
    assert.equal(read.index, row.id);
    assert.equal(read.name, row.name || "", `research ${row.id}`);
    if (!row.name) continue;
    assert.equal(read.category, row.category, row.name);
    const lab = lib.findToolLabBySlug(read.slug);
    assert.equal(lab.index, row.id, row.name);
    assert.equal(lab.levels.length, row.max_level, row.name);
  }
  // Research the game added after the file reads by its index, without a name.
  const longer = lib.readLabsFromSaveRoot({ researchLevel: Array(data.research.length + 1).fill(2) }).researches;
  assert.deepEqual([longer.at(-1).index, longer.at(-1).name, longer.at(-1).level], [data.research.length, "", 2]);
});

test("the catalogue names the library its rows come from", () => {
  assert.equal(data.source, lib.SOURCE_URL);
});

test("cards: each save slot has the file's name, and every named card has its template", () => {
  const cards = lib.readCardsFromSaveRoot({ cardLevel: data.cards.map(() => 1) });
  assert.deepEqual(cards.map((c) => c.name), data.cards.map((c) => c.name || ""));
  const named = data.cards.filter((c) => c.name).map((c) => c.name).sort();
  assert.deepEqual(lib.CARD_TEMPLATES.map((t) => t.name).sort(), named);
});

test("workshop: stats at the file's save positions with its names and maxima, and the panel's lists", () => {
  const panel = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, "workshop-upgrades.json"), "utf8"));
  const defs = lib.getWorkshopStatDefinitions();
  for (const [category, rows] of Object.entries(data.workshop)) {
    const mine = defs.filter((d) => d.category === category);
    assert.deepEqual(mine.map((d) => [d.position, d.name, d.maxLevel]), rows.map((r) => [r.id, r.name, r.max_level]), category);
    assert.deepEqual(panel[category], rows.map((r) => r.name), category);
    // A stat's value table runs to its maximum, so the maximum's value is known.
    for (const d of mine) assert.equal(d.values.length, d.maxLevel + 1, d.name);
  }
  // The coin inputs read Coins / Kill Bonus by its own key.
  assert.equal(lib.coinsPerKillWorkshopValue(3), lib.workshopStatValue(defs.find((d) => d.name === "Coins / Kill Bonus").key, 3));
  assert.notEqual(lib.coinsPerKillWorkshopValue(3), null);
});

test("planner rows that are labs buy up to the file's maximum of that lab", () => {
  const fold = (s) => String(s).toLowerCase().replace(/[^a-z0-9]/g, "");
  const maxima = new Map(data.research.filter((r) => r.name).map((r) => [fold(r.name), r.max_level]));
  const labRows = [...lib.EFFECTIVE_ECONOMY_UPGRADES, ...lib.EFFECTIVE_DAMAGE_UPGRADES].filter((r) => maxima.has(fold(r.sheetName)));
  assert.ok(labRows.some((r) => r.sheetName === "Attack Speed"), "the damage path's Attack Speed lab");
  for (const r of labRows) assert.equal(r.maxLevel, maxima.get(fold(r.sheetName)), r.id);
});
