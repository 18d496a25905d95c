// The Upgrade Paths page in jsdom with the fake transport and the real planner scripts: stored
// preferences, a plan from a generated export, re-planning on choices, marks per setup, the
// missing-export card, failures, escaping and superseded answers.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ResourceLoader } from "jsdom";
import { openPage, settle, FRONTEND_DIR } from "./support/page.mjs";
import { makeExport } from "./support/tool-export.mjs";

// Serves the front-end folder; `blank` paths load as empty scripts, `missing` ones fail.
class FrontendFiles extends ResourceLoader {
  constructor(blank = [], missing = []) {
    super();
    this.blank = new Set(blank);
    this.missing = new Set(missing);
  }
  fetch(url) {
    const p = new URL(url).pathname;
    if (this.blank.has(p) || !p.endsWith(".js")) return Promise.resolve(Buffer.from(""));
    const file = path.join(FRONTEND_DIR, p);
    if (this.missing.has(p) || !fs.existsSync(file)) return Promise.reject(new Error(`no ${p}`));
    return Promise.resolve(fs.readFileSync(file));
  }
}

const ACCOUNT = "playfab-" + "b".repeat(64);
const EXPORTED = "2026-12-10T12:00:00Z";
function snapshot(extra, profileExtra) {
  return Object.assign({ refreshing: false, status: "ready", error: null, profile: Object.assign({ source: "tool_export", identity: { account_key: ACCOUNT } }, profileExtra) }, extra);
}
function exportAnswer(ex, exportedAt = EXPORTED) {
  const text = JSON.stringify(ex || makeExport({ exportedAt }));
  return { export: text, meta: { sha256: "c".repeat(64), bytes: text.length, export_version: 1, exported_at: exportedAt, acquired_at: exportedAt } };
}

async function openPaths(options = {}) {
  const p = await openPage({
    storage: Object.assign({ "mavrikon.activeRoute": "paths" }, options.storage || {}),
    resources: new FrontendFiles(options.blank, options.missing),
    before: (window) => {
      window.TextEncoder = TextEncoder;
      window.TextDecoder = TextDecoder;
    },
  });
  // Answers the page's pair of reads, then waits for the scripts it adds.
  p.load = async (snap, answer) => {
    p.transport.answer("GET", "/api/game/profile", snap);
    p.transport.answer("GET", "/api/game/tool-export", answer);
    // Script loading has no fixed time on a loaded machine: wait for the state, with a wide cap.
    for (let i = 0; i < 3000 && p.eval("upgradePathsState.load.status") === "loading"; i += 1) {
      await new Promise((r) => setTimeout(r, 10));
      await settle(2);
    }
    await settle();
  };
  p.click = async (selector) => {
    const el = p.$(selector);
    assert.ok(el, `no ${selector}`);
    el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    await settle();
  };
  p.change = async (selector, value) => {
    const el = p.$(selector);
    assert.ok(el, `no ${selector}`);
    if (typeof value === "boolean") el.checked = value;
    else el.value = value;
    el.dispatchEvent(new p.window.Event("change", { bubbles: true }));
    await settle();
  };
  p.stored = () => JSON.parse(p.window.localStorage.getItem(`mavrikon.paths.${ACCOUNT}`) || "null");
  p.rows = () => p.$$(".paths-plan tbody tr");
  return p;
}

