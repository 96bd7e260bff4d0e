#!/usr/bin/env python3
"""Reads what ctest wrote (--output-junit) and the labels of the tests (--show-only=json-v1).

    ctest_summary.py JUNIT_XML TESTS_JSON

Prints why each skipped test did not run, taken from its own output (ctest shows only "Skipped"):
a GoogleTest GTEST_SKIP message, or the "skip: ..." line of a script. The last line is the count
per label, e.g. "812 unit tests (5 skipped), 21 end-to-end (1 skipped)", for scripts/test to quote.
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

LABEL_NAMES = {"unit": "unit tests", "e2e": "end-to-end"}
GTEST_SKIP = re.compile(r": Skipped\n(.*?)\n*\[  SKIPPED \]", re.S)
SCRIPT_SKIP = re.compile(r"^skip: (.+)$", re.M)


def skip_reason(output):
    m = GTEST_SKIP.search(output)
    if m and m.group(1).strip():
        return " ".join(m.group(1).split())
    m = SCRIPT_SKIP.search(output)
    if m:
        return m.group(1).strip()
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else "it gave no reason"


def main(argv):
    junit, tests_json = argv[1], argv[2]
    with open(tests_json, encoding="utf-8") as f:
        labels = {}
        for test in json.load(f)["tests"]:
            values = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
            labels[test["name"]] = values[0][0] if values and values[0] else "other"
    counts = {}
    skipped = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        label = labels.get(name, "other")
        total, skips = counts.get(label, (0, 0))
        is_skip = case.find("skipped") is not None
        counts[label] = (total + 1, skips + is_skip)
        if is_skip:
            out = case.findtext("system-out") or ""
            # GoogleTest's discovered names carry the parameter as a comment: the name says it.
            skipped.append((re.sub(r"\s+#.*$", "", name), skip_reason(out)))
    if skipped:
        print("Why they did not run:")
        for name, reason in skipped:
            print(f"  {name}: {reason}")
    parts = []
    order = [k for k in LABEL_NAMES if k in counts] + sorted(k for k in counts if k not in LABEL_NAMES)
    for label in order:
        total, skips = counts[label]
        text = f"{total} {LABEL_NAMES.get(label, label)}"
        if skips:
            text += f" ({skips} skipped)"
        parts.append(text)
    print(", ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
