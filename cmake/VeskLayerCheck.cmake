# Layers point one way (README.md's layout): a folder never includes a header of a folder above
# it, and none of its targets links a target of a folder above it. Run as a script over a source
# tree and, optionally, the build's link lines (cmake/VeskLayerLinks.cmake):
#   cmake -DVESK_TREE=<tree> [-DVESK_LINKS=<file>] -P VeskLayerCheck.cmake
# It prints every include line that breaks a rule ("<file>:<line>: includes <header>") and every
# such link ("<folder> <target>: links <folder> <target>"), and fails when there is one.
#
# A header is named in an include line by its path below its folder's include root, so a name
# is taken as the higher folder's when it is the tail of one of its header paths ("x.h",
# "tests/x.h", ...) and of no header of another folder (a lower folder's own "x.h" wins). Quoted
# and angle-bracket includes are read alike: the build's include paths find the tree's headers
# either way, and a system header shares no name with one of the tree's.
cmake_minimum_required(VERSION 3.25)

if(NOT VESK_TREE)
  message(FATAL_ERROR "VESK_TREE names the tree to check")
endif()

# The layers from the bottom up, in the README's table's order: a folder may include the headers
# of the folders before it and of none after it (a folder stands for everything below it).
set(layers
  core/runtime proto core/probe core/messages core/library core/tunnel core/telemetry
  core/steering core/posture core/network core/stores platform/ipc platform/linux dem/common
  dem/framework dem/probes dem/reporting dem/daemon daemon/diagnostics daemon/session
  daemon/service apps ui-runner)

# <folders that include>:<folders whose headers they may not include>, each a top folder or a
# folder below one ("core/steering"), standing for everything below it; "!<folder>" on either
# side excepts a folder below one of those. First the table's order, then the rules that keep
# some layers off folders listed before them.
set(rules "")
set(higher_layers ${layers})
foreach(layer IN LISTS layers)
  list(REMOVE_AT higher_layers 0)
  if(NOT higher_layers)
    break()
  endif()
  # proto/ and its tests have stricter rules of their own, below.
  if(layer STREQUAL "proto")
    continue()
  endif()
  list(JOIN higher_layers "|" higher)
  list(APPEND rules "${layer}:${higher}")
endforeach()
set(core_above_probe
  "core/library|core/tunnel|core/steering|core/network|core/telemetry|core/posture|core/stores")
list(APPEND rules
  # proto/ holds the schemas with their tests and benchmark, and nothing of it reaches above.
  "proto|!proto/tests|!proto/common/tests:core|platform|daemon|apps|dem|ui-runner"
  # The schemas' tests check the runtime's enumeration and error names against the generated
  # descriptors and hold unpacked messages in its owners, so they may reach the runtime, and no
  # other core folder; the monitoring schemas' tests read what dem/reporting's builder writes,
  # and no other folder of dem/.
  "proto/tests|proto/common/tests:core|!core/runtime|platform|daemon|apps|dem|!dem/reporting|ui-runner"
  # The monitoring daemon stands on the runtime, the probe core, the schemas, platform/ipc and
  # the small Wi-Fi link query of platform/linux/wifi, made to be linked without the rest of
  # that layer.
  "dem:${core_above_probe}|core/messages|platform/linux|!platform/linux/wifi")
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

# True in out when path (below the tree) lies in one of folders.
function(in_folders path folders out)
  set(inside FALSE)
  foreach(folder IN LISTS folders)
    string(FIND "${path}/" "${folder}/" at)
    if(at EQUAL 0)
      set(inside TRUE)
    endif()
  endforeach()
  set(${out} ${inside} PARENT_SCOPE)
endfunction()

# The header names of the given folders but for those in the folders of except;
# header_of_<name> is the header a name stands for.
function(header_names folders except out)
  set(names "")
  foreach(folder IN LISTS folders)
    set(globs "")
    foreach(g IN LISTS header_globs)
      list(APPEND globs "${VESK_TREE}/${folder}/${g}")
    endforeach()
    file(GLOB_RECURSE headers RELATIVE "${VESK_TREE}" ${globs})
    foreach(h IN LISTS headers)
      in_folders("${h}" "${except}" excepted)
      if(excepted)
        continue()
      endif()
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

