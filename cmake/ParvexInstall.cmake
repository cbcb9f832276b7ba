# Installation: the public headers, the shared library with its SONAME and
# symlinks, a CMake package (find_package(parvex) gives parvex::parvex) and a
# pkg-config file (parvex.pc); with the tools built, the parvex tool and its
# manual page.
#
#   cmake --install build --prefix /some/prefix

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PARVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/parvex CACHE STRING
    "Where the CMake package files go, relative to the prefix")

# The installed library keeps the run path to the liblog folder that
# ParvexLog.cmake links in (the dynamic loader does not search that folder),
# so callers need no LD_LIBRARY_PATH; the CI install check tests this.

install(TARGETS parvex EXPORT parvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/parvex.h ${PROJECT_SOURCE_DIR}/include/lib3d_os.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT parvexTargets NAMESPACE parvex:: FILE parvexTargets.cmake
  DESTINATION ${PARVEX_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/parvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/parvexConfig.cmake
  INSTALL_DESTINATION ${PARVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/parvexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/parvexConfig.cmake ${PROJECT_BINARY_DIR}/parvexConfigVersion.cmake
  DESTINATION ${PARVEX_INSTALL_CMAKEDIR} COMPONENT Development)

# parvex.pc finds the prefix from its own place, so that it stays right when
# the prefix is chosen only at install time (cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PARVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(PARVEX_PC_PREFIX "\${pcfiledir}")
  file(TO_CMAKE_PATH "${CMAKE_INSTALL_LIBDIR}/pkgconfig" _pc_dir)
  string(REPLACE "/" ";" _pc_dir_parts "${_pc_dir}")
  foreach(_part IN LISTS _pc_dir_parts)
    if(_part)
      string(APPEND PARVEX_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PARVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(PARVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PARVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PARVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/parvex.pc.in ${PROJECT_BINARY_DIR}/parvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/parvex.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# The tool finds the library next to it through a relative run path (and
# liblog through the run path its link gives it), so it runs from any prefix.
if(TARGET parvex_cli)
  file(RELATIVE_PATH _parvex_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(parvex_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_parvex_bin_to_lib}")
  install(TARGETS parvex_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
  if(TARGET parvex_man)
    install(FILES ${PROJECT_BINARY_DIR}/parvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
  endif()
endif()
