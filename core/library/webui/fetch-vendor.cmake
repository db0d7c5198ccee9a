# Fetches the web UI's vendor packages from npm by exact version and unpacks them into OUT.
# Run with -DNPM=<npm> -DOUT=<dir>. Nothing from npm enters the source tree.
set(packages preact@10.26.4 htm@3.1.1)
file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${NPM} pack ${packages} --pack-destination ${OUT} --silent
  WORKING_DIRECTORY ${OUT}
  RESULT_VARIABLE rc
  TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm pack ${packages} failed: ${rc}")
endif()
foreach(pkg preact-10.26.4 htm-3.1.1)
  string(REGEX REPLACE "-[0-9.]+$" "" name ${pkg})
  file(REMOVE_RECURSE ${OUT}/${name})
  file(MAKE_DIRECTORY ${OUT}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${OUT}/${pkg}.tgz
    WORKING_DIRECTORY ${OUT}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unpacking ${pkg} failed")
  endif()
endforeach()
file(TOUCH ${OUT}/fetched.stamp)
