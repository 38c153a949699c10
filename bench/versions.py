"""The rows of several bench runs side by side, as a Markdown table.

    python bench/versions.py bench/results/python3.13.json bench/results/python3.14.json ...

For each workload that every run has: plain / native of each run, each
later run's plain / native as a share of the first's, and native / floor
of each run.  Rows where a later run falls below ``--share`` (80 %) of the
first's plain / native, or where its native / floor exceeds 1.5 while the
first's does not, are marked with "!" and counted at the end.
"""

import argparse
import json


def ratio(row, a, b):
    ns = row["ns_per_call"]
    if ns.get(a) is None or ns.get(b) in (None, 0):
        return None
    return ns[a] / ns[b]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--share", type=float, default=0.8)
    args = parser.parse_args()
    runs = [json.load(open(path, encoding="utf-8")) for path in args.runs]
    names = [run["python"] for run in runs]
    by_name = [{row["workload"]: row for row in run["workloads"]} for run in runs]
    first = by_name[0]
    head = ["workload"] + [f"{n} plain / native" for n in names]
    head += [f"{n} share of {names[0]}" for n in names[1:]]
    head += [f"{n} native / floor" for n in names]
    print("| " + " | ".join(head) + " |")
    print("|---" + "|---:" * (len(head) - 1) + "|")
    marked = 0
    for workload in first:
        rows = [rows.get(workload) for rows in by_name]
        if any(row is None for row in rows):
            continue
        speed = [ratio(row, "plain", "native") for row in rows]
        floor = [ratio(row, "native", "floor") for row in rows]
        cells = [workload] + [f"{s:.2f}x" if s else "" for s in speed]
        bad = False
        for s, f in zip(speed[1:], floor[1:]):
            share = s / speed[0] if s and speed[0] else None
            low = share is not None and share < args.share
            over = f is not None and f > 1.5 and floor[0] is not None and floor[0] <= 1.5
            bad = bad or low or over
            cells.append(f"{share:.0%}{' !' if low else ''}" if share else "")
        for f, f0 in zip(floor, [floor[0]] * len(floor)):
            over = f is not None and f > 1.5 and f0 is not None and f0 <= 1.5
            cells.append(f"{f:.2f}{' !' if over else ''}" if f else "")
        marked += bad
        print("| " + " | ".join(cells) + " |")
    print(f"\n{marked} rows marked")


if __name__ == "__main__":
    main()
