# Front door: `make demo` and `make test` install what is missing, build and run.
BUILD    ?= build
JOBS     ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SEED     ?= 1
RUNS     ?= 1000
CMAKE_FLAGS ?=

.PHONY: all deps deps-programs deps-package deps-test deps-bench deps-fuzz deps-windows build demo test package tsan asan bench soak fuzz faults windows test-windows clean

all: build

# The Debian packages a goal needs (scripts/install-deps.sh): the demo and the
# packages only what builds the programs, the tests their tools as well.
deps: deps-test
deps-programs deps-package deps-test deps-bench deps-fuzz deps-windows:
	@bash scripts/install-deps.sh $(@:deps-%=%)

# The build shows its progress; the makes it runs keep their directory changes
# to themselves, and configuring says only what goes wrong.
QUIET_MAKE := MAKEFLAGS=--no-print-directory
CONFIGURE = echo "Configuring $(BUILD) ..."; cmake -S . -B $(BUILD) --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON
# For the programs alone a build directory serves as it is; a new one leaves out
# the tests and benchmarks, whose tools the programs do not need.
CONFIGURE_PROGRAMS = [ -f $(BUILD)/CMakeCache.txt ] || { $(CONFIGURE) -DORVA_TESTS=OFF -DORVA_BENCH=OFF $(CMAKE_FLAGS); }
# For everything the tests and benchmarks are switched on where they are not.
CONFIGURE_ALL = { grep -qs '^ORVA_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt && grep -qs '^ORVA_BENCH:BOOL=ON$$' $(BUILD)/CMakeCache.txt; } || \
	{ $(CONFIGURE) -DORVA_TESTS=ON -DORVA_BENCH=ON $(CMAKE_FLAGS); }

# Everything: the programs, tests, benchmarks and fuzz replays.
build: deps-test
	@$(CONFIGURE_ALL)
	@$(QUIET_MAKE) cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the two programs.
demo: deps-programs
	@$(CONFIGURE_PROGRAMS)
	@echo "Building orva-cmd and orva-sim ..."
	@$(QUIET_MAKE) cmake --build $(BUILD) -j $(JOBS) --target orva-cmd orva-sim
	@bash scripts/demo.sh $(BUILD)

# The whole suite, then the concurrency tests under ThreadSanitizer and the parsers
# of outside bytes under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) tsan asan

# Debian packages orva-cmd and orva-sim, in $(BUILD): only what they hold is built.
package: deps-package
	@$(CONFIGURE_PROGRAMS)
	@$(QUIET_MAKE) cmake --build $(BUILD) -j $(JOBS) --target orva_packaged
	cd $(BUILD) && cpack -G DEB

tsan: deps-test
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_SANITIZE=thread -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target orva_tsan_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L tsan --timeout 300

asan: deps-test
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_SANITIZE=address,undefined -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS) --target orva_asan_tests
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L asan --timeout 300

# The Windows programs orva-cmd.exe and orva-sim.exe, cross-built with MinGW-w64 in
# $(BUILD)-windows and linked statically: the third-party libraries are built from
# Debian's source packages once per build folder (scripts/build-windows-deps.sh).
WINDOWS_BUILD = $(BUILD)-windows
windows: deps-windows
	@bash scripts/build-windows-deps.sh $(WINDOWS_BUILD)
	@[ -f $(WINDOWS_BUILD)/CMakeCache.txt ] || { echo "Configuring $(WINDOWS_BUILD) ..."; \
	  cmake -S . -B $(WINDOWS_BUILD) --log-level=WARNING -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DORVA_WERROR=ON -DORVA_TESTS=OFF -DORVA_BENCH=OFF $(CMAKE_FLAGS); }
	@echo "Building orva-cmd.exe and orva-sim.exe ..."
	@$(QUIET_MAKE) cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target orva-cmd orva-sim
	@bash scripts/windows-zip.sh $(WINDOWS_BUILD)

# The test programs as Windows programs in $(BUILD)-windows, each run once under
# wine by ctest. Not part of `make test`, whose time on two cores is spent.
test-windows: windows
	@grep -qs '^ORVA_TESTS:BOOL=ON$$' $(WINDOWS_BUILD)/CMakeCache.txt || \
	  { echo "Configuring $(WINDOWS_BUILD) with the tests ..."; cmake -S . -B $(WINDOWS_BUILD) --log-level=WARNING -DORVA_TESTS=ON; }
	@echo "Building the Windows test programs ..."
	@$(QUIET_MAKE) cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 1200

# Every fuzz target for FUZZ_SECONDS each (clang 14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), in $(BUILD)-fuzz; `make test` runs the seed corpora once.
fuzz: deps-fuzz
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON -DORVA_SANITIZE=address,undefined -DORVA_TESTS=OFF -DORVA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target orva_fuzz_targets
	bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The fault campaign: RUNS runs of orva-sim commands with faults injected at random
# moments, from SEED; the cases of findings are kept in $(BUILD)/faults.
faults: build
	$(BUILD)/tests/orva-faults --seed $(SEED) --runs $(RUNS) --jobs $(JOBS) --keep $(BUILD)/faults $(if $(ONLY),--only '$(ONLY)')

bench: deps-bench build
	@bash bench/run.sh $(BUILD)

# Ten minutes of values with sensors unplugged and plugged back all the time.
soak: build
	@bash bench/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-windows
