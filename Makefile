# Thin front end over CMake. `make test` and `make run` install what is missing first.
JOBS    ?= $(shell nproc)
NATIVE  := build/native
WIN64   := build/win64
FUZZ    := build/fuzz
TSAN    := build/tsan
BENCH   := build/bench

.PHONY: all setup native win64 fuzz tsan bench test run clean

all: native win64

setup:
	@sh cmake/setup.sh

native:
	@[ -f $(NATIVE)/build.ninja ] || cmake -G Ninja -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=Debug -DVORLIK_SANITIZE=ON
	cmake --build $(NATIVE) -j $(JOBS)

win64:
	@[ -f $(WIN64)/build.ninja ] || cmake -G Ninja -S . -B $(WIN64) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN64) -j $(JOBS)

fuzz:
	@[ -f $(FUZZ)/build.ninja ] || CC=clang CXX=clang++ cmake -G Ninja -S . -B $(FUZZ) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIK_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS)

tsan:
	@[ -f $(TSAN)/build.ninja ] || cmake -G Ninja -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIK_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS)

bench:
	@[ -f $(BENCH)/build.ninja ] || cmake -G Ninja -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH) -j $(JOBS)
	sh bench/run.sh $(BENCH)

test: setup
	$(MAKE) native win64 fuzz tsan
	sh cmake/run-tests.sh $(NATIVE) $(WIN64) $(FUZZ) $(TSAN)

run: setup
	@[ -f $(WIN64)/build.ninja ] || cmake -G Ninja -S . -B $(WIN64) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN64) -j $(JOBS) --target vorlik
	sh cmake/run.sh $(WIN64)/vorlik.exe

clean:
	rm -rf build
