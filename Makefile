# The two commands of the README.
#   make run   builds pelmar and runs it against the local development service
#   make test  builds everything with warnings as errors, AddressSanitizer and UBSan,
#              and runs every test
#   make fuzz  builds the fuzz programs with clang and runs each for FUZZ_SECONDS
#   make tsan  builds the tsan preset and runs the suite under ThreadSanitizer
# The tree is build/<PRESET>. make test builds the checked tree (asan), so that one build
# both proves the warnings and runs every test under the sanitizers; make run builds the
# plain debug tree, which starts faster and whose exit no leak report can fail.
ifneq ($(filter run,$(MAKECMDGOALS)),)
PRESET ?= dev
else
PRESET ?= asan
endif
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
# More ctest arguments, e.g. -E to leave tests out.
CTEST_ARGS ?=
# Extra package lists of scripts/install-deps (fuzz adds clang and libFuzzer).
DEPS_EXTRA ?=

.PHONY: run test deps build fuzz tsan

deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps $(DEPS_EXTRA); \
	 elif command -v sudo >/dev/null; then sudo scripts/install-deps $(DEPS_EXTRA); \
	 else scripts/install-deps $(DEPS_EXTRA); fi

build: deps
	cmake --preset $(PRESET) -DPELMAR_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# In the asan tree, UB is compiled as fatal; the options make the address checks and the
# leak check end the test, with a stack. The suppressions name the one false report that
# code built without the sanitizers provokes in ours (the file says why). Programs built
# without AddressSanitizer ignore both.
test: export ASAN_OPTIONS = halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
test: export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/tests/ubsan.supp
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

# The build's own lines (make's, cmake's, ninja's) go to standard error: standard
# output is the program's alone. DEV_PORT sets the development service's port.
run:
	@$(MAKE) --no-print-directory build PRESET=$(PRESET) >&2
	@scripts/run-dev $(BUILD)

fuzz:
	$(MAKE) deps DEPS_EXTRA=fuzz
	cmake --preset fuzz -DPELMAR_WERROR=ON
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# ThreadSanitizer sees only code compiled with it. The distribution's libraries (GLib,
# GTK, WebKitGTK, fontconfig, libstdc++, cpp-httplib's compiled part...) are not: their
# own atomics and futex locks are invisible to it, so their use of memory looks racy.
# ignore_noninstrumented_modules drops the memory accesses that such a library makes
# through the C library, but keeps its locks, socket traffic and thread starts as order,
# and all of our code stays checked, also where a library calls it back. Any report ends
# the program that makes it, the tests' children included, so it fails its test. The
# desktop program ends with _exit while workers may still run (their state on disk
# survives that): one that finished just before is never joined, and that is no leak.
# The page tests start no program of ours: make test runs them, and this leaves them out.
tsan: export TSAN_OPTIONS = ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0
tsan:
	$(MAKE) test PRESET=tsan CTEST_ARGS='-E ^ui_ $(CTEST_ARGS)'
