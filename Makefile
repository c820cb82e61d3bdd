# zelmor: `make test` runs every test, `make demo` the main job, `make bench` the benchmarks.
VENV   := .venv
PY     := $(abspath $(VENV)/bin/python)
BUILD  := build
ASAN   := build-asan
CMAKE  := $(VENV)/bin/cmake
JOBS   ?= 2
export PYTHONPATH := $(abspath $(BUILD)):$(abspath python)

.PHONY: all bootstrap build test test-cpp test-python demo bench test-asan clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(PY) > $(BUILD).configure.log \
		|| (cat $(BUILD).configure.log; exit 1)
	@$(CMAKE) --build $(BUILD) -j$(JOBS)

test: build
	@scripts/run_tests $(BUILD)

demo: build
	@ZELMOR_LOG=$${ZELMOR_LOG:-info} $(PY) -m zelmor_host.demo --synthetic-dir $(abspath $(BUILD))/demo-model $(DEMO_ARGS)
	@$(PY) -m zelmor_host.demo_generate --model-dir $(abspath $(BUILD))/demo-full-model

bench: build
	@scripts/run_bench $(BUILD)

test-asan: bootstrap
	@$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=ON \
		-DZELMOR_BUILD_BENCH=OFF -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(PY) > $(ASAN).configure.log \
		|| (cat $(ASAN).configure.log; exit 1)
	@$(CMAKE) --build $(ASAN) -j$(JOBS) --target zelmor_tests
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(ASAN)/zelmor_tests

clean:
	rm -rf $(BUILD) $(ASAN) $(BUILD).configure.log $(ASAN).configure.log
