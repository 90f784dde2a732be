# Writes OUTPUT, a C++ source that holds the bytes of INPUT (runtime_prelude.js) as kRuntimePrelude.
# Run by the build whenever the script changes: cmake -DINPUT=... -DOUTPUT=... -P runtime_prelude.cmake
file(READ "${INPUT}" bytes HEX)
# A NUL inside would end the string early where the engine reads it.
if(bytes MATCHES "^(..)*00")
  message(FATAL_ERROR "${INPUT} holds a NUL byte; the prelude is read up to its first NUL")
endif()
# Every byte escaped, so that any byte the script holds passes through as it is.
string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${bytes}")
string(REPEAT "\\\\x.." 32 row)
string(REGEX REPLACE "(${row})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Made by the build from platform/runtime/runtime_prelude.js; edit that file.\n"
  "#include \"platform/runtime/runtime_prelude.h\"\n\n"
  "const char* const kRuntimePrelude =\n    \"${bytes}\";\n")
