# Two entry points: `make demo` and `make test`. Everything they need is set up here.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2

.PHONY: demo docs test test-cpp test-python test-sanitize test-docs bench bench-r fingerprint lint install package gtest docs-system browser-system clean

# Set-up comes in layers, so that each command installs only what it needs:
# .base is the bare CPython 3.13 environment; .ready adds the test and build
# toolchain of requirements-dev.txt (make install, test, bench). `make demo`
# and `make docs` need only the package and their own few packages: on a fresh
# clone they build the package the way `pip install .` does, in an isolated
# build environment, and never install the test toolchain.
$(VENV)/.base: tools/find-python313.sh
	@if [ ! -x $(PY) ] || ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then \
	  rm -rf $(VENV); py313=$$(tools/find-python313.sh) && "$$py313" -m venv $(VENV); fi
	$(PY) -m pip install --quiet --upgrade pip
	touch $@

$(VENV)/.ready: $(VENV)/.base requirements-dev.txt docs/requirements.txt
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

install: $(VENV)/.ready
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .

# The package and its run-time dependency (NumPy) only: the developer build when
# the toolchain is there, otherwise the isolated build of `pip install .`.
package: $(VENV)/.base
	@if [ -f $(VENV)/.ready ]; then \
	  $(PY) -m pip install --quiet --no-build-isolation --no-deps . ; \
	else \
	  $(PY) -m pip install --quiet . ; \
	fi

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing libgtest-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; fi

# The documentation typesets its maths with Debian's MathJax, copied into the
# site, so that the pages need no network; the browser check of test-docs
# renders them in Debian's Chromium.
docs-system:
	@if [ ! -f /usr/share/javascript/mathjax/MathJax.js ]; then \
	  echo "installing libjs-mathjax"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libjs-mathjax >/dev/null; fi

browser-system:
	@if ! command -v chromium >/dev/null; then \
	  echo "installing chromium"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null; fi

demo: package
	$(PY) -m pip install --quiet -r requirements-demo.txt
	$(PY) examples/demo.py

# The HTML documentation in docs/_build/html (index.html), from the installed
# package, with the examples of the gallery run; any Sphinx warning, an example
# that fails or runs over its time budget, and a page that loads anything from
# the network fail the build.
docs: package docs-system
	$(PY) -m pip install --quiet -r docs/requirements.txt
	$(PY) -m sphinx -W --keep-going -q -b html docs docs/_build/html
	@echo "documentation: docs/_build/html/index.html"

# The documentation must build, and its start page, the reference of fit and
# the gallery must render in a browser without an error, a failed load or a
# page wider than the window (screenshots in docs/_build/screenshots/).
test-docs: docs browser-system $(VENV)/.ready
	$(PY) tools/check_docs_in_browser.py docs/_build/html

test-cpp: gtest
	cmake -S . -B build/cpp -DQUORVANE_BUILD_MODULE=OFF -DQUORVANE_BUILD_TESTS=ON >/dev/null
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest

# The same C++ tests and pytest suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding aborts the run. The Python run preloads
# the ASan runtime and libstdc++ (so that the runtime finds __cxa_throw; the
# interpreter itself is not instrumented) and leaves leak
# detection to the C++ tests, since the interpreter keeps objects alive at exit.
ASAN_LIB = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
SAN_ENV = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-sanitize: gtest install
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
	  -DQUORVANE_BUILD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	# The public package beside the instrumented modules, so that `import quorvane`
	# in the run below loads the instrumented quorvane._engine.
	rm -rf build/sanitize/quorvane && mkdir -p build/sanitize/quorvane
	cp src/quorvane/*.py src/quorvane/py.typed build/sanitize/quorvane/
	cp build/sanitize/_engine*.so build/sanitize/quorvane/
	$(SAN_ENV) ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)
	$(SAN_ENV) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(ASAN_LIB)" PYTHONPATH=$(abspath build/sanitize) \
	  QUORVANE_EXPECT_MODULE_DIR=$(abspath build/sanitize) $(PY) -m pytest -p no:cacheprovider

# Style: ruff for Python, clang-format for C++ (both pinned in requirements-dev.txt).
CXX_SOURCES = $(shell git ls-files -co --exclude-standard 'core/*.cpp' 'core/*.hpp' 'bindings/*.cpp' 'bindings/*.hpp' 'benchmarks/*.cpp' 2>/dev/null)
lint: $(VENV)/.ready
	$(VENV)/bin/ruff check .
	@echo "clang-format --dry-run --Werror (C++ sources)"; $(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

test: lint test-cpp test-python test-sanitize test-docs

bench: install bench-r
	$(PY) -m pip install --quiet -r requirements-bench.txt
	$(PY) benchmarks/run.py

# R's confint of an nls fit, the peer of the profile intervals (bench_profile.py):
# Debian's R and its MASS package (confint's profile method lives there before
# R 4.4), installed for the benchmarks only; without them that row says so.
bench-r:
	@if ! command -v Rscript >/dev/null || ! Rscript -e 'library(MASS)' >/dev/null 2>&1; then \
	  echo "installing r-base-core and r-cran-mass"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	    r-base-core r-cran-mass >/dev/null) || echo "bench-r: R could not be installed; the comparison with R is skipped"; fi

# The bit fingerprint of the results of all eighteen functions: a change that
# must not alter results leaves every line of it as it was.
fingerprint: install
	$(PY) benchmarks/fingerprint.py

clean:
	rm -rf build docs/_build docs/generated docs/auto_examples docs/_gallery_src
