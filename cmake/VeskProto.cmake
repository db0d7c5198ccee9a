# Schema compilation. Every schema is compiled into the build tree under pbs/, at its import
# path, by the standard generators: protoc for the class binding (<name>.pb.h/.pb.cc) and
# protoc-c for the flat binding (<name>.pb-c.h/.pb-c.c). Nothing generated is kept in the tree.
#
# vesk_add_proto(<target> PROTOS <import path>... [BINDINGS cpp c] [IMPORT_DIRS <dir>...]
#                [DEPS <proto target>...])
#   PROTOS       import paths of the schemas (as importers name them), in the order their
#                descriptors are to register at program start.
#   BINDINGS     cpp, c or both (default both).
#   IMPORT_DIRS  roots against which the import paths resolve; the roots of DEPS are added.
#   DEPS         proto targets whose schemas these import.
#
# Targets: <target>_cpp (class binding) and <target>_c (flat binding) carry one binding each;
# <target> links every binding asked for. The class binding is linked whole-archive so that every schema registers its descriptor before main
# even when no code names one of its symbols. Consumers include "<import path stem>.pb.h" or
# ".pb-c.h" from the pbs/ include root.

set(VESK_PROTO_OUT ${CMAKE_BINARY_DIR}/pbs)
set(VESK_PROTO_RUNTIME_DIR ${Protobuf_INCLUDE_DIRS})
if(NOT VESK_PROTO_RUNTIME_DIR)
  set(VESK_PROTO_RUNTIME_DIR /usr/include)
endif()
file(MAKE_DIRECTORY ${VESK_PROTO_OUT})

# Finds <import path> below one of the roots; sets <out> to the file.
function(_vesk_proto_locate import_path roots out)
  foreach(root IN LISTS roots)
    if(EXISTS ${root}/${import_path})
      set(${out} ${root}/${import_path} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "schema ${import_path} not found below: ${roots}")
endfunction()

# The flat binding of a schema that imports one of the runtime's own files (options.proto
# imports descriptor.proto) includes that file's flat binding, which protobuf-c does not ship;
# it is generated here once per file.
function(_vesk_proto_runtime_c import_path out_target)
  string(MAKE_C_IDENTIFIER ${import_path} id)
  set(tgt vesk_pbc_${id})
  set(${out_target} ${tgt} PARENT_SCOPE)
  if(TARGET ${tgt})
    return()
  endif()
  string(REGEX REPLACE "\\.proto$" "" stem ${import_path})
  set(src ${VESK_PROTO_OUT}/${stem}.pb-c.c)
  set(hdr ${VESK_PROTO_OUT}/${stem}.pb-c.h)
  add_custom_command(
    OUTPUT ${src} ${hdr}
    COMMAND ${PROTOC_C_EXECUTABLE} --proto_path=${VESK_PROTO_RUNTIME_DIR}
            --c_out=${VESK_PROTO_OUT} ${import_path}
    DEPENDS ${VESK_PROTO_RUNTIME_DIR}/${import_path}
    WORKING_DIRECTORY ${VESK_PROTO_OUT}
    COMMENT "Flat binding of ${import_path}"
    VERBATIM)
  add_library(${tgt} STATIC ${src} ${hdr})
  target_include_directories(${tgt} SYSTEM PUBLIC ${VESK_PROTO_OUT})
  target_link_libraries(${tgt} PUBLIC PkgConfig::PROTOBUF_C)
endfunction()

