# Fuzz targets. Each parser of outside bytes has one: a source beside the code it reads
# (<folder>/fuzz/<name>.cpp) defining LLVMFuzzerTestOneInput, a seed corpus of real inputs
# (<folder>/fuzz/corpus/<name>/) and the inputs that once failed (<folder>/fuzz/regressions/<name>/).
#
# With -DVESK_FUZZ=ON (clang only; `make fuzz` configures build-fuzz/ so) the whole tree is
# instrumented for libFuzzer with ASan and UBSan, and each target is a libFuzzer program; the
# `fuzz` target builds them all and fuzz-targets.txt lists them for scripts/fuzz. In every other
# build each target links our replay main instead and is a CTest test that runs every file of
# its corpus and regressions through it once, so the test run (and its sanitizer runs) proves
# that they all stay clean.
option(VESK_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)

set(VESK_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  if(VESK_SANITIZE)
    message(FATAL_ERROR "VESK_FUZZ brings its own sanitizers; leave VESK_SANITIZE empty")
  endif()
  # Coverage for the fuzzer everywhere, so the libraries under the targets guide it too.
  # clang 14 cannot compile coroutines with -fsanitize=function (part of undefined), and the
  # monitoring probes' targets link coroutine code: that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
  file(WRITE ${VESK_FUZZ_LIST} "")
endif()

# vesk_add_fuzz(<name> [SOURCES ...] DEPS ... [CORPUS <dir>] [REGRESSIONS <dir>] [DICT <file>])
# Builds the program fuzz_<name>. Beside the caller, SOURCES defaults to fuzz/<name>.cpp, CORPUS
# to fuzz/corpus/<name> (which must hold inputs) and REGRESSIONS to fuzz/regressions/<name>
# (which may be missing or empty). DICT is a libFuzzer dictionary (tokens of the format) that
# `make fuzz` hands the fuzzer.
function(vesk_add_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;REGRESSIONS;DICT" "SOURCES;DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${dir}/${name}.cpp)
  endif()
  set(corpus ${dir}/corpus/${name})
  if(ARG_CORPUS)
    get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  endif()
  set(regressions ${dir}/regressions/${name})
  if(ARG_REGRESSIONS)
    get_filename_component(regressions ${ARG_REGRESSIONS} ABSOLUTE)
  endif()
  set(dict "")
  if(ARG_DICT)
    get_filename_component(dict ${ARG_DICT} ABSOLUTE)
  endif()
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "vesk_add_fuzz(${name}): no seed corpus at ${corpus}")
  endif()

  set(program fuzz_${name})
  add_executable(${program} ${ARG_SOURCES})
  target_compile_options(${program} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS} vesk_fuzz_support)
  if(VESK_FUZZ)
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${program})
    file(APPEND ${VESK_FUZZ_LIST}
      "${name}|${CMAKE_CURRENT_BINARY_DIR}/${program}|${corpus}|${regressions}|${dict}\n")
  else()
    target_link_libraries(${program} PRIVATE vesk_fuzz_replay)
    add_test(NAME FuzzReplay.${name} COMMAND ${program} ${corpus} ${regressions})
    set_tests_properties(FuzzReplay.${name} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
