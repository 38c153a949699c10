"""What the installed distribution holds and says about itself.

These run against whatever installed the module: ``make test`` (pip install
of the source tree) and ``make wheel-test`` (a repaired wheel in a fresh
venv, with NORQUILL_WHEEL_TEST set, where the wheel's tag is checked too).
"""

import importlib.metadata
import os
import pathlib
import sys
import sysconfig

import pytest

import norquill.utils.text as text

DISTRIBUTION = "norquill-utils-text"
SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent
SUPPORTED = ["3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]


@pytest.fixture(scope="module")
def dist():
    return importlib.metadata.distribution(DISTRIBUTION)


@pytest.fixture(scope="module")
def files(dist):
    return sorted(str(f) for f in dist.files)


def test_the_module_is_the_installed_one():
    where = pathlib.Path(text.__file__).resolve()
    assert where.is_relative_to(pathlib.Path(sysconfig.get_paths()["platlib"]).resolve())
    assert where.is_relative_to(pathlib.Path(sys.prefix).resolve())
    assert not where.is_relative_to(SOURCE_TREE / "src")


def test_files_of_the_distribution(files):
    payload = [f for f in files if ".dist-info/" not in f]
    assert len(payload) == 3, payload
    [extension] = [f for f in payload if f.startswith("norquill/")]
    assert extension.startswith("norquill/utils/text.") and extension.endswith(".so")
    assert "norquill-stubs/utils/text.pyi" in payload
    assert "norquill-stubs/py.typed" in payload


@pytest.mark.parametrize("path", [
    "norquill/__init__.py", "norquill/utils/__init__.py",
    "norquill/py.typed", "norquill/utils/py.typed",
    "norquill-stubs/__init__.pyi", "norquill-stubs/utils/__init__.pyi",
])
def test_the_namespace_packages_stay_unclaimed(files, path):
    assert path not in files
    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    assert not (site / path).exists()


def test_licence(dist, files):
    meta = dist.metadata
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert "License" not in meta  # the legacy field is gone
    [licence] = [f for f in files if f.endswith(".dist-info/licenses/LICENSE")]
    text_of_it = dist.locate_file(licence).read_text()
    assert text_of_it.startswith("MIT License")
    assert "The Norquill developers" in text_of_it


def test_classifiers(dist):
    classifiers = dist.metadata.get_all("Classifier")
    assert "Operating System :: POSIX :: Linux" in classifiers
    listed = [c.rsplit(" :: ", 1)[1] for c in classifiers
              if c.startswith("Programming Language :: Python :: 3.")]
    assert listed == SUPPORTED
    assert not [c for c in classifiers if c.startswith("License ::")]
    assert dist.metadata["Requires-Python"] == ">=" + SUPPORTED[0]


def test_running_interpreter_is_supported():
    assert "%d.%d" % sys.version_info[:2] in SUPPORTED


@pytest.mark.skipif(not os.environ.get("NORQUILL_WHEEL_TEST"),
                    reason="only against a repaired wheel (make wheel-test)")
def test_installed_from_a_manylinux_wheel(dist):
    tags = [line.split(": ", 1)[1] for line in dist.read_text("WHEEL").splitlines()
            if line.startswith("Tag: ")]
    cp = "cp%d%d" % sys.version_info[:2]
    assert tags, dist.read_text("WHEEL")
    for tag in tags:
        python, abi, platform = tag.split("-")
        assert (python, abi) == (cp, cp)
        assert platform.startswith(("manylinux_", "manylinux2014_")), tag
