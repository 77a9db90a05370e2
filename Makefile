# Front door: `make demo` and `make test` install what is missing, build and run.
BUILD    ?= build
JOBS     ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SEED     ?= 1
RUNS     ?= 1000
CMAKE_FLAGS ?=

.PHONY: all deps build demo test package tsan asan bench soak fuzz faults clean

all: build

deps:
	@bash scripts/install-deps.sh

# The build shows its progress; the makes it runs keep their directory changes
# to themselves, and configuring says only what goes wrong.
QUIET_MAKE := MAKEFLAGS=--no-print-directory

$(BUILD)/CMakeCache.txt:
	@echo "Configuring $(BUILD) ..."
	@cmake -S . -B $(BUILD) --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	@$(QUIET_MAKE) cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the two programs.
demo: deps $(BUILD)/CMakeCache.txt
	@echo "Building orva-cmd and orva-sim ..."
	@$(QUIET_MAKE) cmake --build $(BUILD) -j $(JOBS) --target orva-cmd orva-sim
	@bash scripts/demo.sh $(BUILD)

# The whole suite, then the concurrency tests under ThreadSanitizer and the parsers
# of outside bytes under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) tsan asan

# Debian packages orva-cmd and orva-sim, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_SANITIZE=thread -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target orva_tsan_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L tsan --timeout 300

asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_SANITIZE=address,undefined -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS) --target orva_asan_tests
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L asan --timeout 300

# Every fuzz target for FUZZ_SECONDS each (clang 14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), in $(BUILD)-fuzz; `make test` runs the seed corpora once.
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON -DORVA_SANITIZE=address,undefined -DORVA_TESTS=OFF -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target orva_fuzz_targets
	bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The fault campaign: RUNS runs of orva-sim commands with faults injected at random
# moments, from SEED; the cases of findings are kept in $(BUILD)/faults.
faults: build
	$(BUILD)/tests/orva-faults --seed $(SEED) --runs $(RUNS) --jobs $(JOBS) --keep $(BUILD)/faults $(if $(ONLY),--only '$(ONLY)')

bench: build
	@bash bench/run.sh $(BUILD)

# Ten minutes of values with sensors unplugged and plugged back all the time.
soak: build
	@bash bench/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-fuzz
