#!/usr/bin/env bash
# Every library source compiled (not linked) by clang for aarch64 Android.
# This is a stand-in for the NDK build, which CI cannot run: the glibc and
# libstdc++ arm64 cross headers take the place of the NDK's (see
# .ci/android-standin.cmake), so only Android-specific compile errors show.
set -euo pipefail
scripts/deps.sh cross

cmake -S . -B build-android -G Ninja -DPARVEX_WERROR=ON \
  -DPARVEX_BUILD_TESTS=OFF -DPARVEX_BUILD_TOOLS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=.ci/android-standin.cmake
cmake --build build-android --target parvex_objects
