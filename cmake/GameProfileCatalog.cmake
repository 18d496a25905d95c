# The game profile's built-in catalogue: a JSON data file compiled into the core as one
# string. Configure runs again when the file changes.
set(MAVRIKON_CATALOG_JSON ${CMAKE_SOURCE_DIR}/src/game_profile/catalog.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MAVRIKON_CATALOG_JSON})
file(READ ${MAVRIKON_CATALOG_JSON} MAVRIKON_CATALOG_TEXT)
set(MAVRIKON_CATALOG_CPP ${CMAKE_BINARY_DIR}/generated/game_profile_catalog.cpp)
file(CONFIGURE OUTPUT ${MAVRIKON_CATALOG_CPP}
  CONTENT "// Generated from src/game_profile/catalog.json; do not edit.\n#include <string_view>\nnamespace game_profile::model {\nextern const std::string_view CATALOG_TEXT;\nconst std::string_view CATALOG_TEXT = R\"catalog(@MAVRIKON_CATALOG_TEXT@)catalog\";\n}  // namespace game_profile::model\n"
  @ONLY)
target_sources(mavrikon_core PRIVATE ${MAVRIKON_CATALOG_CPP})
