# Installs the dictionary templates into a scratch product directory and
# checks that they land in its server directory ("etc") as built.
#   cmake -DBIN=<build dir> -DPREFIX=<scratch dir> -DBUILT=<server dir of the build tree> -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BIN} --prefix ${PREFIX} --component db_templates
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(schema 80 54 53)
  set(name qib_db_${schema}.dbd)
  if(NOT EXISTS ${PREFIX}/etc/${name})
    message(FATAL_ERROR "${name} not installed in ${PREFIX}/etc")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILT}/${name} ${PREFIX}/etc/${name}
                  RESULT_VARIABLE diff)
  if(NOT diff EQUAL 0)
    message(FATAL_ERROR "installed ${name} differs from the built one")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
