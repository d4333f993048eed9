# One command each for a fresh machine: `make test` installs, builds and runs
# every test; `make demo` runs the product against a local reference service;
# `make window` opens the chat window against one (needs a desktop session).
PRESET ?= default
JOBS ?= 2

.PHONY: deps build check-layers test test-cpp test-page test-fuzz test-asan test-tsan test-sanitizers asan demo window clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# Includes that point up the layers, and system headers outside platform
# files (docs/layers.md). Reads the sources only, so it runs first.
check-layers: deps
	scripts/check-layers

test-cpp: build
	ctest --preset $(PRESET) -j $(JOBS)

test-page:
	scripts/test-page

# Each parser of outside input under libFuzzer for FUZZ_SECONDS (10) seconds.
test-fuzz: deps
	scripts/fuzz

# The unit and integration tests under AddressSanitizer and UBSan; the tests
# that run work on several threads under ThreadSanitizer.
test-asan: deps
	scripts/test-sanitizers asan

test-tsan: deps
	scripts/test-sanitizers tsan

test-sanitizers: test-asan test-tsan

# Every change is held to the sanitizers too: a use after free or a data race
# that happens to pass the plain build fails here. Each sanitizer build is a
# separate full compile of the tests, so CI time grows by both.
test: check-layers test-cpp test-page test-fuzz test-sanitizers

asan:
	$(MAKE) test-cpp PRESET=asan

demo: build
	scripts/demo

window: build
	scripts/window

clean:
	rm -rf build