test("stored preferences: bad JSON and wrong types give the defaults, steps are rounded and clamped", async () => {
  const p = await openPaths();
  const cases = [
    ["not json", { steps: 24, overrides: {} }],
    [JSON.stringify({ steps: 0 }), { steps: 24 }],
    [JSON.stringify({ steps: -1 }), { steps: 24 }],
    [JSON.stringify({ steps: "x" }), { steps: 24 }],
    [JSON.stringify({ steps: 200 }), { steps: 145 }],
    [JSON.stringify({ steps: 9.6 }), { steps: 10 }],
    [JSON.stringify({ steps: 145 }), { steps: 145 }],
    [JSON.stringify({ overrides: [1], bought: "x", setup: null, moduleMax: 3 }), { overrides: {}, bought: {}, setup: {}, moduleMax: {} }],
    [JSON.stringify({ overrides: { a: 1, b: "2", c: true, d: null } }), { overrides: { a: 1, c: true } }],
    [JSON.stringify({ discountRetro: "yes" }), { discountRetro: false }],
    ['{"overrides": {"__proto__": {"polluted": 1}, "a": 1}, "bought": {"constructor": 1}}', { overrides: { a: 1 }, bought: {} }],
  ];
  for (const [text, want] of cases) {
    p.window.__text = text;
    const got = p.json("parsePathsPrefs(window.__text)");
    for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${text} → ${key}`);
    assert.equal(p.eval("Object.getPrototypeOf(parsePathsPrefs(window.__text).overrides) === Object.prototype && ({}).polluted === undefined"), true, text);
  }
  p.close();
});

test("a plan from a generated export: hero, table, inputs card, and a re-plan on each choice", async () => {
  const p = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: JSON.stringify({ steps: 12 }) } });
  assert.equal(p.text("paths-status"), "Planning…");
  assert.equal(p.$("#paths-refresh").disabled, true);
  await p.load(snapshot(), exportAnswer());
  assert.equal(p.eval("upgradePathsState.load.status"), "ready", p.eval("upgradePathsState.load.error"));
  assert.match(p.text("paths-status"), /^Planned from the game’s tool export, exported /);
  assert.equal(p.eval("upgradePathsState.load.plan.steps.length"), 12);
  assert.equal(p.rows().length, 10, "the first 10 rows before Show all");
  assert.match(p.$(".paths-plan .card-title").textContent, /^The plan · 12 steps$/);
  assert.ok(p.$(".paths-svg"), "the chart is drawn");
  // Five cost ticks under the plot; the last ends at its edge so the margin cannot cut it.
  const ticks = p.$$(".paths-svg text").filter((t) => t.getAttribute("y") === "252");
  assert.deepEqual(ticks.map((t) => t.getAttribute("text-anchor")), ["middle", "middle", "middle", "middle", "end"]);
  assert.equal(p.$("#paths-inputs").hidden, false);
  assert.ok(p.$("#paths-inputs").textContent.includes("Share of kills inside Black Hole"), "defaults are listed for review");
  assert.ok(!p.$("#paths-inputs").textContent.includes("Coins per hour"), "values from the save are hidden in review");

  await p.click('[data-action="paths-set"][data-k="all"][data-v="1"]');
  assert.equal(p.rows().length, 12);
  await p.click('[data-action="paths-set"][data-k="steps"][data-v="145"]');
  assert.equal(p.stored().steps, 145);
  assert.ok(p.eval("upgradePathsState.load.plan.steps.length") > 12);
  await p.change('[data-action="paths-steps"]', "500");
  assert.equal(p.stored().steps, 145);

  // Each variant and metric plans; the defense pages draw their own hero.
  for (const v of ["coin", "stone", "discount", "schedule", "time"]) {
    await p.click(`[data-action="paths-set"][data-k="variant"][data-v="${v}"]`);
    assert.equal(p.eval("upgradePathsState.load.status"), "ready", `${v}: ${p.eval("upgradePathsState.load.error")}`);
  }
  for (const m of ["damage", "ehp", "regen"]) {
    await p.click(`[data-action="paths-set"][data-k="metric"][data-v="${m}"]`);
    assert.equal(p.eval("upgradePathsState.load.status"), "ready", `${m}: ${p.eval("upgradePathsState.load.error")}`);
    for (const btn of p.$$('[data-action="paths-set"][data-k="dvariant"]').map((b) => b.getAttribute("data-v"))) {
      await p.click(`[data-action="paths-set"][data-k="dvariant"][data-v="${btn}"]`);
      assert.equal(p.eval("upgradePathsState.load.status"), "ready", `${m}/${btn}: ${p.eval("upgradePathsState.load.error")}`);
      assert.ok(p.$(".paths-hero"), `${m}/${btn} hero`);
    }
  }
  assert.deepEqual(p.errors, []);
  p.close();
});

test("overrides: a change re-plans as the user's value, Reset drops it, and an emptied field drops it too", async () => {
  const p = await openPaths();
  await p.load(snapshot(), exportAnswer());
  await p.click('[data-action="paths-set"][data-k="inputs"][data-v="all"]');
  const field = '[data-action="paths-override"][data-path="options.coinsPerHour"]';
  await p.change(field, "12345");
  assert.deepEqual(p.stored().overrides, { "options.coinsPerHour": 12345 });
  assert.equal(p.eval("upgradePathsState.load.built.options.coinsPerHour"), 12345);
  assert.equal(p.eval("upgradePathsState.load.built.provenance['options.coinsPerHour'].source"), "user");
  assert.ok(p.$(".paths-lower").textContent.includes("One input is yours (Coins per hour) replaces the save or sheet value."));
  p.eval("pathsOverride({ getAttribute: () => 'options.coinsPerHour', type: 'number', value: 'abc' })");
  assert.deepEqual(p.stored().overrides, { "options.coinsPerHour": 12345 }, "a value that is not a number is ignored");
  await p.click('[data-action="reset-paths-input"][data-path="options.coinsPerHour"]');
  assert.deepEqual(p.stored().overrides, {});
  await p.change(field, "99");
  await p.change(field, "");
  assert.deepEqual(p.stored().overrides, {});
  p.close();
});

test("marks: a mark dims its row, belongs to the setup it was made on, and goes once the save reaches its level", async () => {
  const ex = makeExport({ extra: { PresetName: ["Farm", "Tour"], SlotPresetCardInt: [0, 1, 2, 4, 10, 0, 13, 0, 0, 0], SlotPresetCardAssignedBool: [true, true, true, true, true, true, true, false, false, false] } });
  const p = await openPaths();
  await p.load(snapshot(), exportAnswer(ex));
  const first = p.eval("upgradePathsState.load.plan.steps[0]");
  const key = `${first.id}@${first.level}`;
  await p.click(`[data-action="paths-bought"][data-key="${key}"]`);
  assert.deepEqual(p.stored().bought, { [key]: 1 });
  assert.ok(p.rows()[0].classList.contains("is-bought"));
  assert.equal(p.$(".paths-marks p").textContent.startsWith("1 step marked bought."), true);
  // Another setup keeps its own marks.
  await p.click('[data-action="paths-set"][data-k="setup"][data-v="custom"]');
  await p.change('[data-action="paths-setup"][data-kind="cards"]', "1");
  assert.equal(p.eval("upgradePathsState.load.marksKey"), "w0.c1.m0.b0");
  assert.equal(p.$(".paths-marks"), null, "the in-game marks do not show on another setup");
  const other = p.eval("upgradePathsState.load.plan.steps[1]");
  await p.click(`[data-action="paths-bought"][data-key="${other.id}@${other.level}"]`);
  assert.deepEqual(Object.keys(p.stored().setupBought), ["w0.c1.m0.b0"]);
  await p.click('[data-action="paths-set"][data-k="setup"][data-v="game"]');
  assert.deepEqual(p.stored().setup, {});
  assert.ok(p.$(".paths-marks"), "the in-game marks come back");
  await p.click('[data-action="paths-undo-bought"]');
  assert.deepEqual(p.stored().bought, {});
  p.close();

  // A newer export whose save reaches a marked level drops that mark (Coins Bonus is the lab at
  // position 11 of the generated save).
  const level = makeExport().ResearchLevel[11];
  const stored = JSON.stringify({ bought: { [`time.coinsBonus@${level}`]: 1, [`time.coinsBonus@${level + 1}`]: 2 }, snapshot: { at: Date.parse(EXPORTED) - 86400000, levels: {}, workshop: 0 } });
  const q = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: stored } });
  await q.load(snapshot(), exportAnswer());
  assert.deepEqual(q.stored().bought, { [`time.coinsBonus@${level + 1}`]: 2 });
  assert.equal(q.stored().snapshot.at, Date.parse(EXPORTED));
  q.close();
});

test("without an export the tool-export card shows the last attempt, under the account key 'default'", async () => {
  const p = await openPaths();
  await p.load({ refreshing: false, profile: null, tool_export_error: "No export on the phone" }, { export: null, meta: null });
  assert.deepEqual(p.json("[upgradePathsState.load.status, upgradePathsState.load.account]"), ["missing", "default"]);
  assert.equal(p.$(".paths-missing .card-title").textContent, "Turn on the game’s tool export");
  assert.ok(p.$(".paths-missing").textContent.includes("Last attempt: No export on the phone"));
  assert.equal(p.$("#paths-inputs").hidden, true);
  p.close();
});

test("failures: missing globals say the planner did not load; a bad export and a failed script give the error state", async () => {
  const cases = [
    [{ blank: ["/upgrade-paths-setup.js"] }, exportAnswer(), /^The planner did not load$/],
    [{ missing: ["/upgrade-paths-inputs.js"] }, exportAnswer(), /^Couldn’t load \/upgrade-paths-inputs\.js$/],
    [{}, { export: "[1, 2]", meta: {} }, /not a JSON object/],
  ];
  for (const [options, answer, error] of cases) {
    const p = await openPaths(options);
    await p.load(snapshot(), answer);
    assert.equal(p.eval("upgradePathsState.load.status"), "error");
    assert.match(p.eval("upgradePathsState.load.error"), error);
    assert.match(p.text("paths-status"), /^Couldn’t plan your upgrades\. /);
    assert.match(p.$('#paths-body [role="alert"]').textContent, /Refresh the save to try again\.$/);
    assert.equal(p.$("#paths-refresh").disabled, false);
    p.close();
  }
});

test("refresh: polls while the service refreshes, keeps a failed refresh's error, and re-plans from the last export", async () => {
  const p = await openPaths();
  await p.load(snapshot(), exportAnswer());
  await p.click("#paths-refresh");
  assert.equal(p.text("paths-status"), "Reading your game save…");
  p.transport.answer("POST", "/api/game/profile/refresh", snapshot({ refreshing: true }));
  await settle();
  p.clock.advance(1500);
  await settle();
  p.transport.answer("GET", "/api/game/profile", snapshot({ refreshing: false, error: "adb: device offline" }));
  await settle();
  await p.load(snapshot(), exportAnswer());
  assert.equal(p.eval("upgradePathsState.load.status"), "ready");
  assert.match(p.text("paths-status"), /^Couldn’t refresh: adb: device offline Planned from/);
  assert.match(p.$("#paths-status").className, /is-error/);
  p.close();
});

test("answers of a superseded load are dropped", async () => {
  const p = await openPaths();
  p.eval("fetchUpgradePaths()");
  await settle();
  // The first load's answers arrive after the second load began.
  p.transport.answer("GET", "/api/game/profile", snapshot(), 0);
  p.transport.answer("GET", "/api/game/tool-export", { export: null, meta: null }, 0);
  await settle();
  assert.equal(p.eval("upgradePathsState.load.status"), "loading");
  await p.load(snapshot(), exportAnswer());
  assert.equal(p.eval("upgradePathsState.load.status"), "ready");
  p.close();
});

test("every text from the profile, the export and storage is escaped", async () => {
  const hostile = (id) => `<img id="${id}" src=x onerror="window.__hit=1">`;
  const ex = makeExport({ extra: { PresetName: [hostile("x1"), hostile("x2")], WorkshopPresetName: [hostile("x3")], BotPresetName: [hostile("x4"), "Alt"], GlobalPresets: [{ Name: hostile("x5"), WorkshopIndex: 0, CardsIndex: 1, ModulesIndex: 0, BotsIndex: 1 }, { Name: "Farm", WorkshopIndex: 0, CardsIndex: 0, ModulesIndex: 0, BotsIndex: 0 }] } });
  const stored = JSON.stringify({ overrides: { [`config.${hostile("x6")}`]: 1 }, setup: { cards: 1 }, lastDiff: { from: 1, to: Date.parse(EXPORTED), items: [{ key: "time.x", name: hostile("x7"), from: 1, to: 2 }] } });
  const p = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: stored } });
  await p.load(snapshot(), exportAnswer(ex));
  assert.equal(p.eval("upgradePathsState.load.status"), "ready", p.eval("upgradePathsState.load.error"));
  await p.click('[data-action="paths-setup-toggle"]');
  for (const id of ["x1", "x2", "x3", "x4", "x5", "x6", "x7"]) assert.equal(p.$(`#${id}`), null, id);
  assert.ok(p.$("#paths-body").textContent.includes(hostile("x2")), "a preset name is shown as text");
  assert.ok(p.$("#paths-body").textContent.includes(hostile("x5")));
  p.close();

  const q = await openPaths();
  await q.load({ profile: null, tool_export_error: hostile("x8") }, { export: null });
  assert.equal(q.$("#x8"), null);
  assert.ok(q.$(".paths-missing").textContent.includes(hostile("x8")));
  q.close();
});

test("the shard pool: a slot sharing it stops once both slots' planned levels would cost more than the save holds; a user maximum is exempt", async () => {
  const p = await openPaths();
  await p.load(snapshot(), exportAnswer());
  // Two Generator slots at level 10 sharing 60 shards.
  const cost = (from, to) => p.eval(`UpgradePathsInputs.moduleShardCost(MavrikonGameData, ${from}, ${to}, 0)`);
  p.window.__modules = [
    { id: "time.primaryModuleGenerator", category: "Generator", level: 10, shards: 60, shardDiscount: 0, sharedPool: true, custom: null, max: 300 },
    { id: "time.assistModuleGenerator", category: "Generator", level: 10, shards: 60, shardDiscount: 0, sharedPool: true, custom: null, max: 300 },
  ];
  const allowed = (id, level, otherLevel, custom) =>
    p.eval(`(() => {
      const mods = window.__modules.map((m) => Object.assign({}, m, m.id === "${id}" && ${custom} !== null ? { custom: ${custom} } : {}));
      const o = pathsPlanOptions({ options: {} }, mods, "time", {});
      const other = mods.find((m) => m.id !== "${id}");
      return o.available({ id: "${id}", level: ${level}, planned: (x) => (x === other.id ? ${otherLevel} : undefined) });
    })()`);
  let top = 11;
  while (cost(10, top + 1) <= 60) top += 1;
  assert.equal(allowed("time.primaryModuleGenerator", top, 10, null), true, "alone the pool reaches this level");
  assert.equal(allowed("time.primaryModuleGenerator", top + 1, 10, null), false);
  assert.equal(allowed("time.primaryModuleGenerator", top, 11, null), cost(10, top) + cost(10, 11) <= 60, "the other slot's levels so far count");
  assert.equal(allowed("time.primaryModuleGenerator", 11, top, null), false);
  assert.equal(allowed("time.primaryModuleGenerator", 11, top, 200), true, "a maximum the user set is theirs to pay for");
  // The plan's own max levels hold each slot at its maximum.
  assert.equal(p.eval("pathsPlanOptions({ options: {} }, window.__modules, 'time', {}).maxLevels['time.primaryModuleGenerator']"), 300);
  p.close();
});

test("the stone path lists a card mastery once, as an unlock; the time path's week counts steps within 7 days", async () => {
  const highest = [0, 6000, 5500, 5000, 4800, 4500, 4200, 4000, 3800, 3500, 2500, 900, 0, 0, 0, 0, 150];
  const p = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: JSON.stringify({ steps: 145 }) } });
  await p.load(snapshot(), exportAnswer(makeExport({ extra: { HighestWaveThisTier: highest } })));
  await p.click('[data-action="paths-set"][data-k="variant"][data-v="stone"]');
  const ids = p.json("upgradePathsState.load.plan.steps.map((s) => s.id)");
  const masteries = ids.filter((id) => /^stone:time\..*Mastery$/.test(id));
  assert.ok(masteries.length > 0, "masteries are open on Tier 16 wave 150");
  assert.equal(new Set(masteries).size, masteries.length, "each mastery once");
  await p.click('[data-action="paths-set"][data-k="all"][data-v="1"]');
  const levelTexts = p.rows().filter((r) => / Mastery/.test(r.children[1].textContent)).map((r) => r.children[2].textContent);
  assert.ok(levelTexts.length && levelTexts.every((t) => t === "Unlock"), levelTexts.join(","));

  await p.click('[data-action="paths-set"][data-k="variant"][data-v="time"]');
  const within = p.json("upgradePathsState.load.plan.steps.filter((s) => s.cumulativeCost <= 7).length");
  assert.equal(p.rows().filter((r) => r.classList.contains("is-gold")).length, within);
  assert.equal(p.$$(".paths-hero .paths-cell")[2].querySelector("b").textContent, `${within} ${within === 1 ? "step" : "steps"}`);
  p.close();
});

