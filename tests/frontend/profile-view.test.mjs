// The tabs renderer's rules on models of generated exports: what the markup says for the
// thresholds and placeholders the tabs decide, escaping, and failures kept inside a tab.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { GameProfileData, GameProfileView, modelOf } from "./support/profile.mjs";

const env = (extra) => Object.assign({ format: GameProfileData.format, now: Date.parse("2026-12-10T12:00:00Z"), onError: () => {} }, extra);
const textOf = (html) => new JSDOM(`<body>${html}</body>`).window.document.body.textContent;

test("battle conditions at 5,000 waves read as done, a same-kind average as = avg", () => {
  const m = modelOf();
  const tiers = textOf(GameProfileView.SECTIONS.tiers(m, {}, env()));
  assert.ok(tiers.includes("✓ 5,000"));
  assert.equal(tiers.includes("✓ 4,999"), false);
  assert.ok(tiers.includes("4,999"));

  const runs = [1000, 1004, 996].map((coins, i) => ({ BattleDate: `2026-12-0${i + 1}T00:00:00Z`, Tier: 1, Wave: 10, RealTime: 3600, CoinsEarned: coins }));
  const r = modelOf({ runs: 0, extra: { BattleHistory: runs } });
  const report = (n) => textOf(GameProfileView.render(r, { tab: "battle", run: n }, env()));
  assert.ok(report(1).includes("= avg"), "1,000 against 1,000");
  assert.ok(report(2).includes("= avg"), "+0.4% is within half a percent");
  const far = modelOf({ runs: 0, extra: { BattleHistory: [runs[0], Object.assign({}, runs[1], { CoinsEarned: 1100 })] } });
  assert.ok(textOf(GameProfileView.render(far, { tab: "battle", run: 2 }, env())).includes("+5% vs avg"));
});

test("hidden identity: the hero and the year card say Player with the monogram ··", () => {
  const m = modelOf({ userName: "Zed Quasar" });
  for (const [html, label] of [[GameProfileView.SECTIONS.hero(m, {}, env({ hidden: true })), "hero"], [GameProfileView.render(m, { tab: "year" }, env({ hidden: true })), "year"]]) {
    const text = textOf(html);
    assert.equal(text.includes("Zed Quasar"), false, label);
    assert.ok(text.includes("Player"), label);
  }
  assert.ok(textOf(GameProfileView.SECTIONS.hero(m, {}, env({ hidden: true }))).includes("··"));
  assert.ok(textOf(GameProfileView.SECTIONS.hero(m, {}, env())).includes("Zed Quasar"));
  assert.ok(textOf(GameProfileView.SECTIONS.hero(m, {}, env())).includes("ZQ"));
});

test("card descriptions take the star value in place of the placeholder", () => {
  const cases = [
    [{ description: "Increases coins earned by x%", value: 15, valueType: "percent" }, "Increases coins earned by 15%"],
    [{ description: "Increases damage by x", value: 2.5, valueType: "multiplier" }, "Increases damage by ×2.5"],
    [{ description: "(x) extra orbs, max x.", value: 3, valueType: "flat" }, "(3) extra orbs, max 3."],
    [{ description: "Boxes and axes", value: 3, valueType: "flat" }, "Boxes and axes"],
    [{ description: "Gives x% chance", value: null, valueType: "percent" }, "Gives x% chance"],
  ];
  for (const [card, want] of cases) assert.equal(GameProfileView.cardText(card), want);
});

test("research heat map: the busiest day is level 4, a single completion at least 1", () => {
  GameProfileView.ensureFormat(env());
  const now = new Date(2026, 11, 10, 12).getTime();
  const { cells } = GameProfileView.heatmap({ "2026-12-01": 9, "2026-12-02": 1, "2026-11-20": 5 }, now);
  const level = (key) => cells.find((c) => c.key === key).level;
  assert.deepEqual([level("2026-12-01"), level("2026-12-02"), level("2026-11-20"), level("2026-12-03")], [4, 1, 3, 0]);
  assert.equal(cells[cells.length - 1].key, "2026-12-10", "ends today");
  assert.equal(new Date(cells[0].key).getUTCDay(), 0, "starts on a Sunday");
  assert.ok(cells.length > 52 * 7 && cells.length <= 53 * 7);
});

test("export texts are escaped in every tab, and a failing tab shows its panel", () => {
  const hostile = '<img src=x onerror="alert(1)">';
  const m = modelOf({ userName: hostile, extra: { PresetName: [hostile, "", "", "", ""], WorkshopPresetName: [hostile] } });
  const tabs = [{ tab: "overview" }, { tab: "collections" }, { tab: "builds", buildView: "workshop" }, { tab: "builds", buildView: "presets" }, { tab: "year" }];
  for (const state of tabs) {
    const html = GameProfileView.render(m, state, env());
    assert.equal(html.includes("<img src=x"), false, JSON.stringify(state));
  }
  const errors = [];
  const broken = Object.assign({}, m, { battle: { get runs() { throw new Error("bad runs"); } } });
  const html = GameProfileView.render(broken, { tab: "battle" }, env({ onError: (e) => errors.push(e.message) }));
  assert.deepEqual(errors, ["bad runs"]);
  assert.ok(textOf(html).startsWith("Battle couldn’t be read from this export."));
  const loaded = globalThis.GameProfileData;
  delete globalThis.GameProfileData;
  try {
    assert.throws(() => GameProfileView.render(m, { tab: "overview" }, { format: null }), /GameProfileData.format is not loaded/);
  } finally {
    globalThis.GameProfileData = loaded;
  }
});

test("tab state falls back: unknown tabs, missing selections and pages beyond the end", () => {
  const m = modelOf();
  assert.equal(/data-tab="overview"/.test(GameProfileView.render(m, { tab: "nope" }, env())), true);
  const text = textOf(GameProfileView.render(m, { tab: "battle", run: 999, runPage: 99 }, env()));
  assert.ok(text.includes(`Run 30 · Wave`), "the newest run when the selected one is gone");
  assert.ok(text.includes("21–30 of 30 · page 3 of 3"), "the page clamped");
  const none = modelOf({ extra: { WrappedStats: [] } });
  assert.ok(textOf(GameProfileView.render(none, { tab: "year" }, env())).includes("This export has no yearly counters (WrappedStats) yet."));
  assert.deepEqual(GameProfileView.TABS.map((t) => t.key), ["overview", "battle", "collections", "builds", "year", "lifetime"]);
});
