# Front door: `make run` starts Remote, `make test` runs every test, `make review` renders the
# review states into PNGs. All install what is missing first (Debian packages, through
# scripts/deps.sh).
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build run review test format clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > $(BUILD_DIR)/configure.log 2>&1 || \
		{ cat $(BUILD_DIR)/configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD_DIR)

# The person who runs it grants live sessions (SSH, VNC): tests and review run without the grant.
run: configure
	@cmake --build $(BUILD_DIR) --target remote
	@REMOTE_LIVE_SESSIONS=1 $(BUILD_DIR)/remote

review: configure
	@cmake --build $(BUILD_DIR) --target remote
	@bash scripts/review.sh $(BUILD_DIR)

test: configure
	@cmake --build $(BUILD_DIR)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

format:
	@git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR)
