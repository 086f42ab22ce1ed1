#!/usr/bin/env bash
# Configures and builds Tavolin, its scanner, the test plug-ins and the tests in build/ (Debug), or
# only the targets named on the command line. TAVOLIN_BUILD_TYPE, TAVOLIN_BUILD_DIR and
# TAVOLIN_BUILD_JOBS change the build type, folder and number of parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_type="${TAVOLIN_BUILD_TYPE:-Debug}"
build_dir="${TAVOLIN_BUILD_DIR:-build}"
jobs="${TAVOLIN_BUILD_JOBS:-$(nproc)}"

targets=()
[ $# -eq 0 ] || targets=(--target "$@")

# A folder already configured for this build type is not configured again: the build re-runs CMake
# itself when a CMake file changed, and a needless configure would regenerate the embedded data.
if [ ! -f "$build_dir/build.ninja" ] || ! grep -qxF "CMAKE_BUILD_TYPE:STRING=$build_type" "$build_dir/CMakeCache.txt" 2> /dev/null; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
fi
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
