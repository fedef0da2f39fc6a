#!/usr/bin/env python3
"""Folder-level include graph of src/: fails when folders include each other
or a layer includes one above it.

Every `#include "..."` under src/ is an edge from the including file's folder
(its directory relative to src/, e.g. `storage/ingest`) to the included file's
folder. A folder that reaches itself through these edges is in a cycle; each
cycle is printed with one include that makes each of its steps, and the exit
status is 1. Includes of the folder's own files are not edges.

The top folders are layers (LAYERS): a folder may include its own top folder
and lower layers only, so `core` includes nothing of `storage`, `storage`
nothing of `query`, and nothing but `py` includes `py`. Each wrong-way edge is
printed with one include that makes it, and so is a top folder that is in no
layer; either makes the exit status 1.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

# Top folder -> layer; a folder may include folders of a lower layer or of its
# own top folder. The build links the same order (CMakeLists.txt).
LAYERS = {
    "core": 0,
    "storage": 1,
    "ann": 2,
    "graph": 2,
    "markdown": 2,
    "query": 3,
    "py": 4,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cc", ".cpp", ".inc"}


def resolve(src: Path, including: Path, target: str) -> Path | None:
    """The file under src/ that `#include "target"` in `including` names."""
    for base in (src, including.parent):
        candidate = (base / target).resolve()
        if candidate.is_file() and candidate.is_relative_to(src):
            return candidate
    return None


def folder_of(src: Path, path: Path) -> str:
    parent = path.parent.relative_to(src).as_posix()
    return parent if parent != "." else "."


def build_graph(src: Path) -> dict[str, dict[str, str]]:
    """folder -> {included folder: one example "file -> include"}."""
    graph: dict[str, dict[str, str]] = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        path = path.resolve()
        here = folder_of(src, path)
        graph.setdefault(here, {})
        text = path.read_text(encoding="utf-8", errors="replace")
        for target in INCLUDE.findall(text):
            resolved = resolve(src, path, target)
            if resolved is None:
                continue
            there = folder_of(src, resolved)
            if there != here:
                graph[here].setdefault(there, f"{path.relative_to(src)} -> {target}")
    return graph


def strongly_connected(graph: dict[str, dict[str, str]]) -> list[list[str]]:
    """Tarjan's components with more than one folder, iteratively."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    found: list[list[str]] = []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def shortest_cycle(graph: dict[str, dict[str, str]], start: str, members: set[str]) -> list[str]:
    """A shortest path start -> ... -> start inside one component."""
    previous: dict[str, str] = {}
    frontier = [start]
    seen = {start}
    while frontier:
        following = []
        for node in frontier:
            for child in sorted(graph.get(node, {})):
                if child not in members:
                    continue
                if child == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if child not in seen:
                    seen.add(child)
                    previous[child] = node
                    following.append(child)
        frontier = following
    return [start]


def cycles(graph: dict[str, dict[str, str]]) -> list[list[str]]:
    """One shortest cycle through every folder of every component, deduplicated."""
    result: list[list[str]] = []
    seen: set[tuple[str, ...]] = set()
    for component in strongly_connected(graph):
        members = set(component)
        for folder in component:
            cycle = shortest_cycle(graph, folder, members)
            ring = cycle[:-1]
            turn = ring.index(min(ring))
            key = tuple(ring[turn:] + ring[:turn])
            if key not in seen:
                seen.add(key)
                result.append(list(key) + [key[0]])
    return result


def top(folder: str) -> str:
    return folder.split("/", 1)[0]


def layer_violations(graph: dict[str, dict[str, str]]) -> list[str]:
    """One line per folder edge that points up or sideways, and per top folder in no layer."""
    found: list[str] = []
    unplaced = sorted({top(f) for f in graph if top(f) not in LAYERS and f != "."})
    for name in unplaced:
        found.append(f"layer: {name} is in no layer (add it to LAYERS in tools/include_graph.py)")
    for here in sorted(graph):
        for there, example in sorted(graph[here].items()):
            a, b = top(here), top(there)
            if a == b or a not in LAYERS or b not in LAYERS:
                continue
            if LAYERS[b] >= LAYERS[a]:
                found.append(f"layer: {here} -> {there} ({a} may not include {b}): {example}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=Path, default=Path(__file__).resolve().parent.parent / "src")
    parser.add_argument("--print-graph", action="store_true", help="print every folder edge")
    args = parser.parse_args()
    src = args.src.resolve()
    graph = build_graph(src)
    if args.print_graph:
        for folder in sorted(graph):
            for there, example in sorted(graph[folder].items()):
                print(f"{folder} -> {there}    ({example})")
    found = cycles(graph)
    for cycle in found:
        print("cycle: " + " -> ".join(cycle))
        for here, there in zip(cycle, cycle[1:]):
            print(f"  {here} -> {there}: {graph[here][there]}")
    wrong_way = layer_violations(graph)
    for line in wrong_way:
        print(line)
    if found or wrong_way:
        sys.stdout.flush()
        print(f"{len(found)} folder cycle(s), {len(wrong_way)} layer fault(s) under {src}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
