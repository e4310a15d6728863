#!/usr/bin/env python3
"""The key of one clang-tidy verdict: what the check of a source file depends on.

    python3 tools/tidy_keys.py BUILD ROOT FILE...   # prints "KEY FILE" per file

A key is the SHA-256 of clang-tidy's version, .clang-tidy, the file's compile arguments and its
preprocessed text (every header it reads, as it reads them), with the tree's own path replaced
so that another clone of the same sources gets the same key. tools/tidy.sh keeps the keys of
files found clean and checks only the others again. A file whose preprocessing fails gets no
key ("-"), and is checked.
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def preprocess_args(args, source):
    """The compile arguments with the output dropped and -E -P in place of -c."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c" or a == source:
            continue
        out.append(a)
    return out + ["-E", "-P", source]


def main():
    build, root, files = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3:]
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    base = hashlib.sha256()
    base.update(subprocess.run(["clang-tidy-14", "--version"], capture_output=True).stdout)
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        base.update(f.read())

    def key(path):
        entry = commands.get(os.path.realpath(os.path.join(root, path)))
        if entry is None:
            return "-"
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        run = subprocess.run(preprocess_args(args, entry["file"]), cwd=entry["directory"],
                             capture_output=True)
        if run.returncode != 0:
            return "-"
        h = base.copy()
        h.update(" ".join(args).replace(root, "<root>").encode())
        h.update(run.stdout.replace(root.encode(), b"<root>"))
        return h.hexdigest()

    with ThreadPoolExecutor(max_workers=int(os.environ.get("VT_JOBS", os.cpu_count() or 2))) as pool:
        for path, k in zip(files, pool.map(key, files)):
            print(k, path)


if __name__ == "__main__":
    main()
