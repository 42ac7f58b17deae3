# Writes INPUT (the page script) into OUTPUT as a C++ string constant.
file(READ ${INPUT} text)
string(FIND "${text}" ")tvshim\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated from src/shim.js; do not edit.\n"
  "#include <string_view>\n"
  "namespace talvenor::webview::detail {\n"
  "extern const std::string_view kShimSource;\n"
  "const std::string_view kShimSource = R\"tvshim(${text})tvshim\";\n"
  "}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
