# Two commands for a fresh Debian 12 machine: `make test` and `make run`.
JOBS    ?= $(shell nproc)
BUILD   ?= build
CMAKE_GEN = -G Ninja

.PHONY: all bootstrap test build-test run build-release fuzz bench clean

all: build-release

bootstrap:
	@scripts/bootstrap

build-test: bootstrap
	cmake -S . -B $(BUILD)/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DMV_SANITIZE=ON -DMV_TESTS=ON
	cmake --build $(BUILD)/test -j $(JOBS)

test: build-test
	scripts/check-format
	scripts/check-layering
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) --timeout 600

build-release: bootstrap
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DMV_WERROR=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

# Without a display attached, the window runs on a virtual X server (Xvfb).
run: build-release
	@scripts/run-display $(BUILD)/release/apps/server/mirravane-server $(ARGS)

bench: bootstrap
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DMV_BENCH=ON -DMV_WERROR=OFF
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: bootstrap
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DMV_FUZZ=ON -DMV_TESTS=OFF -DMV_WERROR=OFF
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@echo "fuzz targets are in $(BUILD)/fuzz/fuzz/"

clean:
	rm -rf $(BUILD)
