# Compile-only stand-in for the Android NDK (which cannot be installed
# here): clang targeting aarch64-linux-android, with Debian's glibc and
# libstdc++ arm64 cross headers standing in for Bionic and libc++. It
# catches Android-only compile errors early (code under __ANDROID__, the
# ANDROID branch of the build); nothing is linked and nothing runs.
# The real build uses the NDK's own toolchain file (see README).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ANDROID ON)

set(_target aarch64-linux-android24)
set(_cross /usr/aarch64-linux-gnu/include)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${_target})
set(CMAKE_CXX_COMPILER_TARGET ${_target})
# android/log.h comes from Debian's android-liblog-dev, as the NDK's sysroot
# would provide it.
set(_c_includes "-nostdlibinc -isystem ${_cross} -isystem /usr/include/android")
set(CMAKE_C_FLAGS_INIT "${_c_includes}")
# The libstdc++ headers of the installed cross compiler, whatever its
# version: the newest folder under c++/ that has the target's own part.
file(GLOB _cxx_versions LIST_DIRECTORIES true RELATIVE ${_cross}/c++ ${_cross}/c++/*)
list(SORT _cxx_versions COMPARE NATURAL ORDER DESCENDING)
set(_cxx "")
foreach(_version IN LISTS _cxx_versions)
  if(IS_DIRECTORY ${_cross}/c++/${_version}/aarch64-linux-gnu)
    set(_cxx ${_cross}/c++/${_version})
    break()
  endif()
endforeach()
if(NOT _cxx)
  message(FATAL_ERROR "no libstdc++ arm64 cross headers under ${_cross}/c++ "
                      "(scripts/deps.sh cross installs them)")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${_cxx} -isystem ${_cxx}/aarch64-linux-gnu ${_c_includes}")

# No Android C library to link against: compiler checks build static
# libraries, and liblog is named, not searched for.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(PARVEX_LIBLOG log CACHE STRING "liblog as the NDK provides it")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
