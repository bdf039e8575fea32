# Thin wrapper over the CMake presets. `make run` and `make test` do all set-up.

# Parallel jobs of the Windows builds.
TOVI_JOBS ?= 2
.PHONY: deps build run test sanitize fuzz release hub-deb windows-deps windows windows-installer \
	windows-agent-test windows-check windows-test clean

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

# The Windows libraries and ffmpeg.exe from Debian's sources (cached; about 8.5 min on 2 cores
# the first time).
windows-deps: deps
	scripts/windows-deps.sh

# The whole Windows agent, build-windows/tovi-agent.exe.
windows: windows-deps
	cmake --preset windows
	cmake --build --preset windows -j$(TOVI_JOBS)

# The Windows layout and its installer, build-windows/ToviRemoteSetup.exe.
windows-installer: windows
	scripts/windows-layout.sh
	scripts/windows-installer.sh

# The installed agent under Wine against the real hub and the phone simulator, the installer,
# and the typing figure.
windows-agent-test: windows-installer build
	scripts/windows-agent-test.sh

# The Windows layer and the OS-free core (mingw-w64) without running anything.
windows-check: deps
	cmake --preset windows-tests
	cmake --build --preset windows-tests -j2

# The Windows build and its tests under Wine (private Xvfb, throw-away prefix).
windows-test: deps
	scripts/windows-test.sh

clean:
	rm -rf build build-sanitize build-fuzz build-release build-windows build-windows-tests build-windows-deps
