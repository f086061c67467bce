#!/usr/bin/env python3
"""Checks the modules' link dependencies against the layers of the README's
module map: no cycle among the modules, no dependency on a module of a later
layer, and no way from the framework to a backend module. Every module folder
must have its line in the map, and every line a folder.

  check_layers.py --readme README.md --links module_links.txt --src src
  check_layers.py --self-test

module_links.txt has one line per module library: its target, its folder
under src/, then the module targets it links directly.
"""

import argparse
import os
import re
import sys

MAP_HEADING = "### Module map"
FRAMEWORK_TARGETS = ("zelvo_framework", "zelvo_framework_core")
BACKEND_LAYER = "Backend"


def read_map(text):
    """The layers in order and each folder's layer, from the map's
    "#### <layer>" headings and "- `<folder>/`" lines."""
    layers, folder_layer = [], {}
    lines = text.splitlines()
    try:
        start = lines.index(MAP_HEADING)
    except ValueError:
        raise SystemExit(f"README has no '{MAP_HEADING}' section")
    for line in lines[start + 1:]:
        if line.startswith("### ") or line.startswith("## "):
            break
        heading = re.match(r"^#### (\w+)", line)
        if heading:
            layers.append(heading.group(1))
            continue
        entry = re.match(r"^- `([a-z0-9_]+)/`", line)
        if entry:
            if not layers:
                raise SystemExit(f"module line before any layer heading: {line}")
            folder_layer[entry.group(1)] = layers[-1]
    return layers, folder_layer


def read_links(text):
    folder_of, deps = {}, {}
    for line in text.splitlines():
        parts = line.split()
        if not parts:
            continue
        target, folder, links = parts[0], parts[1], parts[2:]
        folder_of[target] = folder
        deps[target] = links
    return folder_of, deps


def find_cycle(deps):
    """One cycle as a list of targets, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in deps.get(node, []):
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(deps):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def reach(deps, start):
    seen, todo = set(), [start]
    while todo:
        for dep in deps.get(todo.pop(), []):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def problems(layers, folder_layer, folder_of, deps, src_folders):
    out = []
    for folder in sorted(src_folders - folder_layer.keys()):
        out.append(f"src/{folder}/ has no line in the README's module map")
    for folder in sorted(folder_layer.keys() - src_folders):
        out.append(f"the module map names {folder}/, which is not a module folder under src/")
    rank = {layer: i for i, layer in enumerate(layers)}

    def layer_of(target):
        return folder_layer.get(folder_of.get(target, ""))

    cycle = find_cycle(deps)
    if cycle:
        out.append("dependency cycle: " + " -> ".join(cycle))
    for target in sorted(deps):
        mine = layer_of(target)
        for dep in deps[target]:
            theirs = layer_of(dep)
            if mine and theirs and rank[theirs] > rank[mine]:
                out.append(f"{target} ({mine}) depends on {dep} ({theirs}), a later layer")
    for framework in FRAMEWORK_TARGETS:
        if framework not in deps:
            continue
        for dep in sorted(reach(deps, framework)):
            if layer_of(dep) == BACKEND_LAYER:
                out.append(f"{framework} reaches the backend module {dep}")
    return out


def self_test():
    """The check finds each kind of fault in a made-up graph, and passes a
    sound one."""
    layers = ["Base", "Framework", "Backend", "Shell"]
    folder_layer = {"util": "Base", "framework": "Framework", "process": "Backend", "main": "Shell"}
    folder_of = {"zelvo_util": "util", "zelvo_framework_core": "framework", "zelvo_framework": "framework",
                 "zelvo_process": "process", "zelvo_main_core": "main"}
    folders = set(folder_layer)
    sound = {"zelvo_util": [], "zelvo_framework_core": ["zelvo_util"],
             "zelvo_framework": ["zelvo_framework_core"], "zelvo_process": ["zelvo_framework_core"],
             "zelvo_main_core": ["zelvo_process", "zelvo_framework"]}
    cases = {
        "sound": (sound, folders, folder_layer, None),
        "cycle": (dict(sound, zelvo_framework_core=["zelvo_util", "zelvo_framework"],
                       zelvo_framework=["zelvo_framework_core"]), folders, folder_layer, "dependency cycle"),
        "upward edge": (dict(sound, zelvo_util=["zelvo_main_core"]), folders, folder_layer, "a later layer"),
        "framework reaches the backend": (dict(sound, zelvo_framework=["zelvo_framework_core", "zelvo_process"]),
                                          folders, dict(folder_layer, framework="Shell"),
                                          "reaches the backend module"),
        "folder without a line": (sound, folders | {"spawn"}, folder_layer, "has no line"),
        "line without a folder": (sound, folders - {"main"}, folder_layer, "not a module folder"),
    }
    failed = 0
    for name, (deps, src_folders, f_layer, expected) in cases.items():
        found = problems(layers, f_layer, folder_of, deps, src_folders)
        ok = not found if expected is None else any(expected in p for p in found)
        if not ok:
            failed += 1
            print(f"self-test '{name}': expected {expected!r}, found {found}")
    text = "# x\n### Module map\n#### Base\n- `util/` — u\n#### Shell\n- `main/` — m\n### After\n- `other/` — o\n"
    if read_map(text) != (["Base", "Shell"], {"util": "Base", "main": "Shell"}):
        failed += 1
        print(f"self-test 'map': read {read_map(text)}")
    print(f"{len(cases) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme")
    parser.add_argument("--links")
    parser.add_argument("--src")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    with open(args.readme, encoding="utf-8") as f:
        layers, folder_layer = read_map(f.read())
    with open(args.links, encoding="utf-8") as f:
        folder_of, deps = read_links(f.read())
    src_folders = {name for name in os.listdir(args.src)
                   if os.path.isfile(os.path.join(args.src, name, "CMakeLists.txt"))}
    found = problems(layers, folder_layer, folder_of, deps, src_folders)
    for problem in found:
        print(problem)
    if not found:
        print(f"{len(deps)} modules in {len(layers)} layers: no cycle, no dependency on a later layer")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
