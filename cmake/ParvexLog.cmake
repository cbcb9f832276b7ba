# The Android log library, the library's only log sink.
#
# On Android it is the system's liblog ("log"). On Linux hosts it is Debian's
# android-liblog-dev: the header lives in <include>/android/android/log.h and
# the library in <libdir>/<multiarch>/android, which the dynamic loader does
# not search. As Debian's own Android tools do, everything that links it gets
# a run path to that folder, so no environment variable is needed.
#
# PARVEX_LOG_STDERR replaces it with a standard-error sink.

add_library(parvex_liblog INTERFACE)

if(PARVEX_LOG_STDERR)
  target_compile_definitions(parvex_liblog INTERFACE PARVEX_LOG_STDERR)
elseif(ANDROID)
  find_library(PARVEX_LIBLOG log REQUIRED)
  target_link_libraries(parvex_liblog INTERFACE ${PARVEX_LIBLOG})
else()
  find_path(PARVEX_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
  find_library(PARVEX_LIBLOG NAMES log PATH_SUFFIXES android REQUIRED)
  get_filename_component(PARVEX_LIBLOG_DIR ${PARVEX_LIBLOG} DIRECTORY)
  target_include_directories(parvex_liblog SYSTEM INTERFACE ${PARVEX_LIBLOG_INCLUDE_DIR})
  target_link_libraries(parvex_liblog INTERFACE ${PARVEX_LIBLOG})
  target_link_options(parvex_liblog INTERFACE "LINKER:-rpath,${PARVEX_LIBLOG_DIR}")
endif()
