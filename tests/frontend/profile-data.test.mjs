// The profile view model on generated tool exports: the formatters, section isolation,
// unknown items, share rows and the section rules that decide what the tabs show.
import test from "node:test";
import assert from "node:assert/strict";
import { GameProfileData, lib, modelOf, breaking } from "./support/profile.mjs";

const f = GameProfileData.format;

test("formatters", () => {
  const cases = [
    ["fmt", [999999.4], "999,999"],
    ["fmt", [1234567], "1.23M"],
    ["fmt", [-2.5e9], "-2.50B"],
    ["fmt", [1e15], "1.00q"],
    ["fmt", ["nonsense"], "0"],
    ["fmtInt", [1234.6], "1,235"],
    ["fmtMult", [150], "×150"],
    ["fmtMult", [12.34], "×12.3"],
    ["fmtMult", [2.5], "×2.5"],
    ["fmtMult", [1.2345], "×1.235"],
    ["fmtDuration", [90061], "1d 1h 1m"],
    ["fmtDuration", [3720], "1h 02m"],
    ["fmtDuration", [65], "1m 05s"],
    ["fmtDuration", [-5], "0s"],
    ["fmtSpan", [new Date(2024, 2, 15), new Date(2026, 11, 10)], "2 years, 8 months"],
    ["fmtSpan", [new Date(2025, 0, 31), new Date(2025, 1, 28)], "0 months"],
    ["fmtSpan", [new Date(2025, 0, 1), new Date(2026, 0, 1)], "1 year"],
    ["fmtSpan", [new Date(2026, 0, 1), new Date(2025, 0, 1)], "0 months"],
    ["fmtAge", [new Date(0), 59000], "just now"],
    ["fmtAge", [new Date(0), 86400000 * 3], "3 days ago"],
    ["fmtTime", [new Date(2026, 0, 1, 0, 5)], "12:05 AM"],
    ["pct", [1, 3], 33],
    ["pct", [1, 0], 0],
    ["monogram", ["Tower Player"], "TP"],
    ["monogram", ["McKay"], "MK"],
    ["monogram", ["solo"], "SO"],
    ["monogram", ["élan vital"], "LV"],
    ["monogram", ["!!"], "··"],
    ["monogram", [""], "··"],
  ];
  for (const [name, args, want] of cases) assert.equal(f[name](...args), want, `${name}(${args.join(", ")})`);
  assert.equal(GameProfileData.labelFromKey("CoinsEarnedCPWThisRound"), "Coins earned per wave");
  assert.equal(GameProfileData.labelFromKey("TotalCellsEarned_v2"), "Total cells earned");
});

test("a throwing reader blanks only its own section and is listed once", () => {
  const cases = [
    ["readCardsFromSaveRoot", "cards"],
    ["readModulesFromSaveRoot", "modules"],
    ["readLabsFromSaveRoot", "labs"],
    ["listPerkCatalogRows", "perks"],
  ];
  for (const [member, section] of cases) {
    const m = modelOf({}, breaking(member));
    assert.deepEqual(m.errors.filter((e) => e.section === section).map((e) => e.message), [`${member} broke`], member);
    for (const other of GameProfileData.SECTIONS) {
      if (other === section || (section === "labs" && other === "labs")) continue;
      if (section === "perks") continue; // the perk catalogue only loses names
      assert.notEqual(m[other], null, `${member} also blanked ${other}`);
    }
    if (section !== "perks") assert.equal(m[section], null);
  }
  // Later sections read a blanked one as absent.
  const m = modelOf({}, breaking("readCardsFromSaveRoot"));
  assert.equal(m.overview.rings.some((r) => r.key === "cards"), false);
  assert.equal(m.presets.rows[0].parts.cards, null);
});

test("unknown items are recorded once per kind and id, with where they were met", () => {
  const m = modelOf({ extra: { PerksPicked: [{ Wave: 1, Perk: 77 }, { Wave: 9, Perk: 77 }], AutoPickOrder: [77, 0] } });
  const perk = m.unknowns.filter((u) => u.kind === "Perk" && u.id === 77);
  assert.deepEqual(perk, [{ kind: "Perk", id: 77, note: "picked in the current run" }]);
  // Shown by number and still counted.
  assert.deepEqual(m.currentRun.perks.map((p) => p.name), ["Perk #77", "Perk #77"]);
  assert.equal(m.perks.ranking[0].name, "Perk #77");
  const kinds = new Set(m.unknowns.map((u) => `${u.kind}#${u.id}`));
  assert.equal(kinds.size, m.unknowns.length);
  for (const want of ["Card#17", "Module#99", "Module substat#42", "Relic#8", "Workshop level#Max Recovery"]) assert.ok(kinds.has(want), want);
});

