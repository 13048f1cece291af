# Run at install time, when the prefix is known: writes heatrecsv.service for
# that prefix and installs the environment file, unless one is there already.
# The caller sets HEATREC_SERVICE_SOURCE_DIR, HEATREC_SERVICE_WORK_DIR and the
# relative HEATREC_INSTALL_BINDIR and HEATREC_INSTALL_DATADIR.

# A system package's configuration lives in /etc; anything else keeps it
# under its own prefix, as GNU installs do.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(HEATREC_ENV_DIR /etc/heatrec)
else()
  set(HEATREC_ENV_DIR ${CMAKE_INSTALL_PREFIX}/etc/heatrec)
endif()
set(HEATREC_ENV_FILE ${HEATREC_ENV_DIR}/heatrecsv.env)
set(HEATREC_BINDIR ${CMAKE_INSTALL_PREFIX}/${HEATREC_INSTALL_BINDIR})
set(HEATREC_DATADIR ${CMAKE_INSTALL_PREFIX}/${HEATREC_INSTALL_DATADIR}/heatrec)

# One work file per destination: installs of one build tree to several places
# may run at once (make install beside CPack).
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work ${HEATREC_SERVICE_WORK_DIR}/${destination})
configure_file(${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.service.in ${work}/heatrecsv.service @ONLY)
file(INSTALL ${work}/heatrecsv.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

# The operator's file holds the password: a second install must not replace it
# with the template.
if(EXISTS "$ENV{DESTDIR}${HEATREC_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${HEATREC_ENV_FILE}")
else()
  file(INSTALL ${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.env
    DESTINATION ${HEATREC_ENV_DIR}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
