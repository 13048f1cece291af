# Run at install time, when the prefix is known: writes heatrecsv.service and
# the template heatrecsv@.service for that prefix, finishes heatrecsv's manual
# page with the paths of that prefix, and installs the environment file unless
# one is there already. The caller sets HEATREC_SERVICE_SOURCE_DIR,
# HEATREC_SERVICE_WORK_DIR, HEATRECSV_MANPAGE (the page heatrecsv_manual wrote) and the
# relative HEATREC_INSTALL_BINDIR, HEATREC_INSTALL_DATADIR and HEATREC_INSTALL_MANDIR.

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
set(HEATREC_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

# One work folder per destination: installs of one build tree to several places
# may run at once (make install beside CPack).
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work ${HEATREC_SERVICE_WORK_DIR}/${destination})

# One unit per server, and a template for several on one machine: instance NAME
# reads heatrecsv-NAME.env, and all share the run directory and so HEATREC.
set(HEATREC_UNIT_ENV_FILE ${HEATREC_ENV_FILE})
set(HEATREC_UNIT_INSTANCE_TEXT "")
configure_file(${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.service.in ${work}/heatrecsv.service @ONLY)
set(HEATREC_UNIT_ENV_FILE ${HEATREC_ENV_DIR}/heatrecsv-%i.env)
set(HEATREC_UNIT_INSTANCE_TEXT ", instance %i")
configure_file(${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.service.in ${work}/heatrecsv@.service @ONLY)
# heatrec.target groups them: stopping it stops every server.
file(INSTALL ${work}/heatrecsv.service ${work}/heatrecsv@.service
  ${HEATREC_SERVICE_SOURCE_DIR}/heatrec.target DESTINATION ${HEATREC_UNITDIR})

# The page, its sections on installed files appended, compressed as gzip -9n
# makes it (no name, no time), so that two installs give the same bytes.
configure_file(${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.1.tail.in ${work}/heatrecsv.1.tail @ONLY)
file(READ ${HEATRECSV_MANPAGE} head)
file(READ ${work}/heatrecsv.1.tail tail)
file(WRITE ${work}/heatrecsv.1 "${head}${tail}")
execute_process(COMMAND gzip -9n -f ${work}/heatrecsv.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot compress ${work}/heatrecsv.1")
endif()
file(INSTALL ${work}/heatrecsv.1.gz
  DESTINATION ${CMAKE_INSTALL_PREFIX}/${HEATREC_INSTALL_MANDIR}/man1)

# The operator's file holds the password: a second install must not replace it
# with the template. The Debian package ships none: its postinst makes it.
if(EXISTS "$ENV{DESTDIR}${HEATREC_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${HEATREC_ENV_FILE}")
else()
  file(INSTALL ${HEATREC_SERVICE_SOURCE_DIR}/heatrecsv.env
    DESTINATION ${HEATREC_ENV_DIR}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
