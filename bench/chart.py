"""The ratios of a bench run as two PNGs, each on a log axis of time per call
relative to native (native is the line at 1):

* the headline chart (results/headline.png, the README's): one group of bars
  per workload that users meet, a few of each function and of the tokenizer's
  rows (HEADLINE), with plain Python, mypyc and, on the tokenizer's rows,
  tiktoken's own encode as the peers, each a bar from 1 to its time over
  native's; the run's interpreter and date under it;
* the full chart (results/ratios.png, docs/performance.md's): one row per
  workload, a bar from 1 to plain/native, a narrower one inside it to
  mypyc/native, and a black tick at floor/native (1 / native/floor): where
  the unavoidable work alone would be (left of 1 while native costs more than
  its floor). Every real-text workload is drawn; a generated one at its
  smallest size from 10^3 on and at its largest, which is where the lead as
  inputs grow shows (the JSON file and the printed table keep every size).

    python bench/chart.py [RESULTS.json [FULL.png [HEADLINE.png]]]

draws both from a results file (bench/results/latest.json, into
bench/results/ratios.png and bench/results/headline.png by default).
"""

import json
import os
import sys

# the generated sizes from which the lead at scale is read (bench/run.py's)
SCALE_FROM = 1_000
PLAIN_COLOUR = "#9ecae1"
MYPYC_COLOUR = "#e6550d"
TIKTOKEN_COLOUR = "#756bb1"

# The README's chart: (workload, its label there), top to bottom. A workload
# the run did not time (--only, no tiktoken, a missing corpus) is left out.
HEADLINE = [
    ("normalize_term: wamerican ASCII words", "normalize_term\nan English word"),
    ("normalize_items: words of fortunes-br entries",
     "normalize_items\nthe words of a Portuguese text"),
    ("extract_concepts: fortunes-br entries", "extract_concepts\na Portuguese text"),
    ("count_tokens estimate: fortune entries (both files)",
     "count_tokens\nwithout tiktoken (estimate)"),
    ("validate_file_path: /usr/share/dict/*, base /usr/share",
     "validate_file_path\na file within a base folder"),
    ("tokens/English chat 30-80 chars, gpt-4o", "count_tokens, gpt-4o\nan English chat message"),
    ("tokens/English 4,000-6,000 chars, gpt-4o", "count_tokens, gpt-4o\n5,000 chars of English"),
    ("tokens/Portuguese 400-600 chars, gpt-4o", "count_tokens, gpt-4o\n500 chars of Portuguese"),
    ("tokens/Chinese 100-600 chars, gpt-4o", "count_tokens, gpt-4o\nChinese, 100-600 chars"),
    ("tokens/messages: 8 English chat messages/call, gpt-4o",
     "count_messages_tokens, gpt-4o\n8 chat messages"),
]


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


def headline_rows(rows):
    """[(label, row)] of HEADLINE's workloads that the run timed, in its order."""
    by_name = {r["workload"]: r for r in rows}
    return [(label, by_name[name]) for name, label in HEADLINE if name in by_name]


def peers(row):
    """[(peer, its time over native's)] of a headline row: plain and mypyc, and
    on a tokens/ row tiktoken's encode (the row's floor)."""
    out = [("plain Python", row["plain/native"]), ("mypyc", row["mypyc/native"])]
    if row.get("group") == "tokens":
        out.append(("tiktoken's encode", 1 / row["native/floor"]))
    return out


def times(x):
    return f"{x:.0f}x" if x >= 10 else f"{x:.1f}x"


def run_caption(report):
    quick = ", --quick" if report.get("quick") else ""
    return f"CPython {report['python']}, {report['timestamp'][:10]}{quick}"


def pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def log_axis(ax, low, high):
    """A log x axis from low to high, 1 labelled as native, gridded."""
    from matplotlib.ticker import FuncFormatter

    ax.axvline(1, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(FuncFormatter(
        lambda x, _: "1 = native" if x == 1 else f"{x:g}x"))
    ax.set_xlim(low, high)
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.set_axisbelow(True)


def save(plt, fig, target):
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    fig.savefig(target, dpi=100)
    plt.close(fig)
    return target


def draw_headline(report, target):
    """The README's chart into target; its path, or None with nothing to draw."""
    chosen = headline_rows(report["workloads"])
    if not chosen:
        return None
    plt = pyplot()
    colours = {"plain Python": PLAIN_COLOUR, "mypyc": MYPYC_COLOUR,
               "tiktoken's encode": TIKTOKEN_COLOUR}
    bar = 0.26
    fig, ax = plt.subplots(figsize=(9, 1.9 + 0.62 * len(chosen)))
    labelled = set()
    highest = 1
    for i, (_, row) in enumerate(chosen):
        y = len(chosen) - 1 - i  # first workload on top
        group = peers(row)
        for j, (peer, ratio) in enumerate(group):
            offset = ((len(group) - 1) / 2 - j) * bar  # the group centred on its row
            ax.barh(y + offset, ratio - 1, left=1, height=bar * 0.92, color=colours[peer],
                    label=None if peer in labelled else peer)
            labelled.add(peer)
            ax.annotate(times(ratio), (ratio, y + offset), xytext=(3, 0),
                        textcoords="offset points", va="center", fontsize=8)
            highest = max(highest, ratio)
    log_axis(ax, 0.9, highest * 1.9)
    ax.set_xticks([x for x in (1, 2, 5, 10, 20, 50, 100, 200, 500) if x < highest * 1.9])
    ax.set_ylim(-0.6, len(chosen) - 0.4)
    ax.set_yticks(range(len(chosen)))
    ax.set_yticklabels([label for label, _ in chosen][::-1], fontsize=8.5)
    tokens_from = next((i for i, (_, r) in enumerate(chosen) if r.get("group") == "tokens"),
                       None)
    if tokens_from:  # a line between the functions' rows and the tokenizer's
        ax.axhline(len(chosen) - tokens_from - 0.5, color="grey", linewidth=0.6,
                   linestyle="--")
    ax.set_xlabel("time per call, as a multiple of norquill.utils.text's (log scale)")
    handles, names = ax.get_legend_handles_labels()
    ax.legend(handles, names, fontsize=8.5, loc="lower center", bbox_to_anchor=(0.5, 1.0),
              ncol=len(names), frameon=False)
    ax.set_title("How many times as long a call takes as with norquill.utils.text",
                 fontsize=11, pad=22)
    fig.text(0.99, 0.01, f"make bench: medians over rounds, {run_caption(report)}",
             ha="right", va="bottom", fontsize=8, color="#444444")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    return save(plt, fig, target)


def draw_full(report, target):
    """The chart of every workload into target; its path, or None."""
    rows = chosen_rows(report["workloads"])
    if not rows:
        return None
    plt = pyplot()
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
        ax.annotate(times(p), (p, y), xytext=(3, 0),
                    textcoords="offset points", va="center", fontsize=7)
        if m >= 1.5:
            ax.annotate(times(m), (m, y), xytext=(-3, -0.5),
                        textcoords="offset points", va="center", ha="right", fontsize=6.5,
                        color="white", fontweight="bold")
    # a line under the real-text rows, where the generated ones begin
    corpus = sum(1 for r in rows if r["size"] is None)
    if 0 < corpus < len(rows):
        ax.axhline(len(rows) - corpus - 0.5, color="grey", linewidth=0.6, linestyle="--")
    log_axis(ax, min(min(floor), 1) / 1.6, max(plain) * 1.6)
    ax.set_ylim(-0.7, len(rows) - 0.3)
    ax.set_yticks(ys)
    ax.set_yticklabels([r["workload"] for r in rows], fontsize=8)
    ax.set_xlabel("time per call relative to native (log scale; right of 1: slower than native)")
    ax.legend(fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3,
              frameon=False)
    ax.set_title(f"norquill.utils.text against the same code in plain Python and mypyc\n"
                 f"{run_caption(report)}", fontsize=10, pad=24)
    fig.tight_layout()
    return save(plt, fig, target)


def draw(report, full, headline):
    """Both charts of a report; the paths written."""
    return [t for t in (draw_full(report, full), draw_headline(report, headline)) if t]


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    defaults = [os.path.join(here, name) for name in ("latest.json", "ratios.png",
                                                      "headline.png")]
    source, full, headline = sys.argv[1:4] + defaults[len(sys.argv[1:4]):]
    with open(source, encoding="utf-8") as f:
        print("\n".join(draw(json.load(f), full, headline)))
