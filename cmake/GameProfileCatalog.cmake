# The game profile's built-in catalogue, generated at build time from the one game-data file
# (src/game_profile/catalog.json) that also gives the front end's library its tables.
find_program(MAVRIKON_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MAVRIKON_PYTHON3)
  message(FATAL_ERROR "/usr/bin/python3 is needed to generate the game profile catalogue")
endif()
set(MAVRIKON_CATALOG_JSON ${MAVRIKON_ROOT}/src/game_profile/catalog.json)
set(MAVRIKON_GAME_DATA_SCRIPT ${MAVRIKON_ROOT}/scripts/game_data.py)
set(MAVRIKON_CATALOG_CPP ${CMAKE_BINARY_DIR}/generated/game_profile_catalog.cpp)
add_custom_command(OUTPUT ${MAVRIKON_CATALOG_CPP}
  COMMAND ${MAVRIKON_PYTHON3} ${MAVRIKON_GAME_DATA_SCRIPT} cpp ${MAVRIKON_CATALOG_CPP}
  DEPENDS ${MAVRIKON_CATALOG_JSON} ${MAVRIKON_GAME_DATA_SCRIPT}
  COMMENT "Generating the game profile catalogue"
  VERBATIM)
target_sources(${MAVRIKON_CORE_TARGET} PRIVATE ${MAVRIKON_CATALOG_CPP})
