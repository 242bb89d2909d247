# The README's commands. Every target sets up what is missing first.
BUILD := build
VENV := .venv
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
# Tests and the demo put the simulated NVML in front of any on the machine.
SIMULATOR_ENV := LD_LIBRARY_PATH=$(CURDIR)/$(BUILD)/simnvml PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: setup build demo test bench clean

setup:
	scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python
	cmake --build $(BUILD)

demo: build
	$(SIMULATOR_ENV) python examples/gpu_table.py $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure
	python -m pytest -q tests/python

bench: build
	$(BUILD)/bench/core_bench --benchmark_min_time=0.5
	$(SIMULATOR_ENV) python bench/run.py

clean:
	rm -rf $(BUILD)
