#!/usr/bin/env python3
"""plvk-host's folders are layers: each file includes only files of its own
layer or of the layers below it, and no two files include each other, even
by a detour. Prints every include that breaks the order and every circle.
usage: layers_test.py SOURCE_DIR"""
import pathlib
import re
import sys

# Lowest first; main.cpp at the top may use every layer.
LAYERS = ["base", "fiber", "wire", "config", "output", "net", "hostops", "regions", "admin", "runtime"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"plvk-host/([^"]+)"', re.MULTILINE)


def layer_of(relative):
    parts = pathlib.PurePosixPath(relative).parts
    if len(parts) == 1:
        return len(LAYERS)  # main.cpp
    if parts[0] not in LAYERS:
        return None
    return LAYERS.index(parts[0])


def main():
    root = pathlib.Path(sys.argv[1]) / "plvk-host"
    graph = {}
    failures = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(root).as_posix()
        own = layer_of(relative)
        if own is None:
            failures.append(f"{relative}: in no known layer (one of {', '.join(LAYERS)})")
            continue
        included = INCLUDE.findall(path.read_text())
        graph[relative] = [name for name in included if name != relative]
        for name in included:
            other = layer_of(name)
            if other is None or not (root / name).exists():
                failures.append(f"{relative}: includes plvk-host/{name}, which is not there")
            elif other > own:
                failures.append(f"{relative}: includes plvk-host/{name}, a layer above its own")

    # A header and its source are one unit: a.cpp -> b.h -> a.h is a circle.
    def unit(name):
        return re.sub(r"\.(h|cpp)$", "", name)

    units = {}
    for name, targets in graph.items():
        units.setdefault(unit(name), set()).update(unit(t) for t in targets if unit(t) != unit(name))
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for target in sorted(units.get(node, ())):
            if state.get(target) == "open":
                circle = stack[stack.index(target):] + [target]
                failures.append("circle: " + " -> ".join(circle))
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = "done"

    for node in sorted(units):
        if node not in state:
            visit(node)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
