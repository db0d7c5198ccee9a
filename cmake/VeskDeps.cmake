# Every outside library the tree links, found once so that folders only name targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS thread filesystem system program_options date_time)

pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0)
pkg_check_modules(LWIP IMPORTED_TARGET lwip)

# Debian's cJSON package ships without cJSON_Utils; the merge code of the library stands on
# cJSON alone.
add_library(vesk_cjson INTERFACE)
target_link_libraries(vesk_cjson INTERFACE PkgConfig::CJSON)

find_library(HTTP_PARSER_LIBRARY http_parser)
find_program(PROTOC_C_EXECUTABLE NAMES protoc-c protoc-gen-c)
