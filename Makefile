# Two entry points for a fresh Debian 12 machine (run as root, or with sudo):
#   make run    installs what is missing, builds, starts the application
#   make test   installs what is missing, builds, runs every test layer
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps npm build run test test-cpp test-browser package clean

all: build

deps:
	bash scripts/install-deps.sh

# Front-end test tools come from the lockfile; reinstalled only when it changes.
npm: deps
	@if [ -f package-lock.json ]; then \
	  if [ ! -f node_modules/.lock-stamp ] || ! cmp -s package-lock.json node_modules/.lock-stamp; then \
	    npm ci --no-audit --no-fund && cp package-lock.json node_modules/.lock-stamp; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	bash scripts/run-app.sh

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j4

test-browser: build npm
	@if [ -f package.json ]; then npm test; fi

test: test-cpp test-browser

# The release archive (signed when SEALDESK_SIGNING_KEY names a minisign
# secret key) and the Debian package, in dist/.
package: build
	bash packaging/make-packages.sh $(BUILD) dist

clean:
	rm -rf $(BUILD)
