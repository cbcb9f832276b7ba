#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that a build needs and the
# machine lacks. Safe to run again: installed packages are left alone.
#
#   scripts/deps.sh [group...]    groups: core (always), tool, bench, fuzz, cross
set -euo pipefail

packages_for() {
  case "$1" in
    core)  echo "cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev android-liblog-dev" ;;
    tool)  echo "libpng-dev libjpeg-dev libcairo2-dev libcli11-dev nlohmann-json3-dev libyaml-cpp-dev" ;;
    bench) echo "libbenchmark-dev" ;;
    fuzz)  echo "clang libclang-rt-14-dev" ;;
    cross) echo "g++-aarch64-linux-gnu qemu-user" ;;
    *) echo "deps.sh: unknown group '$1'" >&2; exit 2 ;;
  esac
}

wanted=$(packages_for core)
for group in "$@"; do
  [ "$group" = core ] || wanted="$wanted $(packages_for "$group")"
done

missing=()
for package in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
