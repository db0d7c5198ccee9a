# Fetches the web UI's vendor packages from npm by exact version and unpacks them into OUT.
# Run with -DNPM=<npm> -DOUT=<dir>. Nothing from npm enters the source tree.
#
# Each tarball is pinned by its digest: the SHA-512 behind the registry's integrity hash
# ("sha512-" and the base64 of this digest), so a changed tarball stops the build.
#   preact 10.26.4: sha512-KJhO7LBFTjP71d83trW+Ilnjbo+ySsaAgCfXOXUlmGzJ4ygYPWmysm77yg4emwfmoz3b22yvH5IsVFHbhUaH5w==
#   htm 3.1.1:      sha512-983Vyg8NwUE7JkZ6NmOqpCZ+sh1bKv2iYTlUkzlWmA5JD2acKoxd4KVxbMmxX/85mtfdnDmTFoNKcg5DGAvxNQ==
set(packages preact@10.26.4 htm@3.1.1)
set(sha512_preact-10.26.4
    28984eecb0454e33fbd5df37b6b5be2259e36e8fb24ac6808027d7397525986cc9e328183d69b2b26efbca0e1e9b07e6a33ddbdb6caf1f922c5451db854687e7)
set(sha512_htm-3.1.1
    f7cdd5ca0f0dc1413b26467a3663aaa4267eb21d5b2afda2613954933956980e490f669c2a8c5de0a5716cc9b15fff399ad7dd9c399316834a720e43180bf135)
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
  file(SHA512 ${OUT}/${pkg}.tgz digest)
  if(NOT digest STREQUAL "${sha512_${pkg}}")
    file(REMOVE ${OUT}/${pkg}.tgz)
    message(FATAL_ERROR "${pkg}.tgz from npm is not the pinned tarball (SHA-512 ${digest})")
  endif()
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
