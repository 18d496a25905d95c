// Time of one Upgrade Paths computation on a generated tool export: the planner inputs (setup
// worn, eEcon inputs with and without an override, module limits, and the metric's own inputs)
// plus every spend variant of one metric at 145 steps, with a shard-pool availability test as
// the page gives it. Cold run, then the median and slowest of 20 more, per metric.
//   node bench/upgrade_paths_bench.mjs
import { createRequire } from "node:module";
import { makeExport } from "../tests/frontend/support/tool-export.mjs";

const require = createRequire(import.meta.url);
const lib = require("../frontend/vendor/game-data.js");
const Inputs = require("../frontend/upgrade-paths-inputs.js");
const Setup = require("../frontend/upgrade-paths-setup.js");

const STEPS = 145;
const VARIANTS = {
  econ: ["time", "coin", "stone", "discount", "schedule"],
  damage: ["lab-time", "lab-coins", "farm-time", "stone", "coin", "keys"],
  ehp: ["lab-time", "lab-coins", "stone", "coin"],
  regen: ["lab-time", "lab-coins"],
};
// A late account: a wall with its regen lab, and assist modules sharing the primaries' shard pools.
const researchLevel = makeExport().ResearchLevel.slice();
for (const [slug, level] of [["wall_health", 5], ["wall_regen", 3], ["workshop_enhancements", 1]]) {
  const lab = lib.findToolLabBySlug(slug);
  while (researchLevel.length <= lab.index) researchLevel.push(0);
  researchLevel[lab.index] = level;
}
const base = makeExport();
const text = JSON.stringify(
  makeExport({
    runs: 300,
    extra: {
      ResearchLevel: researchLevel,
      Modules: base.Modules.concat([
        { Guid: "a-can", InfoIndex: 4, Rarity: 5, Level: 40, Effects: [3] },
        { Guid: "a-arm", InfoIndex: 6, Rarity: 5, Level: 80, Effects: [101, 103] },
        { Guid: "a-gen", InfoIndex: 11, Rarity: 7, Level: 60, Effects: [115, 7] },
      ]),
      AssistModuleSlots: ["a-can", "a-arm", "a-gen", ""].map((guid, type) => ({ Type: type, Unlocked: true, Level: 3, EquippedModule: guid ? { Guid: guid } : null, SubstatEfficiencyLevel: 2, MainEffectEfficiencyLevel: 1 })),
      UltimateWeaponUnlocked: Array(9).fill(true),
      HighestWaveThisTier: [0, 6000, 5500, 5000, 4800, 4500, 4200, 4000, 3800, 3500, 2500, 900, 800, 700, 600, 500, 400, 300, 200, 100, 90, 80, 70, 600],
    },
  }),
);

function options(inputs, modules) {
  const o = Object.assign({}, inputs.options);
  o.maxLevels = Object.assign({}, o.maxLevels);
  for (const m of modules) o.maxLevels[m.id] = m.max;
  const byId = new Map(modules.map((m) => [m.id, m]));
  o.available = (step) => {
    const m = byId.get(step.id);
    if (!m || !m.sharedPool) return true;
    const other = modules.find((x) => x !== m && x.category === m.category);
    const theirs = other ? Inputs.moduleShardCost(lib, other.level, step.planned(other.id) ?? other.level, other.shardDiscount) : 0;
    return Inputs.moduleShardCost(lib, m.level, step.level, m.shardDiscount) + theirs <= m.shards;
  };
  return o;
}

// Each run plans on a freshly decoded root (as a new load does), so nothing read from an
// earlier root is reused.
function once(metric) {
  const root = lib.decodeInflatedSave(new TextEncoder().encode(text));
  const presets = Setup.presets(root);
  const t0 = performance.now();
  const worn = Setup.apply(root, { cards: 1, bots: 1 }, presets);
  const built = Inputs.build(lib, worn.root, { "options.coinsPerHour": 2e10 });
  Inputs.build(lib, worn.root, {});
  const modules = Inputs.moduleLimits(lib, worn.root, {});
  let steps = 0;
  if (metric === "econ") {
    for (const v of VARIANTS.econ) {
      if (v === "discount") {
        const d = built.discount;
        steps += lib.planEffectiveEconomyDiscountPath(d.totals, d.levels, STEPS, { labModifiers: built.options.labModifiers, excludeKeys: d.excludeKeys, hideRetroactiveDiscountLabs: false }).steps.length;
        continue;
      }
      for (const run of v === "schedule" ? ["time", "stone"] : [v]) {
        steps += lib.planEffectiveEconomyPath(built.config, built.levels, run, STEPS, options(built, modules.filter((m) => m.metric === "econ"))).steps.length;
      }
    }
  } else {
    const inputs = metric === "damage" ? Inputs.buildDamage(lib, worn.root, {}, built) : Inputs.buildDefense(lib, worn.root, {}, built);
    const plan = metric === "damage" ? lib.planEffectiveDamagePath : metric === "ehp" ? lib.planEffectiveHealthPath : lib.planEffectiveRegenPath;
    const config = metric === "regen" ? inputs.regen : inputs.config;
    for (const v of VARIANTS[metric]) {
      const o = Object.assign(options(inputs, modules.filter((m) => m.metric === metric)), { excludeReasons: inputs.excludeReasons });
      steps += plan(config, inputs.levels, v, STEPS, o).steps.length;
    }
  }
  const ms = performance.now() - t0;
  if (!steps) throw new Error(`the ${metric} benchmark planned nothing`);
  return { ms, steps };
}

console.log(`export: ${(text.length / 1024).toFixed(0)} KiB, ${STEPS} steps per variant`);
for (const metric of Object.keys(VARIANTS)) {
  const cold = once(metric);
  const times = Array.from({ length: 20 }, () => once(metric).ms).sort((a, b) => a - b);
  console.log(
    `Upgrade Paths ${metric} (inputs + ${VARIANTS[metric].length} variants, ${cold.steps} steps): cold ${cold.ms.toFixed(1)} ms, median ${times[10].toFixed(1)} ms, max ${times[19].toFixed(1)} ms (target <= 200 ms)`,
  );
}
