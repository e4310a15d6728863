#!/usr/bin/env python3
"""Finds closures that capture by value inside a co_await expression.

g++ 12 destroys a closure object that is a temporary of a co_await expression twice: a lambda
that captures a string, a shared pointer or a record by value, written inside the co_await,
frees what it holds twice. Such a closure is named first (`auto job = [..]{..};
co_await pool.run(std::move(job));`). Captures of `this` and by reference are harmless and
allowed. Prints every co_await that breaks the rule; exits 1 when there is one.
"""
import re
import sys
from pathlib import Path

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable)")
AWAIT = re.compile(r"\bco_await\b")


def by_value(captures: str) -> bool:
    for c in (p.strip() for p in captures.split(",")):
        if not c or c == "this" or c.startswith("&"):
            continue
        return True
    return False


def expression(text: str, start: int) -> str:
    """The co_await expression at `start`: up to the ';' or the closing bracket that ends it."""
    depth = 0
    for i in range(start, len(text)):
        ch = text[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return text[start:i]
            depth -= 1
        elif ch == ";" and depth == 0:
            return text[start:i]
    return text[start:]


def main(roots):
    bad = []
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
            for m in AWAIT.finditer(text):
                expr = expression(text, m.end())
                for lam in LAMBDA.finditer(expr):
                    if by_value(lam.group(1)):
                        line = text.count("\n", 0, m.start()) + 1
                        bad.append(f"{path}:{line}: a closure capturing by value inside co_await: "
                                   f"[{lam.group(1)}]")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["client", "infra"]))
