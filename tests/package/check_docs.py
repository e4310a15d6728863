#!/usr/bin/env python3
"""Checks that the package's documentation covers the service's interface.

    check_docs.py PACKAGING_DIR              the man page, help.txt and the commented configuration
    check_docs.py PACKAGING_DIR --binary B   also: `B --help` prints help.txt byte for byte

- every --flag of help.txt is an item of the man page's OPTIONS section;
- every configuration key is an item of the man page's CONFIGURATION section;
- the commented configuration, without its comment lines, is one JSON object of texts with
  exactly those keys, each key with a comment above it;
- the man page renders without a warning (where man-db is installed).

Prints one line per problem and exits 1 if there is any.
"""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

# Every key the service reads from its configuration file.
KEYS = [
    "user", "password", "api-url-base", "ws-url", "broker", "reboot-user", "reboot-password",
    "version", "ca-file", "mqtt-ca-file", "mqtt-cert-file", "mqtt-key-file", "mqtt-user",
    "mqtt-password", "mongo-url", "metrics-listen", "ws-ping-interval",
    "password-file", "password-credential", "reboot-password-file", "reboot-password-credential",
    "mqtt-password-file", "mqtt-password-credential", "mongo-password-file",
    "mongo-password-credential",
]

COMMENT = re.compile(r"^\s*#")


def man_items(man_source: str) -> dict[str, set[str]]:
    """The words of the item headings (lines after .TP or .TQ), per section (.SH)."""
    items: dict[str, set[str]] = {}
    section = ""
    heading_next = False
    for line in man_source.splitlines():
        plain = line.replace("\\-", "-").replace("\\fR", " ").replace("\\fI", " ").replace("\\fB", " ")
        if plain.startswith(".SH"):
            section = plain[3:].strip().strip('"')
            heading_next = False
            continue
        if plain.startswith((".TP", ".TQ")):
            heading_next = True
            continue
        if heading_next:
            words = re.findall(r"[A-Za-z0-9][A-Za-z0-9_-]*|--[a-z][a-z-]*", plain.split(None, 1)[-1])
            items.setdefault(section, set()).update(words)
            heading_next = False
    return items


def check_man(man: Path, help_text: str, problems: list[str]) -> None:
    items = man_items(man.read_text())
    flags = sorted(set(re.findall(r"--[a-z][a-z-]*", help_text)))
    if not flags:
        problems.append("help.txt names no --flag")
    for flag in flags:
        if flag not in items.get("OPTIONS", set()):
            problems.append(f"{man.name}: flag {flag} of help.txt is not an item of OPTIONS")
    for key in KEYS:
        if key not in items.get("CONFIGURATION", set()):
            problems.append(f"{man.name}: key {key} is not an item of CONFIGURATION")
    for section in ("SIGNALS", "LOGGING", "SYSTEMD", "METRICS", "FILES"):
        if not re.search(rf"^\.SH {section}\b", man.read_text(), re.M):
            problems.append(f"{man.name}: no section {section}")
    if shutil.which("man"):
        run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(man)],
                             capture_output=True, text=True,
                             env={"LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80",
                                  "PATH": "/usr/bin:/bin"})
        for line in (run.stderr.splitlines() or ([f"exit {run.returncode}"] if run.returncode else [])):
            problems.append(f"{man.name}: man: {line}")


def check_conf(commented: Path, problems: list[str]) -> None:
    lines = commented.read_text().splitlines()
    plain = "\n".join(line for line in lines if not COMMENT.match(line))
    try:
        conf = json.loads(plain)
    except ValueError as e:
        problems.append(f"{commented.name}: not JSON without its comments: {e}")
        return
    if not isinstance(conf, dict):
        problems.append(f"{commented.name}: not a JSON object")
        return
    for key, value in conf.items():
        if not isinstance(value, str):
            problems.append(f"{commented.name}: key {key} holds {type(value).__name__}, not a text")
    if sorted(conf) != sorted(KEYS):
        missing = sorted(set(KEYS) - set(conf))
        extra = sorted(set(conf) - set(KEYS))
        problems.append(f"{commented.name}: keys missing {missing}, unexpected {extra}")
    # Each key's line has a comment above it, possibly shared with the key lines right above.
    for i, line in enumerate(lines):
        m = re.match(r'\s*"([^"]+)"\s*:', line)
        if not m:
            continue
        j = i - 1
        while j >= 0 and re.match(r'\s*"[^"]+"\s*:', lines[j]):
            j -= 1
        if j < 0 or not COMMENT.match(lines[j]):
            problems.append(f"{commented.name}: key {m.group(1)} has no comment above it")


def check_binary(binary: str, help_text: str, problems: list[str]) -> None:
    run = subprocess.run([binary, "--help"], capture_output=True, timeout=30)
    if run.returncode != 0:
        problems.append(f"{binary} --help exited {run.returncode}")
    if run.stdout != help_text.encode():
        problems.append(f"{binary} --help differs from help.txt; it printed:\n"
                        + run.stdout.decode(errors="replace"))


def main() -> int:
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--binary"):
        print(__doc__, file=sys.stderr)
        return 2
    packaging = Path(sys.argv[1])
    help_text = (packaging / "help.txt").read_text()
    problems: list[str] = []
    check_man(packaging / "vantreltessel.8", help_text, problems)
    check_conf(packaging / "vantreltessel.conf.commented", problems)
    if len(sys.argv) == 4:
        check_binary(sys.argv[3], help_text, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"check_docs: {len(problems)} problem(s)")
        return 1
    print(f"check_docs: ok ({len(KEYS)} keys, help.txt's flags"
          + (", --help output" if len(sys.argv) == 4 else "") + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
