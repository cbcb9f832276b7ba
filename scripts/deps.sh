#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that a build needs and the
# machine lacks. Safe to run again: installed packages are left alone.
#
#   scripts/deps.sh [group...]    groups: core (always), tool, python, bench, fuzz, cross
set -euo pipefail

packages_for() {
  case "$1" in
    core)  echo "cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev android-liblog-dev" ;;
    tool)  echo "libpng-dev libjpeg-dev libcairo2-dev libfontconfig-dev libcli11-dev nlohmann-json3-dev fonts-dejavu-core
                libopencv-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev" ;;
    # The Python package (built with pybind11 for Debian's python3), its
    # tests and type check, its offline pip install, and its example (OpenCV,
    # matplotlib, dask).
    python) echo "python3-dev pybind11-dev python3-numpy python3-pytest mypy python3-pip python3-setuptools python3-wheel
                  python3-venv python3-opencv python3-matplotlib python3-dask" ;;
    bench) echo "libbenchmark-dev libopencv-dev" ;;
    # The fuzzers (clang; its libFuzzer runtime follows below) and memcheck.
    fuzz)  echo "clang valgrind" ;;
    # arm64 cross build and emulated tests (GoogleTest and liblog for arm64
    # through multiarch), and clang for the Android compile check.
    cross) echo "g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64
                 android-liblog-dev:arm64 clang" ;;
    *) echo "deps.sh: unknown group '$1'" >&2; exit 2 ;;
  esac
}

# Those of the given packages that are not installed.
missing_of() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$package"
  done
}

updated=
install() {
  local missing
  missing=$(missing_of "$@")
  [ -n "$missing" ] || return 0
  # One installer at a time (CI runs steps side by side, and apt-get update
  # refuses a held lock rather than wait); the one that waited looks again.
  exec 9>"${TMPDIR:-/tmp}/parvex-deps.lock"
  flock 9
  missing=$(missing_of "$@")
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086  # a list of package names
    set -- $missing
    echo "Installing: $*"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    # Multiarch packages need their architecture enabled before the update.
    # (Installing the arm64 C library this way moves the host's C library
    # packages to the same version.)
    local package arch
    for package in "$@"; do
      arch=${package#*:}
      if [ "$arch" != "$package" ] && [ "$arch" != "$(dpkg --print-architecture)" ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        $SUDO dpkg --add-architecture "$arch"
      fi
    done
    [ -n "$updated" ] || $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
    updated=1
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --no-install-recommends "$@"
  fi
  flock -u 9
}

wanted=$(packages_for core)
for group in "$@"; do
  [ "$group" = core ] || wanted="$wanted $(packages_for "$group")"
done
# shellcheck disable=SC2086  # a list of package names
install $wanted

# clang's sanitizer and libFuzzer runtimes come in a package per clang
# version: the one of the clang just found or installed.
for group in "$@"; do
  if [ "$group" = fuzz ]; then
    version=$(clang -dumpversion)
    install "libclang-rt-${version%%.*}-dev"
  fi
done
