# velmora-catalogue: writes the download catalogue JSON for a folder of installers (mirrors, demo).
add_library(velmora_catalogue_tool STATIC
  ${CMAKE_CURRENT_LIST_DIR}/catalogue/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue/file_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue/catalogue_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue/download_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue/catalogue_builder.cpp)
target_include_directories(velmora_catalogue_tool PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmora_catalogue_tool PUBLIC velmora_options velmora_common velmora_api
  PRIVATE velmora_digest velmora_files)

add_executable(velmora-catalogue ${CMAKE_CURRENT_LIST_DIR}/make_catalogue.cpp)
target_link_libraries(velmora-catalogue PRIVATE velmora_catalogue_tool)
