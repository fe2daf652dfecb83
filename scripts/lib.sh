# Shared by the scripts: installs what the build needs, configures and builds.
# Source it; it expects to run from anywhere inside the repository.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need.
PACKAGES=(cmake make g++ libsdl1.2-dev libsdl-image1.2-dev libpng-dev libdeflate-dev
    libwebp-dev libxxhash-dev libmicrohttpd-dev libgtest-dev pkg-config)
# What ./scripts/test needs beyond the build: clang and its runtime for the libFuzzer targets,
# Tiled (its tmxrasterizer draws the Tiled map files) with the Qt image format plugins for WebP
# tiles, TinyXML-2 to read the Tiled files back, groff to check the man pages, libjpeg for a
# JPEG fixture, Node.js with Chromium to open the viewer page in a real browser, and Slurm with
# MUNGE (and ss, of iproute2, to find free ports) for a one-machine cluster that runs shards.
TEST_PACKAGES=(clang libclang-rt-14-dev tiled qt5-image-formats-plugins libtinyxml2-dev groff-base
               libjpeg-dev nodejs chromium slurm-wlm munge iproute2)

# Installs the named Debian packages that are missing, through sudo when not root.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing ${missing[*]} ..."
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# configure_and_build DIR [cmake options...]: configures (once) and builds into DIR.
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS" -- --no-print-directory >/dev/null
}
