# make run  - install what is missing, build, start the application (under Xvfb without a display)
# make test - install what is missing, build, run every test
JOBS ?= $(shell nproc)
# The page's tools run with a node they accept (see scripts/with-node.sh).
NODE_RUN := $(CURDIR)/scripts/with-node.sh
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps ui build test test-ui test-e2e test-sanitizers run bench bench-ui clean

all: build

deps:
	@scripts/install-deps.sh

# The page: npm packages as pinned in package-lock.json (again only when the lock is newer), then ui/dist.
ui/node_modules/.package-lock.json: ui/package-lock.json | deps
	cd ui && $(NODE_RUN) npm ci --no-audit --no-fund

ui: ui/node_modules/.package-lock.json
	cd ui && $(NODE_RUN) npm run build

build: deps ui
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build test-sanitizers test-ui test-e2e
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The page's logic under Vitest, then the built page in Chromium against pelmo-host.
test-ui: ui
	cd ui && $(NODE_RUN) npx vitest run

test-e2e: build
	cd ui && $(NODE_RUN) node --test --test-concurrency=1 ../tests/e2e/*.test.mjs

# The page's speed in Chromium (not part of test).
bench-ui: build
	cd ui && $(NODE_RUN) node ../bench/ui-page.mjs

# The core's tests again under AddressSanitizer + UBSan and under ThreadSanitizer.
test-sanitizers: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DPELMO_SANITIZE=address -DPELMO_BUILD_GUI=OFF
	cmake --build build-asan -j $(JOBS) --target pelmo_unit_tests pelmo-host
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DPELMO_SANITIZE=thread -DPELMO_BUILD_GUI=OFF
	cmake --build build-tsan -j $(JOBS) --target pelmo_unit_tests pelmo-host
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L unit

run: build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then build/qorva-pelmo; \
	else WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1280x800x24" build/qorva-pelmo; fi

# The window's figures (round trip, first paint, idle memory, binary size), under Xvfb.
bench: build
	bench/run.sh build

clean:
	rm -rf build build-asan build-tsan
