# Every outside library and tool the tree builds with, found once so that folders only name
# targets and variables.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
# CMake 3.25 does not know 1.81 yet; its component list is right for it.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS filesystem program_options)

pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
# netlink for routes and links, generic netlink for nl80211 (platform/linux)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0)

# Debian's cJSON package ships without cJSON_Utils; the merge code of the library stands on
# cJSON alone.
add_library(vesk_cjson INTERFACE)
target_link_libraries(vesk_cjson INTERFACE PkgConfig::CJSON)

find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
# libiperf (iperf3) runs the library's throughput tests.
find_library(IPERF_LIBRARY iperf REQUIRED)
# libiperf carries a cJSON of its own, with 64-bit integers, that prints negative numbers as
# unsigned ones, and the link line's order of the two libraries follows the targets. Every
# program and test therefore loads libcjson first, so that the tree's cJSON calls bind to it.
add_link_options(LINKER:--push-state,--no-as-needed ${CJSON_LINK_LIBRARIES} LINKER:--pop-state)
# lwIP for the in-tunnel TCP endpoint: Debian's shared build, whose compiled options are the
# ones in its lwipopts.h (core/tunnel/README.md says why they fit).
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip>=2.1.3)
if(NOT LWIP_VERSION VERSION_LESS 2.2)
  message(FATAL_ERROR "lwIP ${LWIP_VERSION}: the endpoint is written against the 2.1 raw API")
endif()
find_program(PROTOC_C_EXECUTABLE NAMES protoc-c protoc-gen-c REQUIRED)

# The tests read schemas with python3-protobuf as an independent peer, so the interpreter is
# the system's, which carries Debian's modules; one found earlier on PATH (pyenv, a virtual
# environment) would not. -DPython3_EXECUTABLE=... names another.
set(Python3_ROOT_DIR /usr)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import google.protobuf"
  RESULT_VARIABLE python_protobuf_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT python_protobuf_rc EQUAL 0)
  message(FATAL_ERROR "${Python3_EXECUTABLE} cannot import google.protobuf (python3-protobuf)")
endif()
