#!/bin/sh
# Runs a cross-built program under user-mode emulation:
#   qemu-run.sh <qemu> <cross C library root> <program> [arguments...]
# The emulator gets the cross C library root, and (through -E, for the guest
# only) LD_LIBRARY_PATH at its lib folder: otherwise the multiarch libpthread
# is mixed with the cross libc and any program that starts a thread hangs.
# LeakSanitizer cannot work under the emulator, so it is always switched off,
# appended to any other sanitizer options (the last setting wins). It goes
# into the emulator's own environment, which the guest inherits: the
# sanitizer runtime reads /proc/self/environ, which -E does not change.
qemu=$1
root=$2
shift 2
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
exec "$qemu" -L "$root" -E LD_LIBRARY_PATH="$root/lib" "$@"
