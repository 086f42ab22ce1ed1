#!/usr/bin/env bash
# Installs every Debian 12 package Tavolin needs to build, run and test. Run as root. When every
# package is already installed it does nothing (and needs no root).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    juce-modules-source juce-tools
    libjack-jackd2-dev jackd2 libasound2-dev
    libflac-dev libvorbis-dev libogg-dev
    googletest libgtest-dev libgmock-dev
    xvfb xauth x11-utils xdotool imagemagick procps iproute2 openbox
    zam-plugins
    libsystemd-dev dbus-daemon
    libfuse3-dev
    fonts-jetbrains-mono fonts-roboto-unhinted fonts-dejavu-core
)

# npm fetches one font package at build time; these machines usually ship Node.js already.
command -v npm > /dev/null 2>&1 || packages+=(nodejs npm)

# One question to dpkg instead of apt: a start with nothing to install stays quick, and works while
# another apt holds its lock.
installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2> /dev/null | awk '$2 == "installed" { print $1 }' || true)"
declare -A have=()
while read -r package; do
    [ -z "$package" ] || have[$package]=1
done <<< "$installed"
missing=()
for package in "${packages[@]}"; do
    [ -n "${have[$package]:-}" ] || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
    echo "install-dependencies.sh: run as root (it calls apt-get to install: ${missing[*]})" >&2
    exit 1
fi

# Another apt running (an unattended upgrade, a second terminal) is waited for, not failed on.
apt_options=(-o DPkg::Lock::Timeout=600)
apt-get "${apt_options[@]}" update
apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
