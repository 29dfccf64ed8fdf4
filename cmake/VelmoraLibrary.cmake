# One subsystem library:
#   velmora_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...
#                   [POSIX_SOURCES ...] [WINDOWS_SOURCES ...]
#                   [POSIX_PRIVATE_DEPS ...] [WINDOWS_PRIVATE_DEPS ...])
# A static library over the listed sources, with src/ on its include path and the shared
# compile options (velmora_options, from Warnings.cmake). A platform seam names its two
# implementations (and what each links) here instead of an if(WIN32) in every folder: the
# WINDOWS_* lists apply to the mingw-w64 build, the POSIX_* lists to every other.
function(velmora_library name)
  cmake_parse_arguments(A ""  ""
    "SOURCES;DEPS;PRIVATE_DEPS;POSIX_SOURCES;WINDOWS_SOURCES;POSIX_PRIVATE_DEPS;WINDOWS_PRIVATE_DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(WIN32)
    set(platform WINDOWS)
  else()
    set(platform POSIX)
  endif()
  add_library(${name} STATIC ${A_SOURCES} ${A_${platform}_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC velmora_options ${A_DEPS}
    PRIVATE ${A_PRIVATE_DEPS} ${A_${platform}_PRIVATE_DEPS})
endfunction()
