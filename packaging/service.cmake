# heatrecsv as a service: the programs, their manual pages, the field table, the
# schema, the systemd units and the environment file.

# heatrecsv's page is written by heatrecsv_manual with the option library's
# writer, so it shows the server's option as built; the installer adds the
# sections that name installed files (install_service.cmake).
# Dated by HEATREC_DATE_EPOCH, never by the day of the build.
set(HEATRECSV_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/heatrecsv.1.head)
add_custom_command(OUTPUT ${HEATRECSV_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${HEATREC_DATE_EPOCH}
    ${CMAKE_CURRENT_SOURCE_DIR}/write_manpage.sh $<TARGET_FILE:heatrecsv_manual>
    ${HEATRECSV_MANPAGE}
  DEPENDS heatrecsv_manual ${CMAKE_CURRENT_SOURCE_DIR}/write_manpage.sh
  COMMENT "Writing heatrecsv.1"
  VERBATIM)

# The written pages carry the version and date of this build in their .TH line
# and are installed compressed, as gzip -9n makes them: no name, no time.
set(HEATREC_MAN_VERSION "heatrec ${PROJECT_VERSION}")
set(manpages)
foreach(page middleware/tools/kvtcall.1 middleware/tools/kvtadm.1 middleware/tools/kvtfdgen.1)
  get_filename_component(name ${page} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${page} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz
    COMMAND gzip -9nf -k ${CMAKE_CURRENT_BINARY_DIR}/${name}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}
    VERBATIM)
  list(APPEND manpages ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(heatrec_manpages ALL DEPENDS ${HEATRECSV_MANPAGE} ${manpages})

install(TARGETS heatrecsv kvtcall kvtadm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvtcall.1.gz ${CMAKE_CURRENT_BINARY_DIR}/kvtadm.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvtfdgen.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dev)
# The environment file's template (no secret in it) beside the field table: the
# package makes /etc/heatrec/heatrecsv.env from it, closed to others. The
# alerting rules for Prometheus beside them.
install(FILES ${PROJECT_SOURCE_DIR}/server/heatrec.fd ${PROJECT_SOURCE_DIR}/server/schema.sql
    ${CMAKE_CURRENT_SOURCE_DIR}/heatrecsv.env ${CMAKE_CURRENT_SOURCE_DIR}/heatrec-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/heatrec COMPONENT server)

# Each package's licence and changelog, as Debian keeps them.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(HEATREC_LICENSE_BODY " ${license}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright.in
  ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n -c ${HEATREC_CHANGELOG} > ${changelog}
  DEPENDS ${HEATREC_CHANGELOG})
add_custom_target(heatrec_changelog ALL DEPENDS ${changelog})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/heatrec COMPONENT server)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/heatrec-dev COMPONENT dev)
# The server's package has overrides of its own besides those of both.
set(overrides ${CMAKE_CURRENT_SOURCE_DIR}/debian/lintian-overrides
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/heatrec.lintian-overrides)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${overrides})
set(server_overrides ${CMAKE_CURRENT_BINARY_DIR}/heatrec.lintian-overrides)
file(WRITE ${server_overrides} "")
foreach(part ${overrides})
  file(READ ${part} text)
  file(APPEND ${server_overrides} "${text}")
endforeach()
install(FILES ${server_overrides}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME heatrec COMPONENT server)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME heatrec-dev COMPONENT dev)

# The units and heatrecsv's page name the paths of the prefix installed to,
# which is known only when installing (cmake --install --prefix, and CPack
# installs under /usr).
install(CODE "
  set(HEATREC_SERVICE_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(HEATREC_SERVICE_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/service\")
  set(HEATREC_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(HEATREC_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(HEATREC_INSTALL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(HEATRECSV_MANPAGE \"${HEATRECSV_MANPAGE}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/install_service.cmake\")"
  COMPONENT server)