test("a newer export after a workshop preset switch does not report higher enhancement levels as bought", async () => {
  const earlier = Date.parse(EXPORTED) - 3 * 86400000;
  const base = makeExport();
  const labs = base.ResearchLevel.slice();
  const cases = [
    // workshop preset at the stored snapshot, the items listed
    [0, ["Coins Bonus", "Enhancement - Coins"]],
    [1, ["Coins Bonus"]],
    [null, ["Coins Bonus"]],
  ];
  for (const [preset, names] of cases) {
    const stored = { snapshot: { at: earlier, levels: { "time.coinsBonus": labs[11] - 1, "time.enhancementCoins": 1 }, workshop: preset } };
    if (preset === null) delete stored.snapshot.workshop;
    const p = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: JSON.stringify(stored) } });
    await p.load(snapshot(), exportAnswer(makeExport({ extra: { EnhancementUtilityLevel: [8, 9] } })));
    const diff = p.stored().lastDiff;
    assert.deepEqual(diff.items.map((i) => i.name), names, `snapshot preset ${preset}`);
    assert.deepEqual([diff.from, diff.to], [earlier, Date.parse(EXPORTED)]);
    assert.match(p.$("#paths-body").textContent, /Bought since the last export \(3 days 0 hours earlier\): Coins Bonus /);
    p.close();
  }
  // An older export leaves the snapshot where it is.
  const later = { snapshot: { at: Date.parse(EXPORTED) + 1000, levels: {}, workshop: 0 } };
  const q = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: JSON.stringify(later) } });
  await q.load(snapshot(), exportAnswer());
  assert.deepEqual(q.stored().snapshot, later.snapshot);
  q.close();
});

