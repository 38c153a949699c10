"""examples/demo.py (make demo) runs to the end with or without the
tokenizer's data, and says which of tokenizer and estimate its counts are."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tiktoken_cache

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"

# Runs the demo with tiktoken unable to fetch anything: an offline machine.
OFFLINE = textwrap.dedent("""
    import runpy, sys
    import tiktoken.load
    def offline(blobpath):
        if "://" in blobpath:
            raise ConnectionError("no network")
        return read_file(blobpath)
    read_file, tiktoken.load.read_file = tiktoken.load.read_file, offline
    runpy.run_path(sys.argv[1], run_name="__main__")
""")


def run_demo(tmp_path, cache_dir, offline=True):
    env = dict(os.environ, TIKTOKEN_CACHE_DIR=str(cache_dir))
    args = ["-c", OFFLINE, str(DEMO)] if offline else [str(DEMO)]
    return subprocess.run([sys.executable, *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)


def tokens_section(stdout):
    return stdout.split("Tokens of the chat", 1)[1].split("File paths", 1)[0]


def test_offline_without_encodings_the_demo_estimates(tmp_path):
    pytest.importorskip("tiktoken")
    empty = tmp_path / "no-encodings"
    empty.mkdir()
    result = run_demo(tmp_path, empty)
    assert result.returncode == 0, result.stderr
    section = tokens_section(result.stdout)
    assert "Estimated from the length: tiktoken could not load the gpt-4o encoding" in section
    assert "Tokenizer data offline" in section
    assert "in all" in section and "accepted:" in result.stdout


def test_with_encodings_the_demo_counts_with_tiktoken(tmp_path):
    reason = tiktoken_cache.unavailable()
    if reason is not None:
        pytest.skip(reason)
    folder, _ = tiktoken_cache.choose()
    result = run_demo(tmp_path, folder)
    assert result.returncode == 0, result.stderr
    assert "Counted by tiktoken, with the gpt-4o encoding." in tokens_section(result.stdout)
