# Run by CPack over the staged files of each package, before packing them.
# Static libraries keep their symbols and lose their debug information, with
# deterministic archive headers; they and the programs lose the compiler's
# .comment notes, of no use to anyone; the environment file is left to the postinst,
# which makes it from /usr/share/heatrec/heatrecsv.env, closed to others, where
# a conffile would be readable by all.
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_DIRECTORY}/*.a")
foreach(a IN LISTS archives)
  execute_process(COMMAND strip -g -R .comment --enable-deterministic-archives ${a}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip -g ${a} failed")
  endif()
endforeach()
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(p IN LISTS programs)
  execute_process(COMMAND strip -R .comment ${p} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip -R .comment ${p} failed")
  endif()
endforeach()
file(GLOB_RECURSE env_files "${CPACK_TEMPORARY_DIRECTORY}/*/etc/heatrec/heatrecsv.env")
foreach(f IN LISTS env_files)
  file(REMOVE ${f})
  get_filename_component(heatrec_dir ${f} DIRECTORY)
  get_filename_component(etc_dir ${heatrec_dir} DIRECTORY)
  execute_process(COMMAND rmdir --ignore-fail-on-non-empty ${heatrec_dir} ${etc_dir})
endforeach()
