# The commands of the README. Every target installs what it needs first.
R_LIB := $(CURDIR)/.rlib
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps install test check demo bench generate tsan

deps:
	./scripts/install-deps.sh

install: deps
	mkdir -p $(R_LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --library=$(R_LIB) .

test: install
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
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/core/tsan.supp" ctest --test-dir build/tsan -j$(JOBS)
