# Two entry points for a fresh Debian 12 machine (run as root, or with sudo):
#   make run    installs what is missing, builds, starts the application
#   make test   installs what is missing, builds, runs every test layer and a
#               short fuzz run over the seed corpora
#   make test-sanitize   the C++ tests again, built with ASan and UBSan
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
SAN_BUILD ?= build-sanitize
FUZZERS = records arguments base64 call_parser unpack minisign

.PHONY: all deps npm build run test test-cpp test-browser fuzz test-sanitize package clean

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

test: test-cpp test-browser fuzz

# libFuzzer targets built by clang with the tree instrumented (ASan, UBSan);
# each runs its seed corpus, then mutates for FUZZ_SECONDS. New inputs that
# it finds stay in $(FUZZ_BUILD)/corpus/, never in the tree.
fuzz: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALDESK_FUZZ=ON \
	  -DSEALDESK_SKIP="app/src/shell;bench" \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build $(FUZZ_BUILD) -j$(JOBS) $(addprefix --target fuzz_,$(FUZZERS))
	@for t in $(FUZZERS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzz_$$t: seed corpus, then $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t 2>$(FUZZ_BUILD)/fuzz_$$t.log \
	    || { tail -n 60 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  tail -n 1 $(FUZZ_BUILD)/fuzz_$$t.log; \
	done

# The C++ tests built with ASan and UBSan (any report fails the test), the
# shell's windowless part included (its rules, assets and the bridge's reading
# and checks). Left out: the GTK/WebKitGTK window code and the real-window runs
# under Xvfb, the Java engine, packaging and the benchmarks.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSEALDESK_SKIP="bench;engine;packaging" -DSEALDESK_WINDOW=OFF \
	  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build $(SAN_BUILD) -j$(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j4 -LE xvfb

# The release archive (signed when SEALDESK_SIGNING_KEY names a minisign
# secret key) and the Debian package, in dist/.
package: build
	bash packaging/make-packages.sh $(BUILD) dist

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SAN_BUILD)
