"""The README and docs/ hold what they claim: the examples give what they
show, every relative link and #section leads somewhere, and the sections that
messages of the code send readers to exist."""

import doctest
import pathlib
import re

import pytest

import tiktoken_cache

pytestmark = pytest.mark.thread_unsafe(reason="doctest patches linecache for the whole process")

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^( *)```python\n(.*?)^\1```", re.M | re.S)


def page_id(page):
    return str(page.relative_to(ROOT))


def anchor(heading):
    """The fragment a Markdown renderer gives a heading (GitHub's rule)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    return {anchor(m.group(1)) for m in re.finditer(r"^#+ (.*)$", page.read_text(), re.M)}


def links(page):
    for target in LINK.findall(page.read_text()):
        if "://" not in target:
            yield target


def test_the_docs_exist():
    names = {p.name for p in PAGES}
    assert {"performance.md", "reliability.md", "paths.md", "typing.md",
            "packaging.md"} <= names


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_relative_link_leads_somewhere(page):
    broken = []
    for target in links(page):
        path, _, fragment = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(target)
        elif fragment and file.suffix == ".md" and fragment not in anchors(file):
            broken.append(target)
    assert not broken


def test_the_readme_starts_with_demo_and_test():
    first_block = re.search(r"^    (\S.*)\n    (\S.*)$", ROOT.joinpath("README.md").read_text(),
                            re.M)
    assert first_block is not None
    assert [line.split()[:2] for line in first_block.groups()] == [["make", "demo"],
                                                                   ["make", "test"]]


# the README's chart of the headline workloads, and the one of every workload
CHARTS = [("README.md", "docs/bench-headline.png"), ("docs/performance.md", "bench-full.png")]


@pytest.mark.parametrize("page, image", CHARTS, ids=[page for page, _ in CHARTS])
def test_the_page_shows_its_chart(page, image):
    path = ROOT / page
    assert f"]({image})" in path.read_text()
    assert (path.parent / image).stat().st_size > 10_000


def test_the_offline_section_that_messages_name_exists():
    # the tests' skip reason and the demo both send readers to it
    section, page = re.fullmatch(r"see '(.+)' in (.+)", tiktoken_cache._HOW).groups()
    assert anchor(section) in anchors(ROOT / page)
    assert f"{page}, '{section}'" in ROOT.joinpath("examples", "demo.py").read_text()


@pytest.fixture
def tokenizer(mod):
    reason = tiktoken_cache.unavailable()
    if reason is not None:
        pytest.skip(reason)
    assert mod._HAS_TIKTOKEN


def example_blocks(page):
    """The ```python blocks of a page that hold >>> examples, unindented."""
    for match in FENCE.finditer(page.read_text()):
        indent, body = match.groups()
        if ">>> " in body:
            yield "\n".join(line[len(indent):] for line in body.splitlines())


EXAMPLE_PAGES = [p for p in PAGES if any(example_blocks(p))]


@pytest.mark.parametrize("page", EXAMPLE_PAGES, ids=page_id)
def test_the_examples_give_what_they_show(mod, tokenizer, page):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    examples = 0
    names = {}  # one page's blocks run on, as in one session
    for number, source in enumerate(example_blocks(page)):
        test = parser.get_doctest(source, names, f"{page.name}[{number}]", str(page), 0)
        examples += len(test.examples)
        runner.run(test, clear_globs=False)
        names = test.globs  # the test ran on a copy
    assert examples > 0
    assert runner.failures == 0
