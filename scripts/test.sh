#!/usr/bin/env bash
# Installs what the tests need, builds everything in Debug (JUCE's assertions on) and runs the
# whole suite with CTest under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
bash scripts/build.sh

root="$(pwd)"
cd "${TAVOLIN_BUILD_DIR:-build}"
xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --output-on-failure --timeout 600 -j "$(nproc)" \
          --resource-spec-file "$root/tests/resources.json"
