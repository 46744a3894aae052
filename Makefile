# The two commands of the README.
#   make run   builds pelmar and runs it against the local development service
#   make test  builds everything with warnings as errors and runs every test
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: run test deps build

deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps; \
	 elif command -v sudo >/dev/null; then sudo scripts/install-deps; \
	 else scripts/install-deps; fi

build: deps
	cmake --preset $(PRESET) -DPELMAR_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: build
	scripts/run-dev $(BUILD)