test("the schedule: a lab already researching the planned level shows as started in its slot and costs no coins", async () => {
  // Slot 1 researches Coins Bonus (lab position 11) one level above the save's, slot 2 another lab.
  const ex = makeExport({ extra: { LabResearchInt: [11, 4, -1, -1] } });
  const running = ex.ResearchLevel[11] + 1;
  const p = await openPaths({ storage: { [`mavrikon.paths.${ACCOUNT}`]: JSON.stringify({ steps: 145 }) } });
  await p.load(snapshot(), exportAnswer(ex));
  await p.click('[data-action="paths-set"][data-k="variant"][data-v="schedule"]');
  assert.equal(p.eval("upgradePathsState.load.status"), "ready", p.eval("upgradePathsState.load.error"));
  await p.click('[data-action="paths-set"][data-k="all"][data-v="1"]');
  const row = p.rows().find((r) => r.children[1].textContent === "Coins Bonus" && r.children[2].textContent.endsWith(`→ ${running}`));
  assert.ok(row, "the running level is on the path");
  const cells = [...row.children].map((c) => c.textContent);
  assert.deepEqual([cells[3], cells[4], cells[6], cells[7]], ["Lab 1 · researching", "started", "—", ""]);
  assert.equal(row.querySelector('[data-action="paths-bought"]'), null, "no mark for a step in progress");
  assert.equal(row.classList.contains("is-gold"), false);
  const labCell = p.$$(".paths-hero .paths-cell")[1];
  assert.equal(`${labCell.querySelector("b").textContent} · ${labCell.querySelector("span:last-child").textContent}`, "2 / 4 busy · 1 already on this path");
  // The next level of the same lab waits for the slot to free up.
  const next = p.rows().find((r) => r.children[1].textContent === "Coins Bonus" && r.children[2].textContent.endsWith(`→ ${running + 1}`));
  if (next) assert.notEqual(next.children[4].textContent, "started");
  p.close();
});

