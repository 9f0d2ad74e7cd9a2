# Targets for those who have make; on a bare machine ./test and ./demo install make first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
# WERROR=ON turns compiler warnings into errors (make WERROR=ON test).
WERROR     ?= OFF

.PHONY: compare deps build build-sanitize build-tsan test test-plain test-sanitize test-tsan demo bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=$(WERROR)
	cmake --build $(BUILD) -j$(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300

build-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_WERROR=$(WERROR) -DZELK_SANITIZE=address,undefined -DZELK_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --timeout 600

# ThreadSanitizer needs clang's runtime; the whole suite runs under it, the concurrency tests
# among them. Any report fails the run. Symbols are bound at start (LD_BIND_NOW), so that no
# thread binds them lazily inside the loader while others run.
build-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=$(WERROR) -DZELK_SANITIZE=thread -DZELK_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS)

test-tsan: build-tsan
	LD_BIND_NOW=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp external_symbolizer_path=/usr/lib/llvm-14/bin/llvm-symbolizer" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) --timeout 600

# The three runs: the plain build, then the same suite under AddressSanitizer and UBSan, then
# under ThreadSanitizer.
test: test-plain test-sanitize test-tsan

# The demo installs and builds only what it needs (zelk and the test server), in build-demo/.
demo:
	bash scripts/demo.sh $(DEMO_ARGS) build-demo

bench: build
	bash scripts/bench.sh $(BUILD)

# zelk_core_query side by side with db-lib, bsqldb, pymssql, pytds and tedious on one big result.
compare: build
	/usr/bin/python3 bench/compare/compare.py $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