test("share rows: an Other row only when more than 0.1% of the total is unexplained", () => {
  const run = (coins, known) => ({ BattleDate: "2026-12-01T00:00:00Z", Tier: 1, Wave: 10, RealTime: 3600, CoinsEarned: coins, CoinsFromGoldenTower: known * 0.75, CoinsFromOrbs: known * 0.25 });
  const cases = [
    [1000000, 999000, null],
    [1000000, 998000, 2000],
    [1000000, 1000000, null],
    [1000000, 1200000, null],
    [1000000, 0, undefined],
  ];
  for (const [coins, known, other] of cases) {
    const m = modelOf({ runs: 0, extra: { BattleHistory: [run(coins, known)] } });
    const rows = m.battle.runs[0].coinSources;
    const row = rows.find((r) => r.name === "Other");
    if (other === undefined) assert.deepEqual(rows, [], "no sources at all");
    else if (other === null) assert.equal(row, undefined, `known ${known}`);
    else {
      assert.equal(row.value, other);
      assert.equal(rows[rows.length - 1], row, "Other comes last");
      assert.equal(row.color, "#5b6380");
    }
    if (rows.length) {
      assert.equal(rows[0].rel, 1);
      const grand = Math.max(coins, known);
      assert.ok(Math.abs(rows.reduce((a, r) => a + r.share, 0) - (row ? 1 : known / grand)) < 1e-9);
    }
  }
});

test("battle summary and the current run's reference", () => {
  const none = modelOf({ runs: 0 });
  assert.equal(none.battle.runs.length, 0);
  assert.equal(none.battle.avgCph, 0);
  assert.equal(none.battle.best, null);
  assert.equal(none.currentRun.reference.runs, 0);
  assert.equal(none.currentRun.reference.progress, 0);

  // The farming average weighs runs by their hours, not the mean of their rates.
  const runs = [
    { BattleDate: "2026-12-01T00:00:00Z", Tier: 10, Wave: 100, RealTime: 3600, CoinsEarned: 100 },
    { BattleDate: "2026-12-02T00:00:00Z", Tier: 10, Wave: 300, RealTime: 3 * 3600, CoinsEarned: 900 },
    { BattleDate: "2026-12-03T00:00:00Z", Tier: 9, Wave: 300, RealTime: 7200, CoinsEarned: 50, IsTournament: true },
  ];
  const m = modelOf({ runs: 0, extra: { BattleHistory: runs, CurrentTier: 10, CurrentWave: 100, RealTimeThisRound: 3600 } });
  assert.equal(m.battle.avgCph, 250);
  assert.equal(m.battle.best.n, 2, "the first run on a tie");
  assert.equal(m.battle.runs[2].league, "Platinum");
  // Two farming runs at the current tier are not enough: all farming runs, sameTier false.
  assert.equal(m.currentRun.reference.sameTier, false);
  assert.equal(m.currentRun.reference.runs, 2);
  assert.equal(m.currentRun.reference.medianWave, 200);
  assert.equal(m.currentRun.reference.progress, 0.5);
});

test("workshop presets: an unsaved current preset shows the live levels, other unsaved ones are empty", () => {
  const m = modelOf();
  const [current, other] = m.workshop.presets;
  assert.equal(current.source, "live");
  assert.equal(current.empty, false);
  assert.equal(other.empty, true);
  assert.equal(m.workshop.live, current);
  // A level above the catalogue maximum is kept and counts as maxed.
  const max = current.categories[2].stats.find((s) => s.name === "Max Recovery");
  assert.deepEqual([max.level, max.atMax, max.overMax], [200, true, true]);

  const saved = Array(50).fill(0);
  saved[10] = 7; // preset 1 holds a level
  const n = modelOf({ extra: { PresetUpgradeWorkshopLevel: saved } });
  assert.equal(n.workshop.presets[0].source, "live", "the unsaved current preset still shows the live levels");
  assert.deepEqual([n.workshop.presets[1].source, n.workshop.presets[1].empty], ["preset", false]);
  assert.equal(n.workshop.presets[1].categories[0].stats[0].level, 7);
  assert.equal(n.workshop.presets[2].empty, true);
  assert.equal(n.workshop.live.index, 0);
  const moved = modelOf({ extra: { PresetUpgradeWorkshopLevel: saved, CurrentWorkshopPreset: 2 } });
  assert.equal(moved.workshop.presets[0].empty, true);
  assert.equal(moved.workshop.live.index, 2);
});

