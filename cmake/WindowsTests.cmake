# GoogleTest for the Windows build, compiled from the Debian sources (/usr/src/googletest), and a
# gtest_discover_tests that registers each test program as ONE ctest run under wine: a wine start
# costs about a second, so starting it once per test case would cost minutes.
set(VELMORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${VELMORA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${VELMORA_GOOGLETEST_SOURCE} (install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${VELMORA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Only the arguments the test folders use are understood; TIMEOUT is per program here.
function(gtest_discover_tests target)
  cmake_parse_arguments(A "" "DISCOVERY_TIMEOUT;DISCOVERY_MODE" "PROPERTIES" ${ARGN})
  add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
  set(props ${A_PROPERTIES})
  list(FIND props TIMEOUT at)
  if(NOT at EQUAL -1)
    list(REMOVE_AT props ${at})
    list(REMOVE_AT props ${at})
  endif()
  # The slowest program takes under a minute under wine; a hang should not cost a quarter of an hour.
  set_tests_properties(${target} PROPERTIES TIMEOUT 300 ${props})
  # A crash in a worker thread has been seen to end a program under wine with status 0, its
  # GoogleTest summary and XML report missing: wine's own crash message fails the run instead.
  set_property(TEST ${target} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "wine: Unhandled ")
  # A program with the test server gets its HTTPS from the run's TLS front end (tests/testserver).
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(velmora_testserver IN_LIST libs AND VELMORA_WINE_RUN)
    set_property(TEST ${target} APPEND PROPERTY FIXTURES_REQUIRED velmora_tls_front)
  endif()
endfunction()
