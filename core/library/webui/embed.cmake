# Writes OUTPUT, a C++ table of the web UI assets. ASSETS is a list of name|type|path triples.
string(REPLACE "^^" ";" ASSETS "${ASSETS}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  list(GET parts 2 path)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "const unsigned char asset${index}[] = {${hex}};\n")
  string(APPEND table "    {\"${name}\", ${type}, asset${index}, sizeof(asset${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from the web UI sources; do not edit.\n"
  "#include \"vesk-webui.h\"\n\nnamespace {\n${body}}  // namespace\n\n"
  "const WebUiAsset kWebUiAssets[] = {\n${table}};\n"
  "const size_t kWebUiAssetCount = ${index};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
