# Thin wrapper over the CMake presets. `make run` and `make test` do all set-up.
.PHONY: deps build run test sanitize fuzz release hub-deb windows-check windows-test clean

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

# The hub's Debian package (build-release/tovi-hub_VERSION_ARCH.deb).
hub-deb: deps
	cmake --preset release
	cmake --build --preset release --target tovi-hub
	deploy/make-hub-deb.sh build-release/tovi-hub build-release

# The Windows build (mingw-w64) without running anything.
windows-check: deps
	cmake --preset windows-tests
	cmake --build --preset windows-tests -j2

# The Windows build and its tests under Wine (private Xvfb, throw-away prefix).
windows-test: deps
	scripts/windows-test.sh

clean:
	rm -rf build build-sanitize build-fuzz build-release build-windows
