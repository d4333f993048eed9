# One command each for a fresh machine: `make test` installs, builds and runs
# every test; `make demo` runs the product against a local reference service;
# `make window` opens the chat window against one (needs a desktop session);
# `make package` builds the Debian package and `make test-package` installs it
# on this machine and tries it (needs root).
#
# Each job installs and builds only what it runs (scripts/build), all in the
# one build folder of PRESET, so later jobs reuse what earlier ones compiled.
PRESET ?= default
JOBS ?= 2
export PRESET JOBS

.PHONY: deps build check-layers check-docs test test-cpp test-page test-fuzz test-asan test-tsan test-sanitizers asan demo window \
	package test-package clean

deps:
	scripts/install-deps

# Every target of the preset, the packed setup program included.
build:
	scripts/build all

# Includes that point up the layers, and system headers outside platform
# files (docs/layers.md). Reads the sources only, so it runs first.
check-layers:
	scripts/check-layers

# Names in backticks in docs/ that the code no longer has (docs/layers.md).
# Reads the files only, so it runs first too.
check-docs:
	scripts/check-docs

test-cpp:
	scripts/build test
	ctest --preset $(PRESET) -j $(JOBS)

test-page:
	scripts/test-page

# Each parser of outside input under libFuzzer for FUZZ_SECONDS (10) seconds,
# two at a time. Built in build/asan, with the objects test-asan runs on.
test-fuzz: deps
	scripts/fuzz

# The unit and integration tests under AddressSanitizer and UBSan (clang, the
# build test-fuzz made); the tests that run work on several threads under
# ThreadSanitizer (tests/CMakeLists.txt lists them). Each builds only the test
# programs it runs.
test-asan: deps
	scripts/test-sanitizers asan

test-tsan: deps
	scripts/test-sanitizers tsan

test-sanitizers: test-asan test-tsan

# Every change is held to the sanitizers too: a use after free or a data race
# that happens to pass the plain build fails here. The code compiles three
# times: plain (gcc), ASan+UBSan with the fuzzers' coverage (clang) for the
# fuzzers and test-asan, and TSan (clang) for the threaded tests alone.
test: check-layers check-docs test-cpp test-page test-fuzz test-sanitizers

asan:
	$(MAKE) test-cpp PRESET=asan

demo:
	scripts/build demo
	scripts/demo

window:
	scripts/build window
	scripts/window

# build/PRESET/kestil-desktop_VERSION_amd64.deb, checked with lintian.
package:
	scripts/package

# Installs that package with apt-get, tries it as a user would and removes it.
test-package: package
	scripts/test-package

clean:
	rm -rf build
