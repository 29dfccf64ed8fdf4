# Shared compile options: every target links velmora_options.
# The CI builds (the presets scripts/test.sh uses) turn every warning into an error.
option(VELMORA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Wconversion -Wsign-conversion
  $<$<BOOL:${VELMORA_WARNINGS_AS_ERRORS}>:-Werror>
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside libstdc++'s own string appends
  # (GCC bug 105329); nothing in this code base can trigger the real warning.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
target_compile_definitions(velmora_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(velmora_options INTERFACE Threads::Threads)
