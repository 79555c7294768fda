# make run  - install what is missing, build, start the application (under Xvfb without a display)
# make test - install what is missing, build, run every test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test test-sanitizers run bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build test-sanitizers
	ctest --test-dir build --output-on-failure -j $(JOBS)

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
