# Writes the SHA-256 of the helper program into a source file of the
# desktop program: cmake -DINPUT=<helper> -DOUTPUT=<file.cpp> -P digest.cmake
file(SHA256 "${INPUT}" digest)
set(text "#include <string_view>\nnamespace talvenor::installer_linux {\nstd::string_view embedded_digest() { return \"${digest}\"; }\n}  // namespace talvenor::installer_linux\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
