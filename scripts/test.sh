#!/usr/bin/env bash
# Installs what the tests need, builds everything in Debug (JUCE's assertions on) and runs the whole
# suite with CTest under a virtual display. Then the same suite runs once more from a second build
# (build-asan) under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails its test.
# Run as root or through sudo: the tests need namespaces of their own. Both builds are made as the
# owner of the checkout, and whatever the tests write into them is handed back to that owner at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh

. scripts/checkout-owner.sh
sanitizer_dir="${TAVOLIN_SANITIZER_BUILD_DIR:-build-asan}"
trap 'hand_back "${TAVOLIN_BUILD_DIR:-build}" "$sanitizer_dir"' EXIT
hand_back "${TAVOLIN_BUILD_DIR:-build}" "$sanitizer_dir"
"${as_owner[@]}" bash scripts/build.sh

root="$(pwd)"

# run_suite <build folder> [environment assignments for env...] [-- extra ctest arguments...]
run_suite()
{
    local folder="$1"
    shift
    local environment=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        environment+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    # JACK keeps its server table, semaphores and a lock database in /dev/shm; a server or client
    # killed while it held that lock (by an earlier run, or by hand) leaves every later JACK program
    # waiting forever. Each pass gets a /dev/shm of its own, so nothing left behind reaches it, and a
    # network of its own, so that a Tavolin running on the machine (whose bridge has a fixed port) or
    # another checkout's tests never meet the hosts these tests start.
    # X servers pick display numbers per network, so a test's server can have the number of one
    # outside (the desktop's :0, another pass's). The socket files and the keymaps a server compiles
    # are named by that number alone: each pass keeps them in folders of its own, or two servers
    # take each other's socket file and one loses its keymap as it resets.
    # The servers do not reset when their last client leaves: a client that connects during a reset
    # can wait for good, and neither Xlib nor xdotool gives up.
    (cd "$folder" && unshare --mount --net --propagation private -- sh -c \
        'mount -t tmpfs -o mode=1777 tavolin-test-shm /dev/shm &&
         mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tavolin-test-x11 /tmp/.X11-unix &&
         { [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 tavolin-test-xkb /var/lib/xkb; } &&
         ip link set lo up && exec "$@"' sh \
        xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
        env "${environment[@]}" ctest --output-on-failure --timeout 600 -j "$(nproc)" \
                                      --resource-spec-file "$root/tests/resources.json" "$@")
}

run_suite "${TAVOLIN_BUILD_DIR:-build}"

# The sanitizer pass. The allocation-counting and ThreadSanitizer tests are not built there (they
# replace the allocator or need a sanitizer of their own); they ran above.
"${as_owner[@]}" cmake -S . -B "$sanitizer_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOLIN_SANITIZERS=ON
"${as_owner[@]}" cmake --build "$sanitizer_dir" -j "$(nproc)"
preload="$(cd "$sanitizer_dir" && pwd)/lib/libtavolin_keep_libraries_loaded.so"

# Children the tests start (Tavolin, the scanner, jackd) inherit these. A plug-in that crashes must end
# the scanner by its signal, as it does without the sanitizer, so faults are left to the system. The
# preloaded library keeps every library mapped until exit (see tests/sanitizers/KeepLibrariesLoaded.c);
# it comes before the sanitizer's runtime, which is therefore told not to insist on being first.
# intercept_tls_get_addr=0: GCC 12's leak checker misreads glibc's table of dynamic thread-local blocks
# once a plug-in module has blocks of its own, and its tracer crashes; those blocks are then not
# searched for pointers (static thread-local storage still is).
# Left out: ten thousand hostile lines through the running program, which takes minutes under the
# sanitizers (hostile lines reach the reader and the server in BridgeTests, which run here).
suppressions="$root/tests/sanitizers"
run_suite "$sanitizer_dir" \
    LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0:verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:suppressions=$suppressions/asan.supp" \
    LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp:print_suppressions=0" \
    -- -E "^BridgeEndToEndTests\\.RunningTavolin\\.TenThousandMalformedLines"
