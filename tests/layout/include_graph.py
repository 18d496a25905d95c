#!/usr/bin/python3
"""The include graph of src/ by module, its strongly connected sets, and the layer check.

A module is a top-level name of src/: src/db.hpp and src/db.cpp are the module "db",
src/commands.hpp with everything under src/commands/ is "commands". A part that the layer
map names "module/file" (src/module/file.hpp and .cpp) is a node of its own.

  include_graph.py sccs [SRC]            the sets of modules that include each other in a circle
  include_graph.py edges [SRC]           every module edge with the include that makes it
  include_graph.py check [README [SRC]]  fails when a module includes one of a higher layer
                                         of the README's map, or when the map and src/
                                         disagree
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
MAP_START = "<!-- layers of src/ -->"
MAP_END = "<!-- end of layers -->"


SOURCES = (".cpp", ".hpp", ".h", ".cc")


def module_of(src, path, parts):
    rel = path.relative_to(src)
    if len(rel.parts) == 1:
        return rel.stem
    part = rel.with_suffix("").as_posix()
    return part if part in parts else rel.parts[0]


def source_files(src):
    return [p for p in sorted(src.rglob("*")) if p.suffix in SOURCES and p.is_file()]


def edges(src, parts):
    """{(from, to): [(file, line, text)]} for every quoted include that names a file of src/."""
    found = {}
    for path in source_files(src):
        here = module_of(src, path, parts)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = next((c for c in (path.parent / m.group(1), src / m.group(1)) if c.is_file()), None)
            if target is None:
                continue
            there = module_of(src, target.resolve(), parts)
            if there != here:
                found.setdefault((here, there), []).append((path.relative_to(src.parent), number, line.strip()))
    return found


def modules(src, parts):
    return {module_of(src, p, parts) for p in source_files(src)}


def strongly_connected(nodes, graph):
    """Tarjan's sets, each sorted, only those with more than one member, largest first."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                members.append(w)
                if w == v:
                    break
            if len(members) > 1:
                out.append(sorted(members))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(out, key=lambda s: (-len(s), s))


def adjacency(found):
    graph = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
    return graph


def read_layers(readme):
    """[(layer number, [modules])] from the map between the two markers of the README."""
    text = readme.read_text(encoding="utf-8")
    if MAP_START not in text or MAP_END not in text:
        raise SystemExit(f"{readme}: no layer map between {MAP_START!r} and {MAP_END!r}")
    body = text.split(MAP_START, 1)[1].split(MAP_END, 1)[0]
    layers = []
    for line in body.splitlines():
        m = re.match(r"^\|\s*(\d+)\s*\|[^|]*\|([^|]*)\|\s*$", line)
        if m:
            names = re.findall(r"`([A-Za-z0-9_/]+)`", m.group(2))
            layers.append((int(m.group(1)), names))
    if not layers:
        raise SystemExit(f"{readme}: the layer map has no rows")
    return layers


def parts_of(layers):
    return {name for _, names in layers for name in names if "/" in name}


def check(readme, src):
    layers = read_layers(readme)
    parts = parts_of(layers)
    problems = []
    layer_of = {}
    for number, names in layers:
        for name in names:
            if name in layer_of:
                problems.append(f"layer map: {name} stands in layers {layer_of[name]} and {number}")
            layer_of[name] = number
    present = modules(src, parts)
    for name in sorted(present - layer_of.keys()):
        problems.append(f"layer map: src/ module {name} has no layer")
    for name in sorted(layer_of.keys() - present):
        problems.append(f"layer map: {name} is no module of src/")
    found = edges(src, parts)
    for (a, b), sites in sorted(found.items()):
        if a in layer_of and b in layer_of and layer_of[a] < layer_of[b]:
            for file, number, text in sites:
                problems.append(
                    f"{file}:{number}: {a} (layer {layer_of[a]}) includes {b} (layer {layer_of[b]}): {text}")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(present)} modules in {len(layers)} layers; no include goes up a layer")
    circles = strongly_connected(present, adjacency(found))
    for members in circles:
        print(f"note: within layer {layer_of[members[0]]}, {' '.join(members)} include each other in a circle")
    if not circles:
        print("no modules include each other in a circle")
    return 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("sccs", "edges", "check"):
        print(__doc__)
        return 2
    if argv[1] == "check":
        readme = pathlib.Path(argv[2]) if len(argv) > 2 else ROOT / "README.md"
        src = pathlib.Path(argv[3]) if len(argv) > 3 else ROOT / "src"
        return check(readme, src.resolve())
    src = (pathlib.Path(argv[2]) if len(argv) > 2 else ROOT / "src").resolve()
    readme = ROOT / "README.md"
    parts = parts_of(read_layers(readme)) if MAP_START in readme.read_text(encoding="utf-8") else set()
    found = edges(src, parts)
    if argv[1] == "edges":
        for (a, b), sites in sorted(found.items()):
            print(f"{a} -> {b}: " + "; ".join(f"{f}:{n}" for f, n, _ in sites))
        return 0
    for members in strongly_connected(modules(src, parts), adjacency(found)):
        print(f"{len(members)}: {' '.join(members)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