test("cards, modules and milestones follow their rules", () => {
  const m = modelOf();
  const damage = m.cards.cards.find((c) => c.name === "Damage");
  assert.deepEqual([damage.atMax, damage.spare, damage.nextCopies, damage.value], [true, 40, 0, 3]);
  const regen = m.cards.cards.find((c) => c.name === "Health Regen");
  assert.equal(regen.nextCopies, lib.CARD_SAVE_LEVEL_COPY_REQUIREMENTS[4] - lib.CARD_SAVE_LEVEL_COPY_REQUIREMENTS[3]);
  assert.equal(m.cards.cards.some((c) => c.index === 8), false, "a retired slot is skipped");
  assert.deepEqual(m.cards.presets[0].slots, [0, 1, 2, 4, 10, null], "cut to the unlocked slots");
  assert.deepEqual(m.cards.presets[1].slots, [0, 2, 6, 7, null, null]);

  const slots = (rarity, level) => modelOf({ extra: { Modules: [{ Guid: "x", InfoIndex: 3, Rarity: rarity, Level: level, Effects: [1, 2, 3, 4, 5, 6, 7, 8] }], EquippedModuleGuids: [] } }).modules.inventory[0];
  const cases = [[0, 300, 1], [5, 141, 5], [5, 140, 4], [3, 40, 2], [9, 241, 8]];
  for (const [rarity, level, want] of cases) {
    const row = slots(rarity, level);
    assert.equal(row.substatSlots, want, `${row.rarity} at ${level}`);
    assert.equal(row.subs.length, Math.min(want, 8));
  }
  assert.equal(m.modules.presets[0].missing, 1, "an assist guid that names no module");

  for (const tier of m.milestones.tiers) {
    if (tier.premiumOwned) continue;
    assert.ok(tier.premium.every((r) => r.locked && !r.ready), `tier ${tier.tier}`);
  }
  const t1 = m.milestones.tiers.find((t) => t.tier === 1);
  assert.equal(t1.premiumOwned, true);
  assert.ok(t1.premium.some((r) => r.ready));
});

test("tiers, tournaments, year and lifetime read the export's counters", () => {
  const m = modelOf();
  assert.equal(m.tiers.rows.find((r) => r.tier === 1).conditions.damage, 5000);
  assert.equal(m.tiers.highest.tier, 11);
  assert.equal(m.tournaments.records.at(-1).move, "latest");
  assert.equal(m.tournaments.records[3].move, "promoted");
  const y = m.year.latest;
  assert.deepEqual([y.year, y.partial, y.prevYear], [2026, true, 2025]);
  assert.deepEqual(y.nemesis, { name: "boss", count: 150, share: 150 / 230, deathRuns: 230 });
  assert.deepEqual(y.heroStats.map((h) => h.label), ["Battles", "Waves cleared", "Enemies destroyed", "Golden Tower coins", "Modules earned", "Promotions"]);
  const coins = m.lifetime.groups.find((g) => g.name === "Coins");
  assert.equal(coins.splitTotal, 5e14);
  assert.equal(coins.rows.find((r) => r.key === "TotalCoinsEarnedFromGoldenTower").share, 0.6);
  assert.equal(m.lifetime.rows.find((r) => r.key === "TotalEnemiesDestroyedNormal").label, "Enemies destroyed: basic");
  assert.equal(m.wallet.currencies.find((c) => c.key === "coins").spent, 3e13 + 2e12 + 5e12 + (1e9 + 10) + 4e6);
});

test("the vendored library's SHA-256 text names the script as it ships", async () => {
  const fs = await import("node:fs");
  const crypto = await import("node:crypto");
  const path = await import("node:path");
  const { FRONTEND_DIR } = await import("./support/page.mjs");
  const script = fs.readFileSync(path.join(FRONTEND_DIR, "vendor/game-data.js"));
  const [digest, name] = fs.readFileSync(path.join(FRONTEND_DIR, "vendor/game-data.js.sha256.txt"), "utf8").trim().split(/\s+/);
  assert.equal(name, "game-data.js");
  assert.equal(digest, crypto.createHash("sha256").update(script).digest("hex"));
  assert.ok(fs.existsSync(path.join(FRONTEND_DIR, "vendor/LICENSE.txt")));
});
