# What keeps a build from scratch (CI's, a newcomer's) short without changing what is built.

# The LLVM linker where it is installed (scripts/install-deps installs it): it links the test
# programs, several hundred MB with their debug information, in about half the time of the GNU
# linker, and the links are the last, least parallel steps of every build. The flags, the
# hardening (relro, bind-now) and the build ID are the same. -DVESK_LLD=OFF keeps the default.
option(VESK_LLD "Link with lld when it is installed" ON)
find_program(VESK_LLD_PROGRAM NAMES ld.lld)
if(VESK_LLD AND VESK_LLD_PROGRAM)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld)
  check_cxx_source_compiles("int main() { return 0; }" VESK_LLD_WORKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(VESK_LLD_WORKS)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# vesk_test_cost(<test> <time-out>): ctest -j starts tests in the order of their cost, the times
# of the build tree's last run; a tree that has not run yet has none, and its tests start in the
# order they were defined, so that a lab test of two minutes defined last starts last and the
# whole run waits for it. A test given a longer time-out than the default of 120 s (the labs, the
# demo, the package checks) takes that time-out as its cost: started first, it runs while the
# short ones fill the other slots. A run's own times replace these.
function(vesk_test_cost test timeout)
  if(timeout GREATER 120)
    set_tests_properties(${test} PROPERTIES COST ${timeout})
  endif()
endfunction()
