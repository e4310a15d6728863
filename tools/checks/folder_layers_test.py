#!/usr/bin/env python3
"""The layers check catches what it must: a tree with an include against the arrows, and one with
a folder the table does not know, each fail with the line that names the file; a clean tree
passes."""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(__file__).with_name("folder_layers.py")

CASES = [
    # (name, files, exit code, a line the output must hold)
    ("clean", {"client/device/a.h": '#include "client/rpc/b.h"\n', "client/rpc/b.h": ""}, 0, None),
    ("upward include", {"client/platform/a.cpp": '#include "client/device/b.h"\n',
                        "client/device/b.h": ""}, 1,
     "not allowed: client/platform/a.cpp: includes client/device/b.h "
     "(client/platform may not use client/device)"),
    ("sideways include", {"client/stream/a.h": '#  include "client/store/b.h"\n',
                          "client/store/b.h": ""}, 1,
     "not allowed: client/stream/a.h: includes client/store/b.h "
     "(client/stream may not use client/store)"),
    ("unknown folder", {"client/extra/a.h": '#include "infra/log.h"\n'}, 1,
     "not allowed: client/extra/a.h: in no folder of the table"),
    ("system header", {"infra/a.h": '#include "openssl/ssl.h"\n'}, 0, None),
]


def main():
    failed = 0
    for name, files, code, line in CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                p = Path(root, rel)
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_text(text)
            r = subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)
            ok = r.returncode == code and (line is None or line in r.stdout.splitlines())
            print(f"{'ok' if ok else 'FAILED'}: {name} (exit {r.returncode})")
            if not ok:
                print(r.stdout)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
