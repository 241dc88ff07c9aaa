#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when run as root and
# something is missing; otherwise names what is missing and fails.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-i686 wine wine32:i386
          libcli11-dev libsndfile1-dev libcairo2-dev nlohmann-json3-dev libfftw3-dev libasound2-dev
          clang libclang-rt-14-dev llvm
          python3-numpy python3-pytest python3-setuptools python3-venv sox help2man git
          jackd2 libasound2-plugins pulseaudio)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them as root (the i386 ones need: dpkg --add-architecture i386)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -q
# jackd2 asks whether to give its users realtime priority: the tests need none.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
