# The commands of the README. Every target installs what it needs first.
R_LIB := $(CURDIR)/.rlib
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps install test check demo bench generate tsan asan fuzz

deps:
	./scripts/install-deps.sh

install: deps
	mkdir -p $(R_LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --library=$(R_LIB) .

test: install
	./scripts/check-format.sh
	./scripts/run-tests.sh

# R's own checks on the built tarball: no ERROR and no WARNING allowed.
check: deps
	./scripts/check-package.sh

demo: install
	R_LIBS=$(R_LIB) Rscript -e 'demo("quickstart", package = "brevanta", ask = FALSE, echo = FALSE)'

bench: install
	./scripts/install-deps.sh bench
	./bench/run.sh

# Developer tooling: rewrites R/brevanta-wrappers.R and man/ from the library.
generate: install
	./scripts/install-deps.sh docs
	Rscript scripts/generate.R

# Developer tooling: the core tests under ThreadSanitizer (the graph builds).
tsan: deps
	cmake --preset tsan
	cmake --build build/tsan -j$(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/core/tsan.supp history_size=7" ctest --test-dir build/tsan -j$(JOBS)

# Developer tooling: the core tests, then the save/load tests (corruption sweep
# included) and the LSH and IVF tests against a package built with
# AddressSanitizer and UndefinedBehaviorSanitizer. LeakSanitizer is on in both:
# memory that a call leaves behind, on any thread, fails the run.
ASAN_LIB := $(CURDIR)/build/asan-lib
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp
asan: deps
	cmake --preset asan
	cmake --build build/asan -j$(JOBS)
	$(ASAN_ENV) ctest --test-dir build/asan -j$(JOBS) --output-on-failure
	rm -rf build/asan-pkg $(ASAN_LIB) && mkdir -p build/asan-pkg $(ASAN_LIB)
	tar -C . --exclude=./build --exclude=./.rlib --exclude=./.git --exclude='*.o' --exclude='*.so' \
		--exclude='*.d' -cf - . | tar -C build/asan-pkg -xf -
	R_MAKEVARS_USER=$(CURDIR)/scripts/asan.mk MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-test-load \
		--library=$(ASAN_LIB) build/asan-pkg
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) $(ASAN_ENV) R_LIBS=$(ASAN_LIB) Rscript -e \
		'for (f in c("persist", "lsh", "ivf")) testthat::test_file(sprintf("tests/testthat/test-%s.R", f), package = "brevanta", load_package = "installed", stop_on_failure = TRUE)'

# Developer tooling: coverage-guided fuzzing of index loading (clang's libFuzzer),
# seeded with saved indexes of the kinds in FUZZ_KINDS (R names; all when
# empty); runs for FUZZ_SECONDS. FUZZ_MODE=structure rewrites pairs of a
# record's counts and sizes to edge values; FUZZ_MODE=bytes mutates bytes only.
FUZZ_SECONDS ?= 300
FUZZ_MODE ?= structure
FUZZ_KINDS ?=
FUZZ_CORPUS ?= build/fuzz/corpus-$(FUZZ_MODE)
fuzz: install
	./scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build build/fuzz -j$(JOBS) --target load_fuzz
	mkdir -p $(FUZZ_CORPUS) build/fuzz/seeds
	R_LIBS=$(R_LIB) Rscript tests/fuzz/make-seeds.R build/fuzz/seeds $(FUZZ_KINDS)
	BREVANTA_FUZZ_MODE=$(FUZZ_MODE) build/fuzz/tests/fuzz/load_fuzz -max_total_time=$(FUZZ_SECONDS) \
		-max_len=16384 -timeout=20 -artifact_prefix=build/fuzz/ $(FUZZ_CORPUS) build/fuzz/seeds
