# Each folder is one library target; its tests live in <folder>/tests and link it.
set(VESK_WARNINGS -Wall -Wextra -Wpedantic -Wformat=2 -Wnon-virtual-dtor
  -Wno-missing-field-initializers -Werror)
# g++ knows a shadow warning limited to locals; clang (the fuzz build) takes its plain form.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VESK_WARNINGS -Wshadow=local)
else()
  list(APPEND VESK_WARNINGS -Wshadow-uncaptured-local)
endif()

# vesk_add_library(<name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES, every .cpp/.c below the folder except its tests/, bench/ and fuzz/ is taken
# (paths are matched below the folder, so a folder that itself lives under tests/ keeps its
# code).
function(vesk_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "(^|/)(tests|bench|fuzz)/")
  endif()
  if(NOT ARG_SOURCES)
    return()  # a folder whose code has not been written yet
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The folder of this build tree's ctest runs: each run keeps every test file below a root of
# its own in it (tests/support makes the root before the run and removes it after), so two runs
# at once never remove each other's files. It sits in the temporary directory, not the build
# tree, so that socket paths below it stay short.
string(MD5 build_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${build_tree_hash}" 0 12 build_tree_hash)
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(VESK_TEST_RUNS "$ENV{TMPDIR}/vesk-run-${build_tree_hash}")
else()
  set(VESK_TEST_RUNS "/tmp/vesk-run-${build_tree_hash}")
endif()

# vesk_add_script_test(<name> COMMAND <program> [args...] [TIMEOUT s]): a test that is a
# script (root only where it says so: exit status 77 skips it), run with the run's root as its
# TMPDIR (vesk-test-run exec).
function(vesk_add_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND vesk-test-run exec ${VESK_TEST_RUNS} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED vesk_test_run)
  vesk_test_cost(${name} ${ARG_TIMEOUT})
endfunction()

# vesk_add_tests(<name> [SOURCES ...] DEPS <library under test> ... [TIMEOUT s])
# One test program per folder; every test case is its own CTest test so that ctest -j
# spreads them. Without SOURCES, tests/*.cpp is taken.
function(vesk_add_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  # The first dependency is the library under test; a folder without code yet has none.
  # Other dependencies (fixtures under tests/) may be defined later in the configure run.
  list(GET ARG_DEPS 0 library_under_test)
  if(NOT TARGET ${library_under_test})
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vesk_test_main)
  if(TARGET vesk_test_pch)
    target_precompile_headers(${name} REUSE_FROM vesk_test_pch)
  endif()
  # The interpreter of the tests' Python peers (cmake/VeskDeps.cmake).
  target_compile_definitions(${name} PRIVATE VESK_PYTHON3="${Python3_EXECUTABLE}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               FIXTURES_REQUIRED vesk_test_run
               ENVIRONMENT VESK_TEST_RUNS=${VESK_TEST_RUNS})
endfunction()

# vesk_add_bench(<name> SOURCES ... DEPS ...): Google Benchmark programs, built with
# `make bench`, never part of the test run.
function(vesk_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  vesk_add_bench_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} benchmark::benchmark)
endfunction()

# A benchmark program of its own (its own main and output): built by `make bench` (the target
# `bench`, with the programs named in ALSO that it starts), never by `all`, never installed.
function(vesk_add_bench_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ALSO" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_dependencies(bench ${name} ${ARG_ALSO})
endfunction()

# Checks that the setting `name` holds `digits` hex digits (or stops the configure run) and, when
# `out` is given, sets it to those bytes as a C initialiser list ("0x12, 0x34, ").
function(vesk_hex_setting name digits)
  string(LENGTH "${${name}}" hex_len)
  if(NOT "${${name}}" MATCHES "^[0-9a-fA-F]+$" OR NOT hex_len EQUAL digits)
    message(FATAL_ERROR "${name} must be ${digits} hex digits")
  endif()
  if(ARGC GREATER 2)
    set(bytes "")
    math(EXPR last "${digits} - 2")
    foreach(i RANGE 0 ${last} 2)
      string(SUBSTRING "${${name}}" ${i} 2 byte)
      string(APPEND bytes "0x${byte}, ")
    endforeach()
    set(${ARGV2} "${bytes}" PARENT_SCOPE)
  endif()
endfunction()
