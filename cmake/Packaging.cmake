# Install rules and the portable package. The program saves its downloads in the folder that
# holds its executable, so it ships as a self-contained folder with the executable at the top:
#   cmake --install build/release --prefix DIR      -> DIR/velmora580-downloader, DIR/README.md
#   cmake --build build/release --target package    -> build/release/package/*.tar.gz
#   cmake --build build/windows --target package    -> build/windows/package/*-windows-x86_64.zip
# The catalogue tool is for mirror operators and installs only on request:
#   cmake --install build/release --prefix DIR --component tools   -> DIR/tools/velmora-catalogue

install(TARGETS velmora580-downloader RUNTIME DESTINATION . COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT program)
if(VELMORA_BUILD_TOOLS)
  install(TARGETS velmora-catalogue RUNTIME DESTINATION tools COMPONENT tools EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME velmora580-downloader)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Downloader for the Velmora 580 installers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Windows users unpack ZIP files; everyone else gets a tarball.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
# A package built for a mirror says so in its name, so it is not mistaken for the public one
# (the URL below is the default of CATALOGUE_BASE_URL in the top CMakeLists.txt).
if(CATALOGUE_BASE_URL STREQUAL "https://downloads.velmora.example/")
  set(_velmora_flavour "")
else()
  set(_velmora_flavour "-mirror")
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _velmora_platform)
set(CPACK_PACKAGE_FILE_NAME
    "velmora580-downloader-${PROJECT_VERSION}${_velmora_flavour}-${_velmora_platform}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
