"""Where the suite takes the tokenizer's encodings from (tests/tiktoken_cache.py):
the caller's TIKTOKEN_CACHE_DIR first, then CI's shared folder, then none."""

import pytest

import tiktoken_cache

pytestmark = pytest.mark.thread_unsafe(reason="changes tiktoken's cache folder for the process")


@pytest.mark.parametrize("environ, shared_exists, expected", [
    ({"TIKTOKEN_CACHE_DIR": "/given"}, True, "/given"),
    ({"TIKTOKEN_CACHE_DIR": "/given"}, False, "/given"),
    # set but empty: tiktoken would download every time, so it is reported, not replaced
    ({"TIKTOKEN_CACHE_DIR": ""}, True, ""),
    ({}, True, "shared"),
    ({"DATA_GYM_CACHE_DIR": "/other"}, True, "shared"),
    ({}, False, None),
])
def test_choice_of_folder(monkeypatch, tmp_path, environ, shared_exists, expected):
    shared = tmp_path / "shared" / "tiktoken-cache"
    if shared_exists:
        shared.mkdir(parents=True)
    monkeypatch.setattr(tiktoken_cache, "SHARED_CACHE", shared)
    folder, why = tiktoken_cache.choose(environ)
    assert folder == (str(shared) if expected == "shared" else expected)
    if folder is None:
        assert why.startswith("no tokenizer encodings: TIKTOKEN_CACHE_DIR is unset")
        assert str(shared) in why and "docs/packaging.md" in why
