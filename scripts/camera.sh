#!/usr/bin/env bash
# Builds and runs the sample camera: a host application that starts the RTSP server with a
# sample channel table and prints the URLs to open. Runs until Ctrl-C. On a Debian or Ubuntu
# machine without the build tools it installs them first (scripts/packages.sh).
#
#   scripts/camera.sh                   serves on port 8554 (no root needed)
#   CAMERA_PORT=554 scripts/camera.sh   the standard RTSP port (needs root or CAP_NET_BIND_SERVICE)
#
# Where OpenSSL's development files are installed the camera is built with TLS: given no
# --tls-cert, the script makes a self-signed certificate in the build folder (once), prints
# its SHA-256 fingerprint and serves rtsps:// on port 8322 too.
#
# Environment knobs:
#   CAMERA_PORT      RTSP port (default 8554)
#   ZMR_BUILD_ROOT   where the build tree goes (default: <repo>/build; the tree is build/camera)
#   ZMR_BUILD_JOBS   parallel compile jobs (default: the number of CPUs, at most 8)
# Any arguments are passed on to the camera program (try --help).
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${ZMR_BUILD_ROOT:-$repo_root/build}
dir=$build_root/camera
port=${CAMERA_PORT:-8554}

cpus=$(nproc 2>/dev/null || echo 2)
build_jobs=${ZMR_BUILD_JOBS:-$(( cpus < 8 ? cpus : 8 ))}

# What the camera's build needs: CMake, Ninja and the C and C++ compilers. Missing packages
# are installed with apt-get (as root, or through sudo), and named before they are.
# shellcheck source=scripts/packages.sh
. "$repo_root/scripts/packages.sh"
if ! zmr_install_packages camera.sh cmake ninja-build gcc g++ binutils; then
    echo "camera.sh: FAILED to install the packages the camera's build needs" >&2
    exit 1
fi
# The live mode encodes a test pattern with x264, a package of the camera's alone; without it
# the camera serves its bundled clips. OpenSSL gives it rtsps:// (and the certificate below);
# without it the camera serves in clear only.
if ! zmr_install_packages camera.sh pkg-config libx264-dev libssl-dev openssl; then
    echo "camera.sh: x264 or OpenSSL could not be installed; the camera serves without what is missing" >&2
fi

# A tree without the tests builds in a fraction of the time.
# Ninja when it is there, else the platform's default generator (make).
if [ ! -f "$dir/CMakeCache.txt" ]; then
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    tls=OFF
    if command -v pkg-config >/dev/null 2>&1 && pkg-config --atleast-version=3 openssl 2>/dev/null; then
        tls=ON
    fi
    cmake -S "$repo_root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZMR_BUILD_TESTS=OFF -DZMR_TLS="$tls" >/dev/null
fi
cmake --build "$dir" -j "$build_jobs" --target zmr_camera

tls_args=()
if grep -q '^ZMR_TLS:BOOL=ON' "$dir/CMakeCache.txt" && [[ " $* " != *" --tls-cert "* ]]; then
    cert=$dir/tls/cert.pem
    key=$dir/tls/key.pem
    if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
        if ! command -v openssl >/dev/null 2>&1; then
            echo "camera.sh: 'openssl' is missing; no certificate for rtsps://" >&2
        else
            mkdir -p "$dir/tls"
            (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
                -subj "/CN=zmr-camera" -keyout "$key" -out "$cert" 2>/dev/null)
        fi
    fi
    if [ -s "$cert" ] && [ -s "$key" ]; then
        echo "Self-signed certificate $cert"
        openssl x509 -in "$cert" -noout -fingerprint -sha256
        tls_args=(--tls-cert "$cert" --tls-key "$key")
    fi
fi

exec "$dir/zmr_camera" --port "$port" "${tls_args[@]}" "$@"
