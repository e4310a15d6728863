#!/usr/bin/env python3
"""Checks that the shipped dashboard and alerting rules name only metrics the service exports.

    check_monitoring.py METRICS_TEXT DASHBOARD_JSON ALERT_RULES_YML

METRICS_TEXT is a scrape of the service's /metrics. Every metric name in the dashboard's
queries (panels and template variables) and in the rules' expressions must be a family or a
sample name of that scrape (histograms' _bucket, _sum and _count included), or a series that
Prometheus makes itself for every target (up, scrape_*). Prints one line per unknown name and
exits 1 if there is any.
"""
import json
import re
import sys

import yaml
from prometheus_client.parser import text_string_to_metric_families

# Series Prometheus adds to every scraped target.
PROMETHEUS_MADE = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                   "scrape_samples_post_metric_relabeling", "scrape_series_added"}
# PromQL words that are not metric names.
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "offset", "bool",
            "and", "or", "unless", "inf", "nan"}
IDENT = re.compile(r"[A-Za-z_:][A-Za-z0-9_:]*")


def metric_names(expr: str) -> set[str]:
    """The metric names an expression selects."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)      # string literals
    text = re.sub(r"\{[^{}]*\}", " ", text)               # label matchers
    text = re.sub(r"\[[^\[\]]*\]", " ", text)             # ranges and subqueries
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^()]*\)", " ", text)
    names = set()
    for m in IDENT.finditer(text):
        word = m.group(0)
        rest = text[m.end():].lstrip()
        if rest.startswith("("):                          # a function or an aggregation
            continue
        if word.lower() in KEYWORDS or text[m.start() - 1:m.start()] == "$":
            continue
        if re.fullmatch(r"\d.*", word):
            continue
        names.add(word)
    return names


def dashboard_exprs(dashboard: dict) -> list[tuple[str, str]]:
    out = []

    def panels(items):
        for p in items:
            for t in p.get("targets", []):
                if t.get("expr"):
                    out.append((f"panel {p.get('title')!r}", t["expr"]))
            panels(p.get("panels", []))

    panels(dashboard.get("panels", []))
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") == "query":
            q = v.get("query")
            q = q.get("query", "") if isinstance(q, dict) else q
            m = re.fullmatch(r"\s*label_values\((.*),\s*[A-Za-z_]+\)\s*", q or "")
            out.append((f"variable {v.get('name')!r}", m.group(1) if m else q))
    return out


def rules_exprs(rules: dict) -> list[tuple[str, str]]:
    return [(f"rule {r.get('alert') or r.get('record')!r}", str(r["expr"]))
            for g in rules.get("groups", []) for r in g.get("rules", [])]


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    metrics_path, dashboard_path, rules_path = sys.argv[1:]
    exported = set()
    with open(metrics_path) as f:
        for family in text_string_to_metric_families(f.read()):
            exported.add(family.name)
            exported.update(s.name for s in family.samples)
    with open(dashboard_path) as f:
        exprs = dashboard_exprs(json.load(f))
    with open(rules_path) as f:
        exprs += rules_exprs(yaml.safe_load(f))

    problems, named = [], set()
    for where, expr in exprs:
        names = metric_names(expr)
        if not names:
            problems.append(f"{where}: names no metric: {expr}")
        for name in sorted(names):
            named.add(name)
            if name not in exported and name not in PROMETHEUS_MADE:
                problems.append(f"{where}: {name} is not exported by the service")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"check_monitoring: ok ({len(exprs)} queries, {len(named)} metrics: {' '.join(sorted(named))})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
