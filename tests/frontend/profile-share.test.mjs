// The share pages laid out from models of generated exports: which pages exist, their
// numbering, a failing page skipped, and no page naming the player.
import test from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { FRONTEND_DIR } from "./support/page.mjs";
import { GameProfileData, modelOf } from "./support/profile.mjs";

const require = createRequire(import.meta.url);
const GameProfileShare = require(path.join(FRONTEND_DIR, "profile-share.js"));
const env = (extra) => Object.assign({ format: GameProfileData.format, onError: () => {} }, extra);
const only = (model, keep) => {
  const out = Object.assign({}, model);
  for (const key of GameProfileData.SECTIONS) if (!keep.includes(key)) out[key] = null;
  return out;
};

test("pages follow their conditions and are numbered without gaps", () => {
  const full = modelOf({ userName: "Zed Quasar" });
  const all = GameProfileShare.pages(full, env());
  assert.deepEqual(all.map((p) => p.key), GameProfileShare.PAGES.map((p) => p.key));
  assert.deepEqual(all.map((p) => p.file).slice(0, 3), ["01-profile.png", "02-tiers.png", "03-tournaments.png"]);
  for (const page of all) {
    assert.match(page.file, /^\d\d-[a-z0-9-]+\.png$/);
    assert.equal(page.html.includes("Zed Quasar"), false, page.key);
    assert.equal(page.html.includes("SIM0001"), false, page.key);
  }
  const three = GameProfileShare.pages(only(full, ["meta", "overview", "workshop", "lifetime"]), env());
  assert.deepEqual(three.map((p) => [p.file, p.title]), [["01-profile.png", "Tower Profile"], ["02-workshop.png", "Workshop"], ["03-lifetime.png", "Lifetime Stats"]]);
  assert.ok(three[0].html.includes("Playing since Mar 2024"));
  assert.ok(three[0].html.includes("Current as of Dec 10, 2026"));

  // A page whose body throws is skipped and reported; the next one takes its number.
  const errors = [];
  const broken = Object.assign({}, full, { tiers: Object.assign({}, full.tiers, { rows: full.tiers.rows.concat([{ unlocked: true, wave: 1, get conditions() { throw new Error("bad tier"); } }]) }) });
  const pages = GameProfileShare.pages(broken, env({ onError: (e) => errors.push(e.message) }));
  assert.deepEqual(errors, ["bad tier"]);
  assert.deepEqual(pages.slice(0, 2).map((p) => p.file), ["01-profile.png", "02-tournaments.png"]);

  const bare = modelOf({ runs: 0, extra: { TournamentRecords: [], RelicsUnlocked: [], WrappedStats: [], BannedPerksIndex: [], AutoPickOrder: [] } });
  const keys = GameProfileShare.pages(bare, env()).map((p) => p.key);
  for (const absent of ["tournaments", "relics", "year", "perks"]) assert.equal(keys.includes(absent), false, absent);
});
