# kvt_field_header(<target> <fdfile>...): generates, at build time, a C header
# <name of the first table>.h of "#define NAME 0xIDENTIFIER" constants from the
# field tables and puts it on <target>'s include path.
#
# The same file serves this tree and every project that finds the installed
# heatrec package, so it names the generator only as heatrec::kvtfdgen: an
# alias of the target built here, or the imported one of the package.
function(kvt_field_header target)
  if(NOT ARGN)
    message(FATAL_ERROR "kvt_field_header(${target}): no field table given")
  endif()
  set(tables)
  foreach(fd ${ARGN})
    get_filename_component(abs ${fd} ABSOLUTE)
    list(APPEND tables ${abs})
  endforeach()
  list(GET tables 0 first)
  get_filename_component(name ${first} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_fd)
  add_custom_command(
    OUTPUT ${dir}/${name}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND $<TARGET_FILE:heatrec::kvtfdgen> -o ${dir}/${name}.h ${tables}
    DEPENDS $<TARGET_FILE:heatrec::kvtfdgen> ${tables}
    COMMENT "Generating field identifiers ${name}.h"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/${name}.h)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
endfunction()
