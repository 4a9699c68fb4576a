# Thin wrapper over CMake; no target installs anything (scripts/deps installs
# the packages; `cmake --install` or the .deb installs Barkline itself).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run run-tray test test-asan bench fuzz deb format clean bundle

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Each builds only the program it runs and what that program runs itself
# (fenrow-compress), not the tests: the first run of a fresh clone is quick.
run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target fenrow
	$(BUILD)/bin/fenrow

# The tray application; needs a desktop session.
run-tray: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target barkline
	$(BUILD)/bin/barkline

# build/Barkline.app, the bundle a maker signs with scripts/sign-bundle.
bundle: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target bundle

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900 -j 2

# The Debian packages: $(BUILD)/barkline_<version>_<arch>.deb and
# $(BUILD)/barkline-relay_<version>_<arch>.deb
deb: build
	cd $(BUILD) && cpack -G DEB
	cmake --build $(BUILD) --target relay-deb

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DBARKLINE_SANITIZE=ON"

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBARKLINE_BENCH=ON -DBARKLINE_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./bench/run build-bench

# The libFuzzer targets (clang, ASan + UBSan) in build-fuzz, FUZZ_SECONDS
# each: 30 is the short form CI runs, 1200 the long form.
FUZZ_SECONDS ?= 30
fuzz:
	fuzz/run --jobs $(JOBS) --seconds $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-bench build-fuzz

# The long stress campaigns (crash, full disk, load); ctest runs short forms.
.PHONY: campaigns
campaigns: build
	./tests/campaigns/run $(BUILD)
