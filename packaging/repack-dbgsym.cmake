# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS).
#
# vesk-client gets the control field "Vesk-Client-Version": the client version it installs,
# which a self-update reads from the verified package before it installs it (CPack writes no
# field of our own). vesk-client-ui loses the ldconfig scripts CPack gave it.
#
# The debug packages, vesk-client-dbgsym and vesk-client-ui-dbgsym, are mended as Debian's own
# -dbgsym packages are: CPack's md5sums of them name the staging paths instead of the
# package's, their debug files are executable, they have no documentation directory (a link to
# the main package's, which each depends on, is Debian's form), and their debug sections are
# not compressed (zlib, as dh_strip does). vesk-client-ui-dbgsym takes over the runner's debug
# file from the single package's vesk-client-dbgsym. Each is packed with xz's fastest preset:
# at dpkg-deb's default one the debug files take most of a minute.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  if(name MATCHES "^vesk-client_.*\\.deb$")
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(READ ${tree}/DEBIAN/control control)
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control
      "${control}\nVesk-Client-Version: ${CPACK_VESK_CLIENT_VERSION}\n")
    execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  # The runner's library lives in the private library directory, which needs no ldconfig: the
  # scripts CPack adds for a library below /usr/lib go.
  if(name MATCHES "^vesk-client-ui_.*\\.deb$")
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  if(NOT name MATCHES "^(vesk-client(-ui)?)-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(main ${CMAKE_MATCH_1})
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/lib/debug/*)
  list(SORT debug_files)
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    execute_process(COMMAND objcopy --compress-debug-sections=zlib ${tree}/${file}
      COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${file} sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main} ${tree}/usr/share/doc/${main}-dbgsym SYMBOLIC)
  # The installed size of the compressed files, in KiB as dpkg counts it.
  execute_process(COMMAND du -sk --apparent-size ${tree}/usr OUTPUT_VARIABLE size
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^[0-9]+" size "${size}")
  file(STRINGS ${tree}/DEBIAN/control lines)
  set(control "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    elseif(line MATCHES "^Installed-Size: ")
      set(line "Installed-Size: ${size}")
    endif()
    string(APPEND control "${line}\n")
  endforeach()
  if(main STREQUAL vesk-client-ui)
    string(APPEND control "Replaces: vesk-client-dbgsym (<< ${CPACK_VESK_PACKAGE_SPLIT_VERSION})\n")
    string(APPEND control "Breaks: vesk-client-dbgsym (<< ${CPACK_VESK_PACKAGE_SPLIT_VERSION})\n")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -z0 -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
