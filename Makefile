# Set-up and checks for norquill.utils.text.
#   make demo                 build, install into a venv, run examples/demo.py
#   make test                 build, install with test extras, run the suite
#   make test PYTHON=python3.12   the same against another interpreter
#   make differential         every corpus entry and generated input, all six functions
#   make realpath-differential  the native path resolution against os.path.realpath
#   make sanitize             the suite against an AddressSanitizer + UBSan build
#   make valgrind             a smoke subset under valgrind memcheck
#   make leaks                a million calls of each function, leaks counted
#   make bench                speed against the same functions in plain Python

PYTHON ?= python3.10
# pyenv's shims run only the version that .python-version selects; the
# others are asked of pyenv by their number (python3.12 -> 3.12).
PYTHON_EXE := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null \
	|| PYENV_VERSION=$(patsubst python%,%,$(notdir $(PYTHON))) pyenv which $(notdir $(PYTHON)) 2>/dev/null \
	|| echo $(PYTHON))
VENV ?= .venv/$(notdir $(PYTHON))
VPY := $(VENV)/bin/python
SHARED ?= $(abspath ../shared)
TIKTOKEN_CACHE ?= $(SHARED)/tiktoken-cache
TEST_ENV := TIKTOKEN_CACHE_DIR=$(TIKTOKEN_CACHE)
PYTEST_ARGS ?=

.PHONY: demo test install install-test corpora bench differential realpath-differential sanitize leaks valgrind clean

$(VPY):
	$(PYTHON_EXE) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

install: $(VPY)
	$(VPY) -m pip install --quiet ".[tokens]"

install-test: $(VPY)
	$(VPY) -m pip install --quiet ".[tokens,test]"

demo: install
	$(TEST_ENV) $(VPY) examples/demo.py

# Real text for the differential tests: Debian's word lists and fortunes.
corpora:
	-bash tests/install_corpora.sh

test: install-test corpora
	$(TEST_ENV) $(VPY) -m pytest $(PYTEST_ARGS)

bench: install-test corpora
	$(TEST_ENV) $(VPY) bench/run.py

differential: install-test corpora
	$(TEST_ENV) $(VPY) tools/differential.py

realpath-differential: install-test
	$(TEST_ENV) $(VPY) tools/realpath_differential.py

sanitize: corpora
	PYTHON_EXE=$(PYTHON_EXE) TIKTOKEN_CACHE_DIR=$(TIKTOKEN_CACHE) bash tools/sanitize.sh

valgrind: install-test
	$(TEST_ENV) VPY=$(VPY) bash tools/valgrind.sh

leaks: install-test
	$(TEST_ENV) $(VPY) tools/leaks.py

clean:
	rm -rf build .venv .pytest_cache .hypothesis