function(vesk_add_proto target)
  cmake_parse_arguments(ARG "" "" "PROTOS;BINDINGS;IMPORT_DIRS;DEPS" ${ARGN})
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "vesk_add_proto(${target}): no PROTOS")
  endif()
  if(NOT ARG_BINDINGS)
    set(ARG_BINDINGS cpp c)
  endif()

  set(roots ${ARG_IMPORT_DIRS})
  set(dep_files "")
  foreach(dep IN LISTS ARG_DEPS)
    get_target_property(dep_roots ${dep} VESK_PROTO_IMPORT_DIRS)
    get_target_property(dep_protos ${dep} VESK_PROTO_FILES)
    list(APPEND roots ${dep_roots})
    list(APPEND dep_files ${dep_protos})
  endforeach()
  list(REMOVE_DUPLICATES roots)
  set(path_args "")
  foreach(root IN LISTS roots)
    list(APPEND path_args --proto_path=${root})
  endforeach()
  list(APPEND path_args --proto_path=${VESK_PROTO_RUNTIME_DIR})

  set(files "")
  set(runtime_imports "")
  foreach(proto IN LISTS ARG_PROTOS)
    _vesk_proto_locate(${proto} "${roots}" file)
    list(APPEND files ${file})
    file(STRINGS ${file} imports REGEX "^import +\"google/protobuf/[^\"]+\"")
    foreach(line IN LISTS imports)
      string(REGEX REPLACE "^import +\"([^\"]+)\".*" "\\1" imported "${line}")
      list(APPEND runtime_imports ${imported})
    endforeach()
  endforeach()

  add_library(${target} INTERFACE)
  set_target_properties(${target} PROPERTIES
    VESK_PROTO_IMPORT_DIRS "${roots}"
    VESK_PROTO_FILES "${files};${dep_files}")

  foreach(binding IN LISTS ARG_BINDINGS)
    set(sources "")
    foreach(proto file IN ZIP_LISTS ARG_PROTOS files)
      string(REGEX REPLACE "\\.proto$" "" stem ${proto})
      if(binding STREQUAL "cpp")
        set(outputs ${VESK_PROTO_OUT}/${stem}.pb.cc ${VESK_PROTO_OUT}/${stem}.pb.h)
        set(command ${Protobuf_PROTOC_EXECUTABLE} ${path_args} --cpp_out=${VESK_PROTO_OUT})
        set(tool ${Protobuf_PROTOC_EXECUTABLE})
      elseif(binding STREQUAL "c")
        set(outputs ${VESK_PROTO_OUT}/${stem}.pb-c.c ${VESK_PROTO_OUT}/${stem}.pb-c.h)
        set(command ${PROTOC_C_EXECUTABLE} ${path_args} --c_out=${VESK_PROTO_OUT})
        set(tool ${PROTOC_C_EXECUTABLE})
      else()
        message(FATAL_ERROR "vesk_add_proto(${target}): unknown binding ${binding}")
      endif()
      # The import path is given as is (not as a file): protoc then resolves it against the
      # roots, which fixes the name the descriptor carries.
      add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${command} ${proto}
        DEPENDS ${file} ${dep_files} ${tool}
        WORKING_DIRECTORY ${VESK_PROTO_OUT}
        COMMENT "${binding} binding of ${proto}"
        VERBATIM)
      list(APPEND sources ${outputs})
    endforeach()

    if(binding STREQUAL "cpp")
      set(lib ${target}_pbcc)
    else()
      set(lib ${target}_c)
    endif()
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} SYSTEM PUBLIC ${VESK_PROTO_OUT})
    foreach(dep IN LISTS ARG_DEPS)
      if(TARGET ${dep}_${binding})
        target_link_libraries(${lib} PUBLIC ${dep}_${binding})
      endif()
    endforeach()
    if(binding STREQUAL "cpp")
      # The runtime's debug checks stay on in generated code: UTF-8 checks of text fields and
      # the validity checks of enumeration setters.
      target_compile_options(${lib} PRIVATE -UNDEBUG)
      target_link_libraries(${lib} PUBLIC protobuf::libprotobuf)
      add_library(${target}_cpp INTERFACE)
      target_link_libraries(${target}_cpp INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
      target_link_libraries(${target} INTERFACE ${target}_cpp)
    else()
      # A message of the wrong type handed to a typed function stops the program.
      target_compile_options(${lib} PRIVATE -UNDEBUG)
      target_link_libraries(${lib} PUBLIC PkgConfig::PROTOBUF_C)
      foreach(imported IN LISTS runtime_imports)
        _vesk_proto_runtime_c(${imported} runtime_target)
        target_link_libraries(${lib} PUBLIC ${runtime_target})
      endforeach()
      target_link_libraries(${target} INTERFACE ${lib})
    endif()
  endforeach()
endfunction()