# One side of a rule as its folders and the exceptions among them ("!<folder>").
function(side_folders side folders_out excepted_out)
  string(REPLACE "|" ";" side "${side}")
  set(folders "")
  set(excepted "")
  foreach(folder IN LISTS side)
    if(folder MATCHES "^!(.*)$")
      list(APPEND excepted "${CMAKE_MATCH_1}")
    else()
      list(APPEND folders "${folder}")
    endif()
  endforeach()
  set(${folders_out} "${folders}" PARENT_SCOPE)
  set(${excepted_out} "${excepted}" PARENT_SCOPE)
endfunction()

# A rule's sides as lists of folders: those that include with the exceptions among them, those
# above them with the exceptions among the latter.
function(rule_sides rule lower_out lower_excepted_out higher_out excepted_out)
  string(REPLACE ":" ";" sides "${rule}")
  list(GET sides 0 left)
  list(GET sides 1 right)
  side_folders("${left}" lower lower_excepted)
  side_folders("${right}" higher excepted)
  set(${lower_out} "${lower}" PARENT_SCOPE)
  set(${lower_excepted_out} "${lower_excepted}" PARENT_SCOPE)
  set(${higher_out} "${higher}" PARENT_SCOPE)
  set(${excepted_out} "${excepted}" PARENT_SCOPE)
endfunction()

# True in out when path lies in a folder of higher and in none of excepted.
function(in_higher path higher excepted out)
  in_folders("${path}" "${higher}" inside)
  in_folders("${path}" "${excepted}" spared)
  if(inside AND NOT spared)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(breaks 0)
set(reported "")
foreach(rule IN LISTS rules)
  rule_sides("${rule}" lower lower_excepted higher excepted)
  header_names("${all_tops}" "${higher}" allowed)
  header_names("${excepted}" "" spared)
  list(APPEND allowed ${spared})
  header_names("${higher}" "${excepted}" forbidden)
  foreach(folder IN LISTS lower)
    set(globs "")
    foreach(g IN LISTS source_globs)
      list(APPEND globs "${VESK_TREE}/${folder}/${g}")
    endforeach()
    file(GLOB_RECURSE sources RELATIVE "${VESK_TREE}" ${globs})
    foreach(source IN LISTS sources)
      in_folders("${source}" "${lower_excepted}" spared_source)
      if(spared_source)
        continue()
      endif()
      file(STRINGS "${VESK_TREE}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" name
                             "${line}")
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
        # A line that breaks two rules is told once.
        set(report "${source}:${number}: includes ${header_of_${name}}")
        if(NOT report IN_LIST reported)
          list(APPEND reported "${report}")
          message("${report}")
          math(EXPR breaks "${breaks} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(VESK_LINKS)
  file(STRINGS "${VESK_LINKS}" links)
  foreach(link IN LISTS links)
    string(REGEX MATCH "^([^ ]+) ([^ ]+) -> ([^ ]+) ([^ ]+)$" parsed "${link}")
    if(NOT parsed)
      message(FATAL_ERROR "${VESK_LINKS}: not a link line: ${link}")
    endif()
    set(from_folder "${CMAKE_MATCH_1}")
    set(to_folder "${CMAKE_MATCH_3}")
    foreach(rule IN LISTS rules)
      rule_sides("${rule}" lower lower_excepted higher excepted)
      in_higher("${from_folder}" "${lower}" "${lower_excepted}" from_lower)
      in_higher("${to_folder}" "${higher}" "${excepted}" to_higher)
      if(from_lower AND to_higher)
        string(REPLACE " -> " ": links " line "${link}")
        if(NOT line IN_LIST reported)
          list(APPEND reported "${line}")
          message("${line}")
          math(EXPR breaks "${breaks} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endif()

if(breaks GREATER 0)
  message(FATAL_ERROR "${breaks} include or link lines reach a higher layer")
endif()
message("Every include and link line points down")
