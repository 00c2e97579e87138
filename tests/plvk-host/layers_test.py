#!/usr/bin/env python3
"""plvk-host's folders are layers: each file includes only files of its own
layer or of the layers below it, and no two files include each other, even
by a detour. A host file names another as "plvk-host/LAYER/FILE", never with
angle brackets or a path relative to itself; it includes nothing of the
module (connector/) or the tools (tools/), and the module includes nothing of
the host or the tools. Prints every include that breaks the order and every
circle.
usage: layers_test.py SOURCE_DIR
       layers_test.py --self-check   (each kind of fault, in a tree of its own)"""
import pathlib
import re
import sys
import tempfile

# Lowest first; main.cpp at the top may use every layer.
LAYERS = ["base", "wire", "config", "output", "fiber", "net", "hostops", "regions", "admin",
          "intake", "conversation", "server"]
# Every include of a file of the tree's own, quoted or not.
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.MULTILINE)
# What both the module and the host may include, beside their own files:
# the host's records, installed as "zq_host.h", and how items read.
SHARED = {"zq_host.h", "host/items.h"}
SOURCES = (".h", ".cpp", ".hpp", ".cc")


def layer_of(relative):
    parts = pathlib.PurePosixPath(relative).parts
    if len(parts) == 1:
        return len(LAYERS)  # main.cpp
    if parts[0] not in LAYERS:
        return None
    return LAYERS.index(parts[0])


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


def check_host(source, failures):
    root = source / "plvk-host"
    graph = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        relative = path.relative_to(root).as_posix()
        own = layer_of(relative)
        if own is None:
            failures.append(f"{relative}: in no known layer (one of {', '.join(LAYERS)})")
            continue
        targets = []
        for bracket, name in includes(path):
            if name.startswith("plvk-host/"):
                if bracket == "<":
                    failures.append(f"{relative}: includes <{name}>; the tree's own files are quoted")
                name = name[len("plvk-host/"):]
            elif bracket == "<":
                if name.split("/")[0] in ("connector", "tools", "host"):
                    failures.append(f"{relative}: includes <{name}>, a file of the module or the tools")
                continue  # a system or library header
            elif name in SHARED:
                continue
            elif name.split("/")[0] in ("connector", "tools"):
                failures.append(f'{relative}: includes "{name}", a file of the module or the tools')
                continue
            else:
                failures.append(f'{relative}: includes "{name}"; write it as "plvk-host/LAYER/FILE"')
                continue
            targets.append(name)
            other = layer_of(name)
            if other is None or not (root / name).exists():
                failures.append(f"{relative}: includes plvk-host/{name}, which is not there")
            elif other > own:
                failures.append(f"{relative}: includes plvk-host/{name}, a layer above its own")
        graph[relative] = [name for name in targets if name != relative]
    return graph


# The module needs nothing of the host or the tools: it is loaded by hosts
# other than plvk-host.
def check_module(source, failures):
    for path in sorted((source / "connector").rglob("*")):
        if path.suffix not in SOURCES:
            continue
        relative = path.relative_to(source).as_posix()
        for bracket, name in includes(path):
            top = name.split("/")[0]
            if top in ("plvk-host", "tools") or (bracket == '"' and name not in SHARED and
                                                 top != "connector"):
                failures.append(f"{relative}: includes {name}, not the module's own nor shared")


def find_circles(graph, failures):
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


def failures_of(source):
    failures = []
    find_circles(check_host(source, failures), failures)
    check_module(source, failures)
    return failures


# Each row: files and what they hold, which the check must flag.
SELF_CHECK = [
    {"plvk-host/net/a.h": '#include "plvk-host/server/b.h"\n'},
    {"plvk-host/net/a.h": "#include <plvk-host/base/b.h>\n"},
    {"plvk-host/net/a.h": '#include "../server/b.h"\n'},
    {"plvk-host/net/a.h": '#include "b.h"\n'},
    {"plvk-host/net/a.h": '#include "connector/connector.h"\n'},
    {"plvk-host/net/a.h": '#include "tools/load_options.h"\n'},
    {"plvk-host/net/a.h": '#include "plvk-host/net/b.h"\n',
     "plvk-host/net/b.h": '#include "plvk-host/net/a.h"\n'},
    {"connector/a.cpp": '#include "plvk-host/base/b.h"\n'},
]


def self_check():
    missed = []
    for files in SELF_CHECK:
        with tempfile.TemporaryDirectory() as folder:
            source = pathlib.Path(folder)
            for layer in LAYERS:
                (source / "plvk-host" / layer).mkdir(parents=True)
            (source / "connector").mkdir()
            for name in ("base/b.h", "server/b.h", "net/b.h"):
                (source / "plvk-host" / name).write_text("")
            if failures_of(source):
                missed.append(f"a clean tree fails: {failures_of(source)}")
                continue
            for name, text in files.items():
                (source / name).write_text(text)
            if not failures_of(source):
                missed.append(f"{files} passes")
    for miss in missed:
        print("FAIL:", miss)
    return 1 if missed else 0


def main():
    if sys.argv[1:] == ["--self-check"]:
        return self_check()
    failures = failures_of(pathlib.Path(sys.argv[1]))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
