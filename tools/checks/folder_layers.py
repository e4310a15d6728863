#!/usr/bin/env python3
"""Checks that the folders of client/ depend on each other one way only.

A folder's files may include the headers of folders below it, never of a folder that (directly
or through others) includes it. Prints the edges that close a cycle; exits 1 when there is one.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

INCLUDE = re.compile(r'#include\s+"client/([a-z_]+)/')


def edges(root: Path):
    out = defaultdict(set)
    for path in root.rglob("*"):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(root).parts[0]
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            if m.group(1) != folder:
                out[folder].add(m.group(1))
    return out


def reaches(graph, start, goal, seen=None):
    seen = seen or set()
    for n in graph.get(start, ()):
        if n == goal:
            return True
        if n not in seen:
            seen.add(n)
            if reaches(graph, n, goal, seen):
                return True
    return False


def main(root):
    graph = edges(Path(root))
    bad = [(a, b) for a in sorted(graph) for b in sorted(graph[a]) if reaches(graph, b, a)]
    for a, b in sorted(graph.items()):
        print(f"{a} -> {', '.join(sorted(b))}")
    for a, b in bad:
        print(f"cycle: {a} includes {b}, which includes {a} (directly or through others)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "client"))
