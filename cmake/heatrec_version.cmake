# The one version: project(VERSION) names it; packaging/debian/changelog records
# its date and the Debian revision of its packages, and must agree with it.
#
# Sets HEATREC_DEB_REVISION (the changelog's revision, "1" in 0.1.0-1),
# HEATREC_DATE_EPOCH (SOURCE_DATE_EPOCH when the environment sets it, else the
# changelog entry's date) and HEATREC_DATE_TEXT (that day in UTC, as manual
# pages show it: "March 5, 2024"). Programs get HEATREC_VERSION as a definition.
set(HEATREC_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HEATREC_CHANGELOG})
file(STRINGS ${HEATREC_CHANGELOG} _heatrec_head LIMIT_COUNT 1)
if(NOT _heatrec_head MATCHES "^heatrec \\(([^)]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${HEATREC_CHANGELOG}: first line is no entry of heatrec: ${_heatrec_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${HEATREC_CHANGELOG} begins with version ${CMAKE_MATCH_1}, "
    "project(VERSION) says ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(HEATREC_DEB_REVISION ${CMAKE_MATCH_2})

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(HEATREC_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  # The first trailer line of the file is the first entry's.
  file(STRINGS ${HEATREC_CHANGELOG} _heatrec_trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" _heatrec_when "${_heatrec_trailer}")
  execute_process(COMMAND date -u -d "${_heatrec_when}" +%s
    OUTPUT_VARIABLE HEATREC_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _heatrec_rc)
  if(NOT _heatrec_rc EQUAL 0 OR NOT HEATREC_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${HEATREC_CHANGELOG}: cannot read the date of the first entry: "
      "\"${_heatrec_when}\"")
  endif()
endif()
execute_process(COMMAND env LC_ALL=C date -u -d @${HEATREC_DATE_EPOCH} "+%B %-d, %Y"
  OUTPUT_VARIABLE HEATREC_DATE_TEXT OUTPUT_STRIP_TRAILING_WHITESPACE)

add_compile_definitions(HEATREC_VERSION="${PROJECT_VERSION}")
