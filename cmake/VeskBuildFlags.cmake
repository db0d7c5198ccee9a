# Optimised builds take Debian's build flags (dpkg-buildflags with every hardening feature on):
# the stack protector, _FORTIFY_SOURCE, format strings that are not literals as errors, and a
# read-only GOT bound at start (relro, bind-now), on top of the position-independent
# executables the compiler makes by default. -O and -g stay the build type's. The sanitizer and
# fuzz builds keep their own flags: fortified functions hide accesses from the sanitizers.
# Of the reproducibility features, "timeless" (-Wdate-time) is off: the version text reports
# the build's date and time.
option(VESK_DPKG_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" ON)
find_program(VESK_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(NOT VESK_DPKG_BUILDFLAGS OR NOT VESK_DPKG_BUILDFLAGS_PROGRAM OR VESK_SANITIZE OR VESK_FUZZ
   OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

# vesk_dpkg_buildflags(<flag set> <out>): one set (CFLAGS, CPPFLAGS, ...) as a list, without
# the optimisation and debug-information flags. Run in the source directory, so that the file
# prefix map it adds makes the sources' paths relative to the tree.
function(vesk_dpkg_buildflags set out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-timeless"
            ${VESK_DPKG_BUILDFLAGS_PROGRAM} --get ${set}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${set} failed (${rc})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

vesk_dpkg_buildflags(CPPFLAGS cppflags)
vesk_dpkg_buildflags(CFLAGS cflags)
vesk_dpkg_buildflags(CXXFLAGS cxxflags)
vesk_dpkg_buildflags(LDFLAGS ldflags)
add_compile_options(${cppflags} "$<$<COMPILE_LANGUAGE:C>:${cflags}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${cxxflags}>")
add_link_options(${ldflags})
set(VESK_DPKG_BUILDFLAGS_APPLIED ON)
message(STATUS "dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
