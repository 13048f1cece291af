# The libraries for other programs: headers, static libraries, kvtfdgen with the
# CMake function that runs it, and two ways to find them: the CMake package
# (find_package(heatrec) gives heatrec::kvt, heatrec::atmi, heatrec::options,
# heatrec::db) and pkg-config (heatrec-kvt, heatrec-atmi, heatrec-options,
# heatrec-db).
include(CMakePackageConfigHelpers)

# Headers go one level down, so that include/ of the prefix does not gain
# folders with names as plain as db/ and options/.
set(HEATREC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/heatrec)
set(HEATREC_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/heatrec)

# Libraries that only pkg-config knows, as <prefix>=<module>: the middleware's
# pkg-config file requires each module, and the CMake package makes
# PkgConfig::<prefix> for each, the target that
# pkg_check_modules(<prefix> IMPORTED_TARGET <module>) makes in this tree.
set(HEATREC_KVT_PKG_DEPENDENCIES RE2=re2)
# Those of every library, for the CMake package: db signs with libsodium.
set(HEATREC_PKG_DEPENDENCIES ${HEATREC_KVT_PKG_DEPENDENCIES} SODIUM=libsodium)


install(TARGETS kvt_ubf kvt_calls middleware atmi options db
  EXPORT heatrecTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${HEATREC_INCLUDEDIR})
install(TARGETS kvtfdgen
  EXPORT heatrecTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/middleware/include/
    ${PROJECT_SOURCE_DIR}/atmi/include/
    ${PROJECT_SOURCE_DIR}/options/include/
    ${PROJECT_SOURCE_DIR}/db/include/
  DESTINATION ${HEATREC_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT heatrecTargets NAMESPACE heatrec::
  DESTINATION ${HEATREC_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/heatrecConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/heatrecConfig.cmake
  INSTALL_DESTINATION ${HEATREC_CMAKEDIR})
# Before 1.0 a new minor version may change the interfaces.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/heatrecConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/heatrecConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/heatrecConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/middleware/kvt_field_header.cmake
  DESTINATION ${HEATREC_CMAKEDIR} COMPONENT dev)

# heatrec_pkgconfig(<name> <description> [REQUIRES <module>...] LIBS <flag>...):
# writes and installs <name>.pc. Installed under /usr, its prefix is /usr, so that
# the flags name /usr/include/heatrec as it is. Anywhere else its prefix is found
# from where the file lies, so that the tree may be moved, or staged under
# DESTDIR, and still be found.
function(heatrec_pkgconfig name description)
  cmake_parse_arguments(PC "" "" "REQUIRES;LIBS" ${ARGN})
  list(JOIN PC_REQUIRES ", " PC_REQUIRES)
  list(JOIN PC_LIBS " " PC_LIBS)
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH relative /root/${pcdir} /root)
  set(PC_PREFIX "\${pcfiledir}/${relative}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/heatrec.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/moved/${name}.pc @ONLY)
  set(PC_PREFIX /usr)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/heatrec.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/usr/${name}.pc @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(variant usr)
    else()
      set(variant moved)
    endif()
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${variant}/${name}.pc\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${pcdir}\")"
    COMPONENT dev)
endfunction()

set(kvt_modules)
foreach(dep IN LISTS HEATREC_KVT_PKG_DEPENDENCIES)
  string(REGEX REPLACE "^[^=]*=" "" module "${dep}")
  list(APPEND kvt_modules ${module})
endforeach()
# The middleware's libraries are C++ inside: a C program links the C++ runtime.
heatrec_pkgconfig(heatrec-kvt "heatrec's middleware runtime: typed buffers, servers and calls"
  REQUIRES ${kvt_modules}
  LIBS -lkvt_calls -lkvt_ubf -lstdc++ -pthread)
heatrec_pkgconfig(heatrec-atmi "C++ binding over heatrec's middleware runtime"
  REQUIRES heatrec-kvt
  LIBS -lheatrec_atmi)
heatrec_pkgconfig(heatrec-options "Command-line options, usage text and manual page"
  LIBS -lheatrec_options)
heatrec_pkgconfig(heatrec-db "MySQL client and SQL access layer"
  REQUIRES openssl libsodium
  LIBS -lheatrec_db -ldate-tz -pthread)
