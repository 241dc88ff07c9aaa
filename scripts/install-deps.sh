#!/usr/bin/env bash
# Installs the Debian packages the build needs, when run as root and something
# is missing; otherwise names what is missing and fails.
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: the native
#                                  library and the zelmor command
#   scripts/install-deps.sh        that and everything the tests and
#                                  benchmarks need (scripts/test.sh)
set -euo pipefail

demo_packages=(cmake ninja-build g++ pkg-config
               libcli11-dev nlohmann-json3-dev libsndfile1-dev libcairo2-dev libpango1.0-dev libasound2-dev)
test_packages=(googletest libgtest-dev libbenchmark-dev libfftw3-dev
               g++-mingw-w64-i686 wine wine32:i386
               clang libclang-rt-14-dev llvm
               python3-numpy python3-pytest python3-setuptools python3-venv sox help2man git
               jackd2 libasound2-plugins pulseaudio)

case "${1:-all}" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_i386=no
for p in "${missing[@]}"; do [[ $p == *:i386 ]] && needs_i386=yes; done
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  if [ $needs_i386 = yes ]; then
    echo "install them as root (the i386 ones need: dpkg --add-architecture i386)" >&2
  else
    echo "install them as root" >&2
  fi
  exit 1
fi
echo "installing: ${missing[*]}"
if [ $needs_i386 = yes ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
apt-get update -q
# jackd2 asks whether to give its users realtime priority: the tests need none.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
