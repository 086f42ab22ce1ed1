#!/usr/bin/env bash
# Installs every Debian 12 package Tavolin needs to build, run and test. Run as root.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    juce-modules-source juce-tools
    libjack-jackd2-dev jackd2 libasound2-dev
    libflac-dev libvorbis-dev libogg-dev
    googletest libgtest-dev libgmock-dev
    xvfb xauth x11-utils xdotool imagemagick procps
    zam-plugins
    libsystemd-dev dbus-daemon
    fonts-jetbrains-mono fonts-roboto-unhinted fonts-dejavu-core
)

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
    echo "install-dependencies.sh: run as root (it calls apt-get)" >&2
    exit 1
fi

apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"

# npm fetches one font package at build time; these machines usually ship Node.js already.
if ! command -v npm >/dev/null 2>&1; then
    apt-get install -y --no-install-recommends nodejs npm
fi
