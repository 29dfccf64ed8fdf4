# One subsystem library: velmora_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...)
# A static library over the listed sources, with src/ on its include path and the shared
# compile options (velmora_options, from Warnings.cmake).
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC velmora_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()
