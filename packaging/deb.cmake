# `make package`: one Debian package per install component, made by CPack.
#   heatrec      the server component: what a machine that runs heatrecsv needs
#   heatrec-dev  the dev component: what a machine that builds against it needs
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME heatrec)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision is the changelog's (cmake/heatrec_version.cmake).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HEATREC_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE heatrec)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HEATREC_MAINTAINER})
set(CPACK_PACKAGE_CONTACT ${HEATREC_MAINTAINER})
# Installs into the package use /usr; the unit and /etc follow from it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that the install rules see the prefix itself
# rather than a path inside CPack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Before the staged files are packed: the static libraries lose their debug
# information and the package its copy of the environment file (deb_finish.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb_finish.cmake)
# The files' dates in the packages: the release's (cpack_project.cmake.in).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cpack_project.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Run-time libraries of the programs, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME heatrec)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# adduser for the system user; tzdata for the loc= time zones of connection strings.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, tzdata")
# The database usually runs on a host of its own: only suggested here.
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "mariadb-server | default-mysql-server")
# Descriptions: the summary line, then the text; CPack indents it for the control file.
set(CPACK_DEBIAN_SERVER_DESCRIPTION "temperature readings recorded into MySQL
heatrecsv offers the HEATREC service under its own middleware runtime: a
caller sends a sensor tag and a temperature, the server stores them with the
time as a row of a MySQL table. With kvtcall to call services from the
shell, manual pages, the field table, the table's schema and a systemd unit.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME heatrec-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What the static libraries link against when a program is built with them, and
# pkg-config, through which the CMake package finds re2. heatrec brings kvtcall,
# with which one calls the servers one builds.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev, libsodium-dev, libhowardhinnant-date-dev, libre2-dev, pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "heatrec (= ${PROJECT_VERSION}-${HEATREC_DEB_REVISION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "heatrec's libraries for servers of your own
Headers and static libraries of heatrec's middleware runtime (typed buffers,
servers and calls), its C++ binding, the command-line option library and the
MySQL client with its SQL access layer; kvtfdgen, which writes a header of
field constants from a field table; a CMake package (find_package(heatrec))
and pkg-config files.")

include(CPack)
