# The front door: `make run`, `make test`, `make bench`.
# ARGS are passed to the server by `make run`, e.g. make run ARGS="-transport http -addr 127.0.0.1:8080".
ARGS ?=
.PHONY: all bootstrap build run test test-asan test-tsan tidy bench format clean

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	./build/kestrun $(ARGS)

test: build
	ctest --preset default

test-asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

# TSAN_TESTS: a ctest -R pattern that limits the run to the tests it matches;
# TSAN_TARGETS: the build targets that hold them (default: build everything);
# TSAN_EXCLUDE: a ctest -E pattern of tests left out.
TSAN_TESTS ?=
TSAN_TARGETS ?=
TSAN_EXCLUDE ?=
test-tsan: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	ctest --preset tsan $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)') $(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)')

# clang-tidy over src/ with the checks in .clang-tidy; it reads the build's compile commands.
tidy: build
	@bash scripts/tidy

bench: build
	@for b in build/bench/bench_*; do echo "== $$(basename $$b)"; $$b || exit 1; done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-asan build-tsan
