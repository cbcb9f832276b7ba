# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the arm64 builds of GoogleTest and liblog come
# from Debian multiarch (dpkg --add-architecture arm64). Tests run under
# user-mode emulation (qemu-user):
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 && ctest --test-dir build-arm64 -j2

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PARVEX_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PARVEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PARVEX_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PARVEX_CROSS_TRIPLE})

# The cross C library lives in /usr/<triple>; multiarch packages install
# into /usr/lib/<triple>, which the searches reach through the library
# architecture. Programs (cmake, nm, ...) are always the host's.
set(PARVEX_CROSS_SYSROOT /usr/${PARVEX_CROSS_TRIPLE} CACHE PATH "Cross C library root")
set(CMAKE_FIND_ROOT_PATH ${PARVEX_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under the emulator through qemu-run.sh, which gives it the
# cross C library and the environment it needs (see there).
find_program(PARVEX_QEMU qemu-aarch64 qemu-aarch64-static)
if(PARVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${PARVEX_QEMU} ${PARVEX_CROSS_SYSROOT})
else()
  message(WARNING "qemu-aarch64 not found (package qemu-user): the tests cannot run; "
                  "configure with -DPARVEX_BUILD_TESTS=OFF to build the library alone")
endif()
