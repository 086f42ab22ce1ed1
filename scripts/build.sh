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

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
