# tavrel_embed_script(<target> <script> <name> <header>): adds to <target> a C++ source, made by the
# build whenever <script> changes, that defines `const char* const <name>` (declared in <header>, a
# path from the source root) as the script's bytes. Every byte is written as an escape, so that any
# byte the script holds passes through as it is; a NUL byte fails the build, since the engine would
# read the script only up to it.
#
# The same file, run as a script, writes one such source:
#   cmake -DINPUT=<script> -DOUTPUT=<source> -DNAME=<name> -DHEADER=<header> -DORIGIN=<shown path>
#         -P embed_script.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" bytes HEX)
  # A NUL inside would end the string early where the engine reads it.
  if(bytes MATCHES "^(..)*00")
    message(FATAL_ERROR "${INPUT} holds a NUL byte; the script is read up to its first NUL")
  endif()
  string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${bytes}")
  string(REPEAT "\\\\x.." 32 row)
  string(REGEX REPLACE "(${row})" "\\1\"\n    \"" bytes "${bytes}")
  file(WRITE "${OUTPUT}"
    "// Made by the build from ${ORIGIN}; edit that file.\n"
    "#include \"${HEADER}\"\n\n"
    "const char* const ${NAME} =\n    \"${bytes}\";\n")
  return()
endif()

set(TAVREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tavrel_embed_script target script name header)
  get_filename_component(stem "${script}" NAME_WE)
  file(RELATIVE_PATH origin "${PROJECT_SOURCE_DIR}" "${script}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${stem}_script.cpp")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${script} -DOUTPUT=${output} -DNAME=${name} -DHEADER=${header}
            -DORIGIN=${origin} -P ${TAVREL_EMBED_SCRIPT}
    DEPENDS "${script}" ${TAVREL_EMBED_SCRIPT}
    COMMENT "Embedding ${origin} as ${name}")
  target_sources(${target} PRIVATE "${output}")
endfunction()
