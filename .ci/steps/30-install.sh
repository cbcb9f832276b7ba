#!/usr/bin/env bash
# The installed package: install into a temporary prefix, then build a small
# C caller against it both through CMake (find_package) and through
# pkg-config, and run both with a clean environment (the run paths must do);
# the installed parvex tool and its manual page are there and the tool runs.
set -euo pipefail
scripts/deps.sh core tool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake -S . -B build-install -G Ninja -DPARVEX_WERROR=ON \
  -DPARVEX_BUILD_TESTS=OFF -DPARVEX_BUILD_TOOLS=ON -DCMAKE_INSTALL_PREFIX=/usr/local
cmake --build build-install
# Installed in one place and used from another: both package files must
# find the prefix from where they are.
cmake --install build-install --prefix "$work/staging"
mv "$work/staging" "$prefix"

libdir=$(cd "$prefix" && find . -name libparvex.so -printf '%h\n' | head -n1)
libdir=${libdir#./}
[ -n "$libdir" ] || { echo "no libparvex.so installed" >&2; exit 1; }
for file in include/parvex.h include/lib3d_os.h "$libdir/libparvex.so.1" \
            "$libdir/cmake/parvex/parvexConfig.cmake" "$libdir/pkgconfig/parvex.pc" \
            bin/parvex share/man/man1/parvex.1; do
  [ -e "$prefix/$file" ] || { echo "missing from the package: $file" >&2; exit 1; }
done
[ "$(readlink "$prefix/$libdir/libparvex.so")" = libparvex.so.1 ] ||
  { echo "libparvex.so does not point at libparvex.so.1" >&2; exit 1; }
readelf -d "$prefix/$libdir/libparvex.so.1" | grep -q 'SONAME.*\[libparvex\.so\.1\]' ||
  { echo "wrong SONAME" >&2; exit 1; }

# CMake consumer.
cmake -S tests/install -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/cmake-consumer"
env -i "$work/cmake-consumer/consumer"

# pkg-config consumer; the program carries a run path to the library, which
# in turn carries its own to liblog.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pc_libdir=$(pkg-config --variable=libdir parvex)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$work/pc-consumer" tests/install/consumer.c \
  $(pkg-config --cflags --libs parvex) -Wl,-rpath,"$pc_libdir"
env -i "$work/pc-consumer"

# The installed tool, from a clean environment: it finds the library beside
# it, analyses a pair it rendered, and its manual page has every subcommand.
env -i "$prefix/bin/parvex" --version | grep -q '^parvex ' || { echo "installed parvex does not run" >&2; exit 1; }
env -i "$prefix/bin/parvex" demo --out "$work/demo" --size 320x180 > /dev/null
env -i "$prefix/bin/parvex" analyze "$work/demo/left.png" "$work/demo/right.png" \
  --calib "$work/demo/calibration.json" --json | grep -q '"state"' ||
  { echo "installed parvex does not analyse" >&2; exit 1; }
for sub in $(env -i "$prefix/bin/parvex" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p'); do
  [ "$sub" = help ] || grep -q "^\.SH PARVEX ${sub^^}\$" "$prefix/share/man/man1/parvex.1" ||
    { echo "the manual page lacks $sub" >&2; exit 1; }
done
