# One command each for a fresh machine: `make test` installs, builds and runs
# every test; `make demo` runs the product against a local reference service.
PRESET ?= default
JOBS ?= 2

.PHONY: deps build test test-cpp test-page test-fuzz asan demo clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test-cpp: build
	ctest --preset $(PRESET) -j $(JOBS)

test-page:
	scripts/test-page

# Each parser of outside input under libFuzzer for FUZZ_SECONDS (10) seconds.
test-fuzz: deps
	scripts/fuzz

test: test-cpp test-page test-fuzz

asan:
	$(MAKE) test-cpp PRESET=asan

demo: build
	scripts/demo

clean:
	rm -rf build
