// Time of one GameProfileData.build on the largest generated tool export (1,000 battle-
// history runs), the library's decode of the export text included: the first (cold) build
// and the median and slowest of 20 more.
//   node bench/profile_build_bench.mjs
import { createRequire } from "node:module";
import { makeExport } from "../tests/frontend/support/tool-export.mjs";

const require = createRequire(import.meta.url);
const lib = require("../frontend/vendor/game-data.js");
const GameProfileData = require("../frontend/profile-data.js");

const ex = makeExport({ runs: 1000 });
const text = JSON.stringify(ex);
function once() {
  const t0 = performance.now();
  const root = lib.decodeInflatedSave(new TextEncoder().encode(text));
  const model = GameProfileData.build(lib, root, JSON.parse(text), { exportedAt: ex.ExportedAt });
  const ms = performance.now() - t0;
  if (model.battle.runs.length !== 1000 || model.errors.length) throw new Error("the benchmark's model is incomplete");
  return ms;
}
const cold = once();
const times = Array.from({ length: 20 }, once).sort((a, b) => a - b);
console.log(`export: ${(text.length / 1024).toFixed(0)} KiB, 1000 runs`);
console.log(`GameProfileData.build (with decode): cold ${cold.toFixed(1)} ms, median ${times[10].toFixed(1)} ms, max ${times[19].toFixed(1)} ms (target <= 100 ms)`);
