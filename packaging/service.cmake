# heatrecsv as a service: the programs, their manual pages, the field table, the
# schema, the systemd unit and its environment file.

# heatrecsv's page is the one it writes itself, so it shows the options as built.
set(HEATRECSV_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/heatrecsv.1)
add_custom_command(OUTPUT ${HEATRECSV_MANPAGE}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/write_manpage.sh $<TARGET_FILE:heatrecsv> ${HEATRECSV_MANPAGE}
  DEPENDS heatrecsv ${CMAKE_CURRENT_SOURCE_DIR}/write_manpage.sh
  COMMENT "Writing heatrecsv.1"
  VERBATIM)
add_custom_target(heatrecsv_manpage ALL DEPENDS ${HEATRECSV_MANPAGE})

install(TARGETS heatrecsv kvtcall kvtadm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${HEATRECSV_MANPAGE} ${PROJECT_SOURCE_DIR}/middleware/tools/kvtcall.1
  ${PROJECT_SOURCE_DIR}/middleware/tools/kvtadm.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/server/heatrec.fd ${PROJECT_SOURCE_DIR}/server/schema.sql
  DESTINATION ${CMAKE_INSTALL_DATADIR}/heatrec COMPONENT server)

# The unit names the paths of the prefix installed to, which is known only when
# installing (cmake --install --prefix, and CPack installs under /usr).
install(CODE "
  set(HEATREC_SERVICE_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(HEATREC_SERVICE_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/service\")
  set(HEATREC_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(HEATREC_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/install_service.cmake\")"
  COMPONENT server)
