# zelmor: `make test` runs every test, `make demo` the main job, `make bench` the benchmarks.
VENV   := .venv
PY     := $(abspath $(VENV)/bin/python)
BUILD  := build
ASAN   := build-asan
CMAKE  := $(VENV)/bin/cmake
JOBS   ?= 2
export PYTHONPATH := $(abspath $(BUILD)):$(abspath python)

FUZZ   := build-fuzz
FUZZ_SECONDS ?= 600
FUZZERS := fuzz_gguf_reader fuzz_dequant_isa fuzz_safetensors fuzz_model_config fuzz_gguf_experts

.PHONY: all bootstrap build test test-cpp test-python demo bench test-asan fuzz fuzz-build clean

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
	@case " $(DEMO_ARGS) " in *" --help "*|*" -h "*|*" --version "*) exit 0;; esac; \
		$(PY) -m zelmor_host.demo_generate --model-dir $(abspath $(BUILD))/demo-full-model

bench: build
	@scripts/run_bench $(BUILD)

test-asan: bootstrap
	@$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=ON \
		-DZELMOR_BUILD_BENCH=OFF -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(PY) > $(ASAN).configure.log \
		|| (cat $(ASAN).configure.log; exit 1)
	@$(CMAKE) --build $(ASAN) -j$(JOBS) --target zelmor_tests
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(ASAN)/zelmor_tests

# libFuzzer with ASan + UBSan: FUZZ_SECONDS per harness (default 10 minutes).
fuzz-build: bootstrap
	@$(CMAKE) -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZELMOR_FUZZ=ON \
		-DZELMOR_BUILD_TESTS=OFF -DZELMOR_BUILD_BENCH=OFF -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DPython_EXECUTABLE=$(PY) > $(FUZZ).configure.log || (cat $(FUZZ).configure.log; exit 1)
	@$(CMAKE) --build $(FUZZ) -j$(JOBS) --target $(FUZZERS)

fuzz: fuzz-build
	@scripts/run_fuzz $(FUZZ) $(FUZZ_SECONDS) $(FUZZERS)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BUILD).configure.log $(ASAN).configure.log $(FUZZ).configure.log
