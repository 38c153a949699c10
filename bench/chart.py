"""The ratios of a bench run as one PNG, read at a glance: one row per workload
on one log axis of time per call relative to native (native is the line at 1).

* a bar from 1 to plain/native, and a narrower one inside it to mypyc/native:
  how many times slower the same code is in plain Python and compiled by mypyc;
* a black tick at floor/native (1 / native/floor): where the unavoidable work
  alone would be (left of 1 while native costs more than its floor).

Every real-text workload is drawn; a generated one at its smallest size from
10^3 on and at its largest, which is where the lead as inputs grow shows (the
JSON file and the printed table keep every size).

    python bench/chart.py [bench/results/latest.json] [bench/results/ratios.png]
"""

import json
import os
import sys

# the generated sizes from which the lead at scale is read (bench/run.py's)
SCALE_FROM = 1_000
PLAIN_COLOUR = "#9ecae1"
MYPYC_COLOUR = "#e6550d"


def chosen_rows(rows):
    """The real-text rows, then each generated group at its two chart sizes."""
    corpus = [r for r in rows if r["size"] is None]
    groups = {}
    for r in rows:
        if r["size"] is not None:
            groups.setdefault((r["function"], r["alphabet"]), []).append(r)
    sized = []
    for group in groups.values():
        sizes = sorted(r["size"] for r in group)
        large = [s for s in sizes if s >= SCALE_FROM] or sizes
        keep = {large[0], large[-1]}
        sized += [r for r in group if r["size"] in keep]
    return corpus + sized


def draw(report, target):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    rows = chosen_rows(report["workloads"])
    if not rows:
        return
    fig, ax = plt.subplots(figsize=(11, 1.6 + 0.27 * len(rows)))
    ys = list(range(len(rows)))[::-1]  # first workload on top
    plain = [r["plain/native"] for r in rows]
    mypyc = [r["mypyc/native"] for r in rows]
    floor = [1 / r["native/floor"] for r in rows]
    ax.barh(ys, [p - 1 for p in plain], left=1, height=0.75, color=PLAIN_COLOUR,
            label="plain Python / native")
    ax.barh(ys, [m - 1 for m in mypyc], left=1, height=0.35, color=MYPYC_COLOUR,
            label="mypyc / native")
    ax.scatter(floor, ys, marker="|", s=140, linewidths=2.2, color="black", zorder=3,
               label="floor / native (the unavoidable work)")
    for y, p, m in zip(ys, plain, mypyc):
        ax.annotate(f"{p:.0f}x" if p >= 10 else f"{p:.1f}x", (p, y), xytext=(3, 0),
                    textcoords="offset points", va="center", fontsize=7)
        if m >= 1.5:
            ax.annotate(f"{m:.0f}x" if m >= 10 else f"{m:.1f}x", (m, y), xytext=(-3, -0.5),
                        textcoords="offset points", va="center", ha="right", fontsize=6.5,
                        color="white", fontweight="bold")
    ax.axvline(1, color="black", linewidth=1)
    # a line under the real-text rows, where the generated ones begin
    corpus = sum(1 for r in rows if r["size"] is None)
    if 0 < corpus < len(rows):
        ax.axhline(len(rows) - corpus - 0.5, color="grey", linewidth=0.6, linestyle="--")
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(FuncFormatter(
        lambda x, _: "1 = native" if x == 1 else f"{x:g}x"))
    ax.set_xlim(min(min(floor), 1) / 1.6, max(plain) * 1.6)
    ax.set_ylim(-0.7, len(rows) - 0.3)
    ax.set_yticks(ys)
    ax.set_yticklabels([r["workload"] for r in rows], fontsize=8)
    ax.set_xlabel("time per call relative to native (log scale; right of 1: slower than native)")
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.set_axisbelow(True)
    ax.legend(fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3,
              frameon=False)
    quick = ", --quick" if report.get("quick") else ""
    ax.set_title(f"norquill.utils.text against the same code in plain Python and mypyc\n"
                 f"CPython {report['python']}, {report['timestamp'][:10]}{quick}", fontsize=10,
                 pad=24)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    fig.savefig(target, dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "results", "latest.json")
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "results", "ratios.png")
    with open(source, encoding="utf-8") as f:
        draw(json.load(f), target)
    print(target)
