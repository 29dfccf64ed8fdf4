# Configures the source tree with unusable catalogue base URLs: each must stop the configure
# with the explanation. Run with -DSOURCE_DIR=... -DWORK_DIR=... -P bad_base_url.cmake
# Four configures of at most 60 s each fit the test's TIMEOUT of 300 s.
foreach(url "ftp://x/" "http://host.example" "https:///" "downloads.example/")
  file(REMOVE_RECURSE "${WORK_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" "-DCATALOGUE_BASE_URL=${url}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(rc EQUAL 0)
    message(FATAL_ERROR "configure accepted CATALOGUE_BASE_URL=${url}")
  endif()
  string(FIND "${err}" "CATALOGUE_BASE_URL must be an http:// or https:// URL" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configure with CATALOGUE_BASE_URL=${url} failed without the explanation:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
