# Fails when a product source includes a header of a layer above its own. Every target includes from
# the source root, so the compiler cannot tell the layers apart; this check can. The build runs it
# whenever a source changes: cmake -DSOURCE_DIR=<root> -DSTAMP=<file> -P check_layers.cmake
#
# Each layer (a folder, or a file prefix inside one) and what it may include, most specific first.
set(layers
  platform/foundation/ platform/device/ platform/control/ platform/uikit/ platform/runtime/ platform/orientation/ platform/cast/ platform/net/
  platform/web/ bundle_update/record/ bundle_update/install/ bundle_update/modules/ shell/ tools/)
set(may_include_platform/foundation/ platform/foundation/)
set(may_include_platform/device/ platform/foundation/ platform/device/)
set(may_include_platform/control/ platform/foundation/ platform/control/)
set(may_include_platform/uikit/ platform/foundation/ platform/device/ platform/control/ platform/uikit/)
set(may_include_platform/runtime/ platform/foundation/ platform/device/ platform/uikit/ platform/runtime/)
set(may_include_platform/orientation/ platform/foundation/ platform/uikit/ platform/runtime/ platform/orientation/)
set(may_include_platform/cast/ platform/foundation/ platform/cast/)
set(may_include_platform/net/ platform/foundation/ platform/net/)
set(may_include_platform/web/ platform/foundation/ platform/uikit/ platform/runtime/ platform/net/ platform/web/)
# The record, its layout and the start history need no script runtime and no network, so that
# tavrel-device links neither the engine nor the runtime.
set(may_include_bundle_update/record/ platform/foundation/ bundle_update/record/)
# The one installer of bundle folders and the downloads that use it sit on the record, without the
# runtime: downloads and the tool share them.
set(may_include_bundle_update/install/ platform/foundation/ platform/net/ bundle_update/record/ bundle_update/install/)
# The script modules, on the runtime.
set(may_include_bundle_update/modules/ platform/ bundle_update/)
set(may_include_shell/ platform/ bundle_update/ shell/)
set(may_include_tools/ platform/foundation/ platform/control/ platform/uikit/ platform/cast/ platform/net/
    bundle_update/record/ bundle_update/install/ tools/)
# Includes spelled from one of these folders are ours; anything else (system, GLib, the engine) is not
# checked.
set(own_roots platform/ bundle_update/ shell/ tools/ tests/ bench/ app/)

# Sets `result` to the first of the prefixes in the remaining arguments that `text` starts with, or
# to "" when it starts with none.
function(first_prefix result text)
  foreach(prefix IN LISTS ARGN)
    string(FIND "${text}" "${prefix}" at)
    if(at EQUAL 0)
      set(${result} "${prefix}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

set(violations "")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/platform/*" "${SOURCE_DIR}/bundle_update/*" "${SOURCE_DIR}/shell/*" "${SOURCE_DIR}/tools/*")
list(FILTER sources INCLUDE REGEX "\\.(h|cpp)$")
foreach(source IN LISTS sources)
  first_prefix(layer "${source}" ${layers})
  if(NOT layer)
    list(APPEND violations "${source} is in no layer: add its folder to cmake/check_layers.cmake")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    first_prefix(ours "${header}" ${own_roots})
    if(NOT ours)
      continue()
    endif()
    first_prefix(allowed "${header}" ${may_include_${layer}})
    if(NOT allowed)
      string(REPLACE ";" " " may "${may_include_${layer}}")
      list(APPEND violations "${source} includes ${header}, but ${layer} may include only ${may}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "A product source breaks the layers:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
