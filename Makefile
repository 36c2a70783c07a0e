# Two entry points: `make demo` and `make test`. Everything they need is set up here.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2

.PHONY: demo test test-cpp test-python test-sanitize bench install gtest clean

$(VENV)/.ready: requirements-dev.txt tools/find-python313.sh
	@if [ ! -x $(PY) ] || ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then \
	  rm -rf $(VENV); py313=$$(tools/find-python313.sh) && "$$py313" -m venv $(VENV); fi
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

install: $(VENV)/.ready
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing libgtest-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; fi

demo: install
	$(PY) examples/demo.py

test-cpp: gtest
	cmake -S . -B build/cpp -DQUORVANE_BUILD_MODULE=OFF -DQUORVANE_BUILD_TESTS=ON >/dev/null
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest

test: test-cpp test-python

bench: install
	$(PY) benchmarks/run.py

clean:
	rm -rf build
