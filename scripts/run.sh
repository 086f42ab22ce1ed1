#!/usr/bin/env bash
# Installs what Tavolin needs, builds it and starts it. Without an X display it says so and
# starts Tavolin under a virtual one, so the command still shows the program runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
bash scripts/build.sh

app="${TAVOLIN_BUILD_DIR:-build}/bin/Tavolin"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec "$app"
fi

echo "run.sh: no X display is available; starting Tavolin under a virtual display (Xvfb)." >&2
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$app"
