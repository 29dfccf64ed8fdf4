# What the Windows build uses instead of the Linux system libraries: Boost from the host's
# headers (header-only, Boost.JSON compiled once), the system's own WinHTTP and BCrypt, and
# GoogleTest built from its Debian sources. Test programs run under wine with a private prefix.

# The cross compiler must see Boost but never the host's /usr/include (glibc's C headers), so it
# gets a folder holding only a link named boost.
set(VELMORA_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers the Windows build uses (header-only)")
set(_velmora_boost_root ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${VELMORA_BOOST_HEADERS}/version.hpp)
  message(FATAL_ERROR "No Boost headers in ${VELMORA_BOOST_HEADERS} (install libboost1.81-dev)")
endif()
file(MAKE_DIRECTORY ${_velmora_boost_root})
file(CREATE_LINK ${VELMORA_BOOST_HEADERS} ${_velmora_boost_root}/boost SYMBOLIC)

add_library(velmora_boost_headers INTERFACE)
target_include_directories(velmora_boost_headers SYSTEM INTERFACE ${_velmora_boost_root})
# Windows 10 1809 or newer (the first console with virtual-terminal sequences); Asio's
# sockets need Winsock.
target_compile_definitions(velmora_boost_headers INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 BOOST_ALL_NO_LIB)
target_link_libraries(velmora_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS velmora_boost_headers)

# Boost.JSON's single-file source, compiled once.
file(WRITE ${CMAKE_BINARY_DIR}/boost_json_src.cpp
  "// Generated: Boost.JSON compiled once for the header-only Windows build.\n#include <boost/json/src.hpp>\n")
add_library(velmora_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json_src.cpp)
target_link_libraries(velmora_boost_json PUBLIC velmora_boost_headers)
add_library(Boost::json ALIAS velmora_boost_json)

# Everything else is part of Windows itself.
add_library(velmora_winhttp INTERFACE)
target_link_libraries(velmora_winhttp INTERFACE winhttp)
add_library(velmora_bcrypt INTERFACE)
target_link_libraries(velmora_bcrypt INTERFACE bcrypt)

# wine runs the test programs: a private prefix in the build tree, created by the first run
# (about 10 s) under a lock so parallel tests do not race for it.
find_program(VELMORA_WINEBOOT wineboot)
find_program(VELMORA_WINESERVER wineserver)
if(VELMORA_WINE AND VELMORA_WINEBOOT AND VELMORA_WINESERVER)
  set(VELMORA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(VELMORA_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
  # The TLS front end's state for the run (tests/testserver/tls_front.py): wine-run passes its
  # address on to the test programs.
  set(VELMORA_TLS_FRONT_STATE ${CMAKE_BINARY_DIR}/tls-front)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${VELMORA_WINE_RUN} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE_RUN})
endif()
