# make run:  install what is missing, build, start the agent in the foreground.
# make test: install what is missing, build, run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests start agents, browsers and X servers of their own; more than 8 at once only adds load.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DWERROR=ON
endif

.PHONY: deps configure build run test bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/MirtavenPrintAgent

test: build
	bash tests/prepare.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
