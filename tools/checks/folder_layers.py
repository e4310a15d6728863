#!/usr/bin/env python3
"""Checks the layers: each folder of the service includes only the folders it is declared to use.

With one include root, a wrong include compiles anyway; this check is what keeps the arrows
(docs/design.md, "Layers"). It reads every .h and .cpp of the folders below, maps each
`#include "folder/..."` to its folder, and prints every include that the table does not allow,
every folder of the tree that the table does not know, and the arrows in use. Exits 1 on any.

  folder_layers.py [ROOT]
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

# The folder each file belongs to is the longest of these that holds it.
ALLOWED = {
    "infra": set(),
    "infra/mqtt": {"infra"},
    "metrics": {"infra"},
    "iot": {"infra"},
    "db": {"infra", "iot"},
    "client/model": {"infra"},
    "client/platform": {"infra"},
    "client/store": {"infra", "db", "iot"},
    "client/stream": {"infra", "client/platform"},
    "client/rpc": {"infra", "iot", "client/model", "client/platform", "client/store"},
    "client/device": {"infra", "infra/mqtt", "iot", "client/model", "client/platform",
                      "client/store", "client/rpc"},
    "client/service": {"infra", "infra/mqtt", "metrics", "db", "iot", "client/model",
                       "client/platform", "client/store", "client/stream", "client/rpc",
                       "client/device"},
    "main.cpp": {"infra", "db", "client/service"},  # the composition root
}
# Folders outside the service: its users, never used by it.
OUTSIDE = ("tests", "fuzz", "bench", "tools", "packaging", "docs", "build")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(rel: str):
    """The table's folder holding the path `rel` (relative to the root), or None."""
    best = None
    for f in ALLOWED:
        if rel == f or rel.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main(root: Path) -> int:
    problems = []
    used = defaultdict(set)
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        top = rel.split("/")[0]
        if rel.startswith(OUTSIDE) or top.startswith(("build", ".")):
            continue
        mine = folder_of(rel)
        if mine is None:
            problems.append(f"{rel}: in no folder of the table")
            continue
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target = m.group(1)
            theirs = folder_of(target)
            if theirs is None:
                if (root / target).exists():  # a project file outside the table
                    problems.append(f"{rel}: includes {target}, in no folder of the table")
                continue  # a header found on the include path beside the file
            if theirs == mine:
                continue
            used[mine].add(theirs)
            if theirs not in ALLOWED[mine]:
                problems.append(f"{rel}: includes {target} ({mine} may not use {theirs})")
    for f in ALLOWED:
        print(f"{f} -> {', '.join(sorted(used[f])) or '(nothing)'}")
    for p in problems:
        print(f"not allowed: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
