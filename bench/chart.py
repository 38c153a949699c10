"""The ratios of a bench run as one PNG: bars for the corpus workloads and for
the tokens/ rows (one bar group per workload), lines by input size for the
generated ones (one panel per function and ratio), and for the tokenizer
the 8-thread scaling, the first call's time and its memory.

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
    """Draws the report's figures into target; False when it has none to draw."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = report["workloads"]
    corpus = [r for r in rows if r["size"] is None and "group" not in r]
    token_rows = [r for r in rows if r.get("group") == "tokens"]
    threads = report.get("tokens_threads")
    first_calls = {k: v for k, v in (report.get("tokens_first_call") or {}).items()
                   if "failed" not in v}
    extras = bool(threads or first_calls)
    sized = [r for r in rows if r["size"] is not None]
    functions = [f for f in SIZED if any(r["function"] == f for r in sized)]
    bar_panels = [(rs, title) for rs, title in (
        (corpus, "real text (median ns/call ratios)"),
        (token_rows, "tokens/: with tiktoken (median ns/call ratios; floor = tiktoken's "
                     "encode, looked up once)")) if rs]
    heights = [1.6] * len(bar_panels) + [1] * (int(extras) + len(functions))
    if not heights:
        return False
    fig = plt.figure(figsize=(18, 4.2 * len(heights) + 2.5 * len(bar_panels)))
    grid = fig.add_gridspec(len(heights), len(RATIOS), height_ratios=heights)
    line = 0
    for panel_rows, title in bar_panels:
        ax = fig.add_subplot(grid[line, :])
        _bars(ax, panel_rows, title)
        line += 1
    if extras:
        _token_extras(fig, grid, line, threads, first_calls)
        line += 1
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
    # half an inch at the top for the title, which tight_layout leaves out
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.5 / fig.get_figheight()))
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    fig.savefig(target, dpi=90)
    plt.close(fig)
    return True


def _bars(ax, rows, title):
    """One group of bars per workload: plain/native, mypyc/native, native/floor."""
    width = 0.27
    xs = range(len(rows))
    for k, (key, label) in enumerate(RATIOS[:3]):
        ax.bar([x + (k - 1) * width for x in xs], [r[key] for r in rows], width, label=label)
    ax.axhline(1, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(list(xs))
    ax.set_xticklabels([r["workload"] for r in rows], rotation=20, ha="right", fontsize=8)
    ax.set_title(title)
    ax.legend(fontsize=8)
    ax.grid(axis="y", which="both", alpha=0.3)


def _token_extras(fig, grid, line, threads, first_calls):
    """The tokenizer's other figures: thread scaling, first call, memory."""
    if threads:
        ax = fig.add_subplot(grid[line, 0])
        sides = list(threads["sides"])
        ax.bar(range(len(sides)), [threads["sides"][s]["aggregate_ratio"] for s in sides],
               color=["tab:green", "tab:gray"][:len(sides)])
        ax.axhline(1, color="black", linewidth=0.8)
        ax.axhline(threads["threads"], color="black", linewidth=0.8, linestyle=":")
        ax.set_xticks(range(len(sides)))
        ax.set_xticklabels(sides, fontsize=8)
        ax.set_title(f"{threads['threads']} threads / 1: aggregate throughput "
                     f"(English 4,000-6,000)", fontsize=9)
        ax.grid(axis="y", alpha=0.3)
    if not first_calls:
        return
    names = list(first_calls)
    xs = range(len(names))
    width = 0.4
    ax = fig.add_subplot(grid[line, 1:3])
    for k, (key, label) in enumerate((("get_encoding_ns", "tiktoken get_encoding"),
                                      ("first_count_ns", "first native count_tokens after it"),
                                      ("tiktoken_first_encode_ns",
                                       "tiktoken's own first encode after it"))):
        ax.bar([x + (k - 1) * width / 1.5 for x in xs],
               [first_calls[n][key] / 1e6 for n in names], width / 1.5, label=label)
    ax.set_yscale("log")
    ax.set_xticks(list(xs))
    ax.set_xticklabels(names, fontsize=8)
    ax.set_ylabel("ms, fresh process (median)")
    ax.set_title("the first call's cost", fontsize=9)
    ax.legend(fontsize=7)
    ax.grid(axis="y", which="both", alpha=0.3)
    ax = fig.add_subplot(grid[line, 3])
    for k, (key, label) in enumerate((("rss_growth_get_encoding_bytes", "get_encoding"),
                                      ("rss_growth_first_count_bytes", "first native count"))):
        ax.bar([x + (k - 0.5) * width for x in xs],
               [(first_calls[n][key] or 0) / 2**20 for n in names], width, label=label)
    ax.set_xticks(list(xs))
    ax.set_xticklabels(names, fontsize=8)
    ax.set_ylabel("MiB")
    ax.set_title("RSS growth, fresh process (median)", fontsize=9)
    ax.legend(fontsize=7)
    ax.grid(axis="y", alpha=0.3)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "results", "latest.json")
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "results", "ratios.png")
    with open(source, encoding="utf-8") as f:
        report = json.load(f)
    print(target if draw(report, target) else f"nothing to draw in {source}")
