# make run:  install what building and running the agent needs, build the agent and the ticket
#            preview tool (no tests), start the agent in the foreground (a few lines of progress;
#            the rest goes to build/make-run.log).
# make package: the Debian package, build/mirtaven-print-agent_<version>_amd64.deb (lintian-clean),
#            and the JavaScript client's npm tarball, build/mirtaven-print-agent-<version>.tgz.
# make unit: the quick lane for developers: build the agent and the test program only, run every
#            test that needs no Windows build, Wine, browser or sanitizer (a few minutes).
# make test: install what is missing, build, run every test: the plain build, then the agent and
#            its tests under AddressSanitizer and UndefinedBehaviorSanitizer, the server tests
#            under ThreadSanitizer, and each fuzz target for a fixed count of runs.
# make fuzz: each fuzz target for FUZZ_SECONDS (default 600) seconds.
# make windows: the Windows program and its installer, cross-built into build-windows/ (the
#            third-party libraries are built once per machine, into a cache outside the clone).
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
# Tests start agents, browsers and X servers of their own; more than 8 at once only adds load.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
FUZZ_RUNS ?= 5000
FUZZ_SECONDS ?= 600
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DWERROR=ON
endif
# Compiler caching where ccache is installed: a later build of the same sources is quick.
ifneq ($(shell command -v ccache 2>/dev/null),)
# Paths inside the clone are hashed relative to it: another clone of the same sources hits too.
export CCACHE_BASEDIR := $(CURDIR)
# Five builds of every source (plain, the two sanitizers, the fuzzers, Windows), for a few commits
# at a time: ccache's default 5 GB keeps less than that and throws the rest away.
export CCACHE_MAXSIZE ?= 20G
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif
SANITIZED_TESTS = --exclude-regex 'web_|windows_|package_'
UNIT_TESTS = --exclude-regex '^(web_|windows_|package_)'
THREAD_TESTS = --tests-regex '^(Server|ServerHttp|ServerState|ServerListeners|Http|Admission|Pool|Escpos)\.'

.PHONY: deps test-deps windows-deps windows configure build run package unit test test-plain test-asan test-tsan test-fuzz fuzz-build fuzz bench clean

deps:
	bash scripts/install-deps.sh

test-deps:
	bash scripts/install-deps.sh --test

windows-deps:
	bash scripts/install-deps.sh --windows
	bash scripts/build-windows-deps.sh -j $(JOBS)

windows: windows-deps
	cmake -S . -B $(WINDOWS_BUILD) $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DMIRTAVEN_WINDOWS_ENV=$$(dirname "$$(bash scripts/build-windows-deps.sh --print-prefix)")/env.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

configure: test-deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DAGENT_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run:
	@BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/run.sh

# The JavaScript client's npm tarball, beside the Debian package.
NPM_PACK = cd clients/js && npm pack --pack-destination $(abspath $(BUILD)) --loglevel=warn

package:
	bash scripts/install-deps.sh --package
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DAGENT_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target MirtavenPrintAgent ticket-preview
	cd $(BUILD) && cpack -G DEB
	$(NPM_PACK)

unit:
	bash scripts/install-deps.sh --unit
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DAGENT_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target agent_tests
	bash tests/prepare.sh --no-web
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) $(UNIT_TESTS)

test: test-plain test-asan test-tsan test-fuzz

# The plain lane also runs the Windows program's suites under Wine.
test-plain: test-deps windows build
	cmake -S . -B $(BUILD) -DWINDOWS_BUILD=$(CURDIR)/$(WINDOWS_BUILD)
	cd $(BUILD) && cpack -G DEB > cpack.log
	$(NPM_PACK) > $(abspath $(BUILD))/npm-pack.log
	bash tests/prepare.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

test-asan: test-deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DSANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS) --target agent_tests MirtavenPrintAgent ticket-preview
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(TEST_JOBS) $(SANITIZED_TESTS)

test-tsan: test-deps
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DSANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target agent_tests MirtavenPrintAgent
	ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(TEST_JOBS) $(THREAD_TESTS)

fuzz-build: test-deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)-fuzz $(CMAKE_FLAGS) -DFUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers

test-fuzz: fuzz-build
	bash tests/fuzz/run.sh $(BUILD)-fuzz runs $(FUZZ_RUNS)

fuzz: fuzz-build
	bash tests/fuzz/run.sh $(BUILD)-fuzz seconds $(FUZZ_SECONDS)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(WINDOWS_BUILD)
