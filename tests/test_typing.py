"""The type information that the wheel installs, as type checkers see it.

The stub norquill-stubs/utils/text.pyi is checked three ways, against the
installed package (never the source tree):

* mypy --strict finds it, passes tests/type_samples/good_usage.py and
  examples/demo.py (which users copy) and reports on
  tests/type_samples/bad_usage.py exactly the errors its lines announce;
* mypy.stubtest finds it consistent with the module at run time, with the
  allowlist tests/type_samples/stubtest-allowlist.txt, and finds planted
  faults in a copy of it (so a pass means it compared something);
* stubgen runs over the module.
"""

import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

SAMPLES = pathlib.Path(__file__).resolve().parent / "type_samples"
DEMO = SAMPLES.parent.parent / "examples" / "demo.py"
# what mypy --strict must pass: the sample of correct usage, and the demo
CLEAN = [SAMPLES / "good_usage.py", DEMO]
ALLOWLIST = SAMPLES / "stubtest-allowlist.txt"
MODULE_NAME = "norquill.utils.text"

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extras)")


def installed_stub():
    return pathlib.Path(sysconfig.get_paths()["purelib"]) / "norquill-stubs" / "utils" / "text.pyi"


def run(args, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder with nothing importable in it and a mypy configuration of
    its own, so that neither the source tree nor a user's settings count."""
    path = tmp_path_factory.mktemp("typing")
    (path / "mypy.ini").write_text(f"[mypy]\ncache_dir = {path / 'cache'}\n")
    return path


@pytest.fixture(scope="module")
def mypy_report(workdir):
    """mypy --strict over the samples and the demo, once: {file name: [(line, code)]}."""
    files = [str(path) for path in [*CLEAN, SAMPLES / "bad_usage.py"]]
    result = run(["-m", "mypy", "--strict", "--config-file", "mypy.ini",
                  "--show-error-codes", "--no-pretty", *files], workdir)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    found = {pathlib.Path(f).name: [] for f in files}
    for line in result.stdout.splitlines():
        m = re.match(r"(.*?):(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            found[pathlib.Path(m.group(1)).name].append((int(m.group(2)), m.group(3)))
    return found, result.stdout


def announced_errors(path):
    """(line, code) of each line that ends in `# error: CODE`."""
    marks = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = re.search(r"#\s*error:\s*([a-z-]+)\s*$", line)
        if m:
            marks.append((number, m.group(1)))
    return marks


def test_the_stub_is_installed_without_claiming_the_namespace():
    stub = installed_stub()
    assert stub.is_file()
    root = stub.parent.parent
    assert (root / "py.typed").read_text() == "partial\n"
    assert not (root / "__init__.pyi").exists()
    assert not (root / "utils" / "__init__.pyi").exists()


@pytest.mark.parametrize("path", CLEAN, ids=lambda path: path.name)
def test_strict_mypy_passes_correct_usage(mypy_report, path):
    if path == DEMO and importlib.util.find_spec("tiktoken") is None:
        pytest.skip("the demo imports tiktoken, which is not installed")
    found, output = mypy_report
    assert found[path.name] == [], output


def test_strict_mypy_reports_wrong_usage(mypy_report):
    found, output = mypy_report
    expected = announced_errors(SAMPLES / "bad_usage.py")
    assert len(expected) >= 15
    # one error per announced line (a list literal may repeat its line)
    assert sorted(set(found["bad_usage.py"])) == expected, output


def test_stubtest_agrees_with_the_module(workdir):
    result = run(["-m", "mypy.stubtest", MODULE_NAME, "--allowlist", str(ALLOWLIST),
                  "--mypy-config-file", "mypy.ini"], workdir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


def test_every_allowlist_entry_gives_its_reason():
    entries = [line for line in ALLOWLIST.read_text().splitlines()
               if line.strip() and not line.lstrip().startswith("#")]
    for entry in entries:
        assert "#" in entry and entry.split("#", 1)[1].strip(), entry


# Each fault is made in a copy of the stub; stubtest must report the name.
PLANTED_FAULTS = [
    pytest.param("def normalize_term(term: str)", "def normalize_term(word: str)",
                 "normalize_term", id="parameter-renamed"),
    pytest.param("min_length: int = 2", "min_length: int = 3", "extract_concepts",
                 id="default-changed"),
    pytest.param('model: str = "gpt-4o") -> int: ...\n\n#', 'model: str) -> int: ...\n\n#',
                 "count_tokens", id="default-dropped"),
    pytest.param("base_dir: Optional[str] = None", "*, base_dir: Optional[str] = None",
                 "validate_file_path", id="made-keyword-only"),
    pytest.param("_HAS_TIKTOKEN: bool\n", "_HAS_TIKTOKEN: bool\nMAX_TERM: int\n",
                 "MAX_TERM", id="name-not-in-module"),
    pytest.param("def normalize_items(items: List[str]) -> Set[str]: ...\n", "",
                 "normalize_items", id="function-missing"),
]


@pytest.mark.parametrize("old, new, reported", PLANTED_FAULTS)
def test_stubtest_finds_a_planted_fault(workdir, tmp_path, old, new, reported):
    source = installed_stub().read_text()
    assert old in source
    faulty = tmp_path / "stubs" / "norquill" / "utils"
    faulty.mkdir(parents=True)
    (faulty / "text.pyi").write_text(source.replace(old, new, 1))
    # a regular package on MYPYPATH, so that it wins over the installed one
    (faulty / "__init__.pyi").write_text("")
    (faulty.parent / "__init__.pyi").write_text("")
    result = run(["-m", "mypy.stubtest", MODULE_NAME, "--mypy-config-file", "mypy.ini"],
                 workdir, {"MYPYPATH": str(tmp_path / "stubs")})
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"{MODULE_NAME}.{reported}" in result.stdout


def test_stubgen_runs_over_the_module(workdir, tmp_path):
    stubgen = shutil.which("stubgen", path=os.path.dirname(sys.executable))
    assert stubgen is not None
    result = subprocess.run([stubgen, "-m", MODULE_NAME, "-o", str(tmp_path)], cwd=workdir,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    generated = (tmp_path / "norquill" / "utils" / "text.pyi").read_text()
    for name in ("validate_file_path", "normalize_term", "normalize_items", "extract_concepts",
                 "count_tokens", "count_messages_tokens", "STOP_WORDS", "IRREGULAR_PLURALS"):
        assert re.search(rf"^{name}\b", generated, re.M), generated
