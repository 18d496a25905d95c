#!/usr/bin/python3
"""The layer check on small trees of its own: what it refuses and what it lets through."""
import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import include_graph  # noqa: E402

MAP = """# Tree

<!-- layers of src/ -->
| Layer | What | Modules |
|---|---|---|
| 0 | helpers | `util` |
| 1 | storage, with the checks of the surface | `db` `surface/checks` |
| 2 | the surface | `surface` |
<!-- end of layers -->
"""

# The clean tree: db uses the surface's low part, the surface uses db, util is below both.
CLEAN = {
    "util/text.hpp": "#pragma once\n",
    "util/text.cpp": '#include "util/text.hpp"\n',
    "db.hpp": '#pragma once\n#include "util/text.hpp"\n',
    "db.cpp": '#include "db.hpp"\n#include "surface/checks.hpp"\n#include <vector>\n#include "missing.hpp"\n',
    "surface/checks.hpp": '#pragma once\n#include "util/text.hpp"\n',
    "surface/checks.cpp": '#include "surface/checks.hpp"\n',
    "surface.hpp": '#pragma once\n#include "surface/checks.hpp"\n',
    "surface/commands.cpp": '#include "surface.hpp"\n#include "db.hpp"\n  #  include "../util/text.hpp"\n',
}


def run(files, readme=MAP):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            path = root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        (root / "README.md").write_text(readme)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = include_graph.check(root / "README.md", (root / "src").resolve())
        return code, out.getvalue()


class LayerCheck(unittest.TestCase):
    def test_the_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("no include goes up a layer", out)

    def test_refusals(self):
        cases = [
            ("an upward include from a module",
             {"util/text.cpp": '#include "util/text.hpp"\n#include "db.hpp"\n'},
             MAP, "src/util/text.cpp:2: util (layer 0) includes db (layer 1)"),
            ("a low part that includes the rest of its own module",
             {"surface/checks.cpp": '#include "surface/checks.hpp"\n#include "surface.hpp"\n'},
             MAP, "surface/checks (layer 1) includes surface (layer 2)"),
            ("an upward include written relative to the file",
             {"util/text.cpp": '#include "util/text.hpp"\n  # include "../surface.hpp"\n'},
             MAP, "src/util/text.cpp:2: util (layer 0) includes surface (layer 2)"),
            ("a module the map leaves out",
             {"cache.hpp": "#pragma once\n"},
             MAP, "src/ module cache has no layer"),
            ("a name in the map that is no module",
             {}, MAP.replace("`db` `surface/checks`", "`db` `surface/checks` `gone`"),
             "gone is no module of src/"),
            ("a module in two layers",
             {}, MAP.replace("| `surface` |", "| `surface` `db` |"),
             "db stands in layers 1 and 2"),
        ]
        for name, change, readme, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **change}, readme)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_part_not_named_in_the_map_belongs_to_its_module(self):
        readme = MAP.replace(" `surface/checks`", "")
        code, out = run(CLEAN, readme)
        self.assertEqual(code, 1, out)
        self.assertIn("db (layer 1) includes surface (layer 2): #include \"surface/checks.hpp\"", out)

    def test_a_circle_inside_one_layer_is_told_but_allowed(self):
        readme = MAP.replace("| `util` |", "| `util` `time` |")
        code, out = run({**CLEAN, "time.hpp": '#include "util/text.hpp"\n',
                         "util/text.hpp": '#pragma once\n#include "time.hpp"\n'}, readme)
        self.assertEqual(code, 0, out)
        self.assertIn("within layer 0, time util include each other in a circle", out)

    def test_a_tree_without_a_circle_says_so(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("no modules include each other in a circle", out)
        self.assertNotIn("note:", out)

    def test_a_map_without_rows_or_markers_stops_the_check(self):
        for readme in ("# Tree\n", "<!-- layers of src/ -->\nnothing\n<!-- end of layers -->\n"):
            with self.subTest(readme):
                with self.assertRaises(SystemExit):
                    run(CLEAN, readme)


if __name__ == "__main__":
    unittest.main()
