# Thin wrapper over the CMake presets. `make run` and `make test` do all set-up.
.PHONY: deps build run test sanitize fuzz release windows-check clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

run: build
	@/usr/bin/python3 scripts/run-local.py $(ARGS)

test: build
	ctest --preset dev -j2

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize --target unit_tests tovi-agent
	ctest --preset sanitize -j2

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzzers
	scripts/run-fuzz.sh build-fuzz 20

release: deps
	cmake --preset release
	cmake --build --preset release

windows-check: deps
	scripts/windows-check.sh

clean:
	rm -rf build build-sanitize build-fuzz build-release
