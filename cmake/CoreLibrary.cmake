# The core library: every module under src/ except the process entry and the desktop shell,
# with the libraries it links and the sources generated for it. Shared by the program's build
# and the fuzz build; the includer sets MAVRIKON_ROOT (the source tree) and
# MAVRIKON_CORE_TARGET (the library's name).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# Images are decoded and encoded through libpng (util/png), never OpenCV's codec module:
# Debian builds that module with GDAL, Poppler, HDF5 and more, which the program would load.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
find_package(PNG REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

file(GLOB_RECURSE MAVRIKON_CORE_SOURCES CONFIGURE_DEPENDS ${MAVRIKON_ROOT}/src/*.cpp)
list(FILTER MAVRIKON_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
list(FILTER MAVRIKON_CORE_SOURCES EXCLUDE REGEX "/src/shell/")
add_library(${MAVRIKON_CORE_TARGET} STATIC ${MAVRIKON_CORE_SOURCES})
target_include_directories(${MAVRIKON_CORE_TARGET} PUBLIC ${MAVRIKON_ROOT}/src)
# Development-tree look-ups use these, never the working directory.
mavrikon_path_header(${MAVRIKON_CORE_TARGET} PUBLIC build_trees.h
  MAVRIKON_SOURCE_TREE=${MAVRIKON_ROOT}
  MAVRIKON_BUILD_TREE=${CMAKE_BINARY_DIR})
target_link_libraries(${MAVRIKON_CORE_TARGET} PUBLIC
  Threads::Threads SQLite::SQLite3 ZLIB::ZLIB OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  ${OpenCV_LIBS} PNG::PNG nlohmann_json::nlohmann_json yaml-cpp fmt::fmt pugixml::pugixml
  PkgConfig::PCRE2 PkgConfig::ICU PkgConfig::LIBDEFLATE ${CMAKE_DL_LIBS})

include(${MAVRIKON_ROOT}/cmake/Assets.cmake)
include(${MAVRIKON_ROOT}/cmake/GameProfileCatalog.cmake)
include(${MAVRIKON_ROOT}/cmake/RootCertificates.cmake)
include(${MAVRIKON_ROOT}/cmake/AccessibilityHelper.cmake)
# The workshop catalogue is linked into the core byte for byte from the front end's copy.
set_source_files_properties(${MAVRIKON_ROOT}/src/workshop.cpp PROPERTIES
  OBJECT_DEPENDS ${MAVRIKON_ROOT}/frontend/workshop-upgrades.json)
