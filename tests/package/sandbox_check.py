#!/usr/bin/env python3
"""Checks a traced run of the service against the sandbox of its systemd unit.

    sandbox_check.py UNIT_FILE TRACE_FILE

TRACE_FILE is the output of `strace -f -qq -o TRACE_FILE vantreltessel ...` (a run as the
service's user, outside systemd). Every system call the run made must be one the unit's
system-call filter lets through, and what the unit forbids must not have been needed:

- system calls: allowed by SystemCallFilter= (groups expanded with `systemd-analyze
  syscall-filter`);
- sockets: of a family in RestrictAddressFamilies=;
- memory: no mapping both writable and executable, no mprotect() to executable
  (MemoryDenyWriteExecute=);
- namespaces: no clone/unshare/setns with a new namespace (RestrictNamespaces=);
- files: nothing opened for writing outside the private /tmp and the device nodes
  (ProtectSystem=strict, PrivateTmp=); nothing under /home, /root or /run/user opened
  (ProtectHome=); no device node beyond the private /dev's (PrivateDevices=); no file of
  /proc other than a process's own (ProcSubset=pid).

A file that the run opened only to find it missing (ENOENT) is not counted: the sandbox
cannot change that answer; nor are the accesses in TOLERATED, which the sandbox refuses and
the code handles. Prints one line per finding and exits 1 if there is any.
"""
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path


def unit_settings(unit: Path) -> dict[str, list[str]]:
    settings: dict[str, list[str]] = {}
    for line in unit.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")) or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def syscall_groups() -> dict[str, list[str]]:
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], check=True,
                         capture_output=True, text=True).stdout
    groups: dict[str, list[str]] = {}
    current = None
    for line in out.splitlines():
        if line.startswith("@"):
            current = line.strip()
            groups[current] = []
        elif current and line.strip() and not line.strip().startswith("#"):
            groups[current].append(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(names: list[str], groups: dict[str, list[str]]) -> set[str]:
    result: set[str] = set()
    for name in names:
        if name.startswith("@"):
            if name not in groups:
                raise SystemExit(f"sandbox_check: unknown system-call group {name}")
            result |= expand(groups[name], groups)
        else:
            result.add(name)
    return result


def allowed_syscalls(values: list[str], groups: dict[str, list[str]]) -> set[str] | None:
    """The allow-list that SystemCallFilter= lines make; None when there is no allow-list."""
    allowed: set[str] | None = None
    denied: set[str] = set()
    for value in values:
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        if deny:
            denied |= expand(names, groups)
            if allowed is not None:
                allowed -= expand(names, groups)
        else:
            allowed = (allowed or set()) | expand(names, groups)
    if allowed is None:
        return None
    return allowed - denied


# Opened paths that the unit hides, each with what happens when the open fails.
TOLERATED = set()

CALL = re.compile(r"^(?:\d+\s+)?(?:<\.\.\. (\w+) resumed>|(\w+)\()")
PROC_OWN = re.compile(r"^/proc/(self|thread-self|\d+)(/|$)")
DEV_PRIVATE = re.compile(
    r"^/dev/(null|zero|full|random|urandom|tty|ptmx|pts/|shm/|mqueue/|hugepages/|stdin|stdout|"
    r"stderr|fd/|log$)")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    unit, trace = Path(sys.argv[1]), Path(sys.argv[2])
    settings = unit_settings(unit)
    groups = syscall_groups()
    allowed = allowed_syscalls(settings.get("SystemCallFilter", []), groups)
    families = set(" ".join(settings.get("RestrictAddressFamilies", [])).split())
    mdwe = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"

    findings: list[str] = []
    calls: Counter[str] = Counter()
    lines = trace.read_text(errors="replace").splitlines()
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        name = m.group(1) or m.group(2)
        if m.group(2):
            calls[name] += 1
        if name == "socket" and m.group(2):
            fam = re.search(r"socket\((\w+)", line)
            if fam and families and fam.group(1) not in families:
                findings.append(f"socket of family {fam.group(1)} (RestrictAddressFamilies): {line}")
        if mdwe and name in ("mmap", "mmap2") and "PROT_WRITE" in line and "PROT_EXEC" in line:
            findings.append(f"writable and executable mapping (MemoryDenyWriteExecute): {line}")
        if mdwe and name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in line:
            findings.append(f"mprotect to executable (MemoryDenyWriteExecute): {line}")
        if name in ("clone", "clone3", "unshare", "setns") and "CLONE_NEW" in line:
            findings.append(f"new namespace (RestrictNamespaces): {line}")
        if name in ("open", "openat", "openat2", "creat") and m.group(2):
            path = re.search(r'"((?:[^"\\]|\\.)*)"', line)
            if not path or " ENOENT " in line or path.group(1) in TOLERATED:
                continue
            p = path.group(1)
            writing = name == "creat" or re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", line)
            if writing and not (p.startswith(("/tmp/", "/var/tmp/")) or DEV_PRIVATE.match(p)):
                findings.append(f"file opened for writing (ProtectSystem=strict): {line}")
            if re.match(r"^/(home|root|run/user)(/|$)", p):
                findings.append(f"home folder (ProtectHome): {line}")
            if p.startswith("/dev/") and not DEV_PRIVATE.match(p):
                findings.append(f"device node (PrivateDevices): {line}")
            if p.startswith("/proc/") and not PROC_OWN.match(p):
                findings.append(f"/proc beyond the process's own (ProcSubset=pid): {line}")
    if not calls:
        findings.append(f"no system call found in {trace}: not a trace of strace -f")
    elif "execve" not in calls:
        findings.append(f"{trace} does not start with the service's execve")
    if allowed is not None:
        for name in sorted(calls):
            if name not in allowed:
                findings.append(f"system call {name} ({calls[name]} times) is not allowed by "
                                f"SystemCallFilter")
    for f in findings:
        print(f)
    print(f"sandbox_check: {sum(calls.values())} calls of {len(calls)} system calls in "
          f"{len(lines)} trace lines; {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