test("plain texts: a plan without steps says why in its hero, the legend names the sheet once, the credit shows the data's id", async () => {
  // Stones buy eHP only as assist module capacity, and the generated save has no assist slot.
  const p = await openPaths();
  await p.load(snapshot(), exportAnswer());
  await p.click('[data-action="paths-set"][data-k="metric"][data-v="ehp"]');
  await p.click('[data-action="paths-set"][data-k="dvariant"][data-v="stone"]');
  assert.equal(p.eval("upgradePathsState.load.status"), "ready", p.eval("upgradePathsState.load.error"));
  assert.equal(p.eval("upgradePathsState.load.plan.steps.length"), 0);
  const total = p.$$(".paths-hero .paths-cell")[1].textContent;
  assert.equal(total, `Total cost${p.$(".paths-plan p.muted").textContent}`);
  assert.doesNotMatch(total, /next 0 steps|< 1 min/);
  // The same hero with steps prices them.
  await p.click('[data-action="paths-set"][data-k="dvariant"][data-v="lab-time"]');
  assert.match(p.$$(".paths-hero .paths-cell")[1].textContent, /^Total cost.+of research for the next \d+ steps$/);

  const legend = p.$(".paths-legend").textContent;
  assert.match(legend, /Default effective-stat planning sheet value /);
  assert.doesNotMatch(legend, /sheet sheet/);
  const credit = p.$$("#paths-credits a").map((a) => a.textContent);
  assert.match(credit[0], /^Mavrikon game data [0-9a-f]{7}$/);
  assert.deepEqual(credit.slice(1), ["MIT license and notices", "Planning sheet"]);
  p.close();
});
