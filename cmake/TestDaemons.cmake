# velmora_reap_daemons(TEST): for a test that starts daemons (nginx through scripts/mirror.sh, a
# tmux server, wine). ctest's timeout kills the test and its children, but not what daemonised
# itself before the test's EXIT trap ran; such a leftover keeps a fixed port and its lock for the
# next run. The test's environment gets a tag that its daemons inherit, and a cleanup test of the
# same labels (a ctest fixture: it runs after the test, however the test ended) kills whatever
# still carries the tag. Linux only (it reads /proc).
function(velmora_reap_daemons test)
  set(tag "${CMAKE_BINARY_DIR}:${test}")
  get_test_property(${test} LABELS labels)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VELMORA_TEST_TAG=${tag}")
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${test}.daemons)
  add_test(NAME ${test}.reap_daemons
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/reap_leftovers.sh "${tag}")
  set_tests_properties(${test}.reap_daemons PROPERTIES FIXTURES_CLEANUP ${test}.daemons TIMEOUT 30)
  if(labels)
    set_tests_properties(${test}.reap_daemons PROPERTIES LABELS "${labels}")
  endif()
endfunction()
