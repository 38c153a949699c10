"""The ratios of a bench run as one PNG: bars for the corpus workloads, lines by
input size for the generated ones (one panel per function and ratio).

    python bench/chart.py [bench/results/latest.json] [bench/results/ratios.png]
"""

import json
import os
import sys

RATIOS = (("plain/native", "plain / native (higher: native faster)"),
          ("mypyc/native", "mypyc / native (higher: native faster)"),
          ("native/floor", "native / floor (lower: nearer the floor)"),
          ("peak_native/plain", "peak memory native / plain"))
SIZED = ("normalize_items", "extract_concepts")


def draw(report, target):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = report["workloads"]
    corpus = [r for r in rows if r["size"] is None]
    sized = [r for r in rows if r["size"] is not None]
    functions = [f for f in SIZED if any(r["function"] == f for r in sized)]
    n_rows = (1 if corpus else 0) + len(functions)
    if n_rows == 0:
        return
    fig = plt.figure(figsize=(18, 4.2 * n_rows + (2.5 if corpus else 0)))
    grid = fig.add_gridspec(n_rows, len(RATIOS),
                            height_ratios=([1.6] if corpus else []) + [1] * len(functions))
    line = 0
    if corpus:
        ax = fig.add_subplot(grid[0, :])
        width = 0.27
        xs = range(len(corpus))
        for k, (key, label) in enumerate(RATIOS[:3]):
            ax.bar([x + (k - 1) * width for x in xs], [r[key] for r in corpus], width,
                   label=label)
        ax.axhline(1, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xticks(list(xs))
        ax.set_xticklabels([r["workload"] for r in corpus], rotation=20, ha="right",
                           fontsize=8)
        ax.set_title("real text (median ns/call ratios)")
        ax.legend(fontsize=8)
        ax.grid(axis="y", which="both", alpha=0.3)
        line = 1
    for i, function in enumerate(functions):
        mine = [r for r in sized if r["function"] == function]
        alphabets = list(dict.fromkeys(r["alphabet"] for r in mine))
        for j, (key, label) in enumerate(RATIOS):
            ax = fig.add_subplot(grid[line + i, j])
            for alphabet in alphabets:
                points = sorted((r["size"], r[key]) for r in mine
                                if r["alphabet"] == alphabet and key in r)
                if points:
                    ax.plot(*zip(*points), marker="o", label=alphabet)
            ax.axhline(1, color="black", linewidth=0.8)
            ax.set_xscale("log")
            if key != "peak_native/plain":  # memory ratios stay near 1
                ax.set_yscale("log")
            unit = mine[0]["unit"]
            ax.set_xlabel(f"{unit} per call")
            ax.set_title(f"{function}: {label}", fontsize=9)
            ax.grid(which="both", alpha=0.3)
            if j == 0:
                ax.legend(fontsize=7)
    fig.suptitle(f"norquill.utils.text, Python {report['python']} ({report['timestamp']})")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    fig.savefig(target, dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "results", "latest.json")
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "results", "ratios.png")
    with open(source, encoding="utf-8") as f:
        draw(json.load(f), target)
    print(target)
