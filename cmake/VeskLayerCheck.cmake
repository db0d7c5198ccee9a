# Layers point one way (README.md's layout): a folder never includes a header of a folder above
# it, and none of its targets links a target of a folder above it. Run as a script over a source
# tree and, optionally, the build's link lines (cmake/VeskLayerLinks.cmake):
#   cmake -DVESK_TREE=<tree> [-DVESK_LINKS=<file>] -P VeskLayerCheck.cmake
# It prints every include line that breaks a rule ("<file>:<line>: includes <header>") and every
# such link ("<folder> <target>: links <folder> <target>"), and fails when there is one.
#
# A header is named in an include line by its path below its folder's include root, so a name
# is taken as the higher folder's when it is the tail of one of its header paths ("x.h",
# "tests/x.h", ...) and of no header of another folder (a lower folder's own "x.h" wins).
cmake_minimum_required(VERSION 3.25)

if(NOT VESK_TREE)
  message(FATAL_ERROR "VESK_TREE names the tree to check")
endif()

# <folders that include>:<folders whose headers they may not include>
set(rules
  "platform|apps:daemon"
  "core|proto:platform|daemon|apps")
set(all_tops core proto platform daemon apps dem ui-runner tests)

set(header_globs *.h *.hpp *.h.in)
set(source_globs *.h *.hpp *.c *.cc *.cpp)

# The tails of a header's path (below the tree): "daemon/service/x.h" gives "x.h", "service/x.h"
# and "daemon/service/x.h".
function(path_tails path out)
  string(REPLACE "/" ";" parts "${path}")
  list(LENGTH parts count)
  set(tails "")
  math(EXPR last "${count} - 1")
  foreach(first RANGE ${last})
    list(SUBLIST parts ${first} -1 rest)
    list(JOIN rest "/" tail)
    string(REGEX REPLACE "\\.in$" "" tail "${tail}")
    list(APPEND tails "${tail}")
  endforeach()
  set(${out} "${tails}" PARENT_SCOPE)
endfunction()

# The header names of the given top folders; header_of_<name> is the header a name stands for.
function(header_names tops out)
  set(names "")
  foreach(top IN LISTS tops)
    set(globs "")
    foreach(g IN LISTS header_globs)
      list(APPEND globs "${VESK_TREE}/${top}/${g}")
    endforeach()
    file(GLOB_RECURSE headers RELATIVE "${VESK_TREE}" ${globs})
    foreach(h IN LISTS headers)
      path_tails("${h}" tails)
      list(APPEND names ${tails})
      foreach(tail IN LISTS tails)
        set(header_of_${tail} "${h}" PARENT_SCOPE)
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# A rule's two sides as lists of top folders.
function(rule_sides rule lower_out higher_out)
  string(REPLACE ":" ";" sides "${rule}")
  list(GET sides 0 lower)
  list(GET sides 1 higher)
  string(REPLACE "|" ";" lower "${lower}")
  string(REPLACE "|" ";" higher "${higher}")
  set(${lower_out} "${lower}" PARENT_SCOPE)
  set(${higher_out} "${higher}" PARENT_SCOPE)
endfunction()

set(breaks 0)
foreach(rule IN LISTS rules)
  rule_sides("${rule}" lower higher)
  set(others ${all_tops})
  list(REMOVE_ITEM others ${higher})
  header_names("${others}" allowed)
  header_names("${higher}" forbidden)
  foreach(top IN LISTS lower)
    set(globs "")
    foreach(g IN LISTS source_globs)
      list(APPEND globs "${VESK_TREE}/${top}/${g}")
    endforeach()
    file(GLOB_RECURSE sources RELATIVE "${VESK_TREE}" ${globs})
    foreach(source IN LISTS sources)
      file(STRINGS "${VESK_TREE}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
        if(NOT name IN_LIST forbidden OR name IN_LIST allowed)
          continue()
        endif()
        # The line's number: the line breaks before its first occurrence, plus one.
        file(READ "${VESK_TREE}/${source}" content)
        string(FIND "${content}" "${line}" at)
        string(SUBSTRING "${content}" 0 ${at} before)
        string(REGEX MATCHALL "\n" breaks_before "${before}")
        list(LENGTH breaks_before number)
        math(EXPR number "${number} + 1")
        message("${source}:${number}: includes ${header_of_${name}}")
        math(EXPR breaks "${breaks} + 1")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(VESK_LINKS)
  file(STRINGS "${VESK_LINKS}" links)
  foreach(link IN LISTS links)
    string(REGEX MATCH "^([^ /]+)[^ ]* ([^ ]+) -> ([^ /]+)[^ ]* ([^ ]+)$" parsed "${link}")
    if(NOT parsed)
      message(FATAL_ERROR "${VESK_LINKS}: not a link line: ${link}")
    endif()
    set(from_top "${CMAKE_MATCH_1}")
    set(to_top "${CMAKE_MATCH_3}")
    foreach(rule IN LISTS rules)
      rule_sides("${rule}" lower higher)
      if(from_top IN_LIST lower AND to_top IN_LIST higher)
        string(REPLACE " -> " ": links " line "${link}")
        message("${line}")
        math(EXPR breaks "${breaks} + 1")
      endif()
    endforeach()
  endforeach()
endif()

if(breaks GREATER 0)
  message(FATAL_ERROR "${breaks} include or link lines reach a higher layer")
endif()
message("Every include and link line points down")
