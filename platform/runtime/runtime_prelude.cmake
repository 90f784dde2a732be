# Writes OUTPUT, a C++ source that holds the bytes of INPUT (runtime_prelude.js) as kRuntimePrelude, or
# as NAME declared in HEADER when those are given (web_globals.js). Run by the build whenever the script
# changes: cmake -DINPUT=... -DOUTPUT=... [-DNAME=... -DHEADER=...] -P runtime_prelude.cmake
if(NOT NAME)
  set(NAME kRuntimePrelude)
  set(HEADER platform/runtime/runtime_prelude.h)
endif()
get_filename_component(script_name "${INPUT}" NAME)
file(READ "${INPUT}" bytes HEX)
# A NUL inside would end the string early where the engine reads it.
if(bytes MATCHES "^(..)*00")
  message(FATAL_ERROR "${INPUT} holds a NUL byte; the script is read up to its first NUL")
endif()
# Every byte escaped, so that any byte the script holds passes through as it is.
string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${bytes}")
string(REPEAT "\\\\x.." 32 row)
string(REGEX REPLACE "(${row})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Made by the build from platform/runtime/${script_name}; edit that file.\n"
  "#include \"${HEADER}\"\n\n"
  "const char* const ${NAME} =\n    \"${bytes}\";\n")
