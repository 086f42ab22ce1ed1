#!/usr/bin/env bash
# Configures and builds Tavolin, its scanner, the test plug-ins and the tests in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_type="${TAVOLIN_BUILD_TYPE:-Debug}"
build_dir="${TAVOLIN_BUILD_DIR:-build}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$build_dir" -j "$(nproc)"
