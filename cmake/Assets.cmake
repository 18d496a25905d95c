# The front end's files, brotli-compressed at build time into a table linked into the core;
# frontend/app/*.js and frontend/styles/*.css are joined into /app.js and /styles.css.
# Script digests for the page security policy are computed here from the same files.
find_program(BROTLI_PROGRAM brotli REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

file(GLOB_RECURSE MAVRIKON_FRONTEND_FILES CONFIGURE_DEPENDS ${MAVRIKON_ROOT}/frontend/*)
set(MAVRIKON_ASSETS_DIR ${CMAKE_BINARY_DIR}/assets)
set(MAVRIKON_ASSETS_CPP ${MAVRIKON_ASSETS_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${MAVRIKON_ASSETS_CPP}
  BYPRODUCTS ${MAVRIKON_ASSETS_DIR}/site/app.js ${MAVRIKON_ASSETS_DIR}/site/styles.css
  COMMAND ${CMAKE_COMMAND}
    -DFRONTEND_DIR=${MAVRIKON_ROOT}/frontend
    -DOUT_DIR=${MAVRIKON_ASSETS_DIR}
    -DBROTLI=${BROTLI_PROGRAM}
    -P ${MAVRIKON_ROOT}/cmake/embed_assets.cmake
  DEPENDS ${MAVRIKON_FRONTEND_FILES} ${MAVRIKON_ROOT}/cmake/embed_assets.cmake
  COMMENT "Compressing the front-end assets"
  VERBATIM)
target_sources(${MAVRIKON_CORE_TARGET} PRIVATE ${MAVRIKON_ASSETS_CPP})
target_link_libraries(${MAVRIKON_CORE_TARGET} PUBLIC PkgConfig::BROTLIDEC)

# The window icon: icons/32x32.png as raw RGBA pixels, decoded when the program is built.
set(MAVRIKON_WINDOW_ICON_CPP ${MAVRIKON_ASSETS_DIR}/window_icon.cpp)
add_custom_command(
  OUTPUT ${MAVRIKON_WINDOW_ICON_CPP}
  COMMAND /usr/bin/python3 ${MAVRIKON_ROOT}/scripts/make_icons.py --window-icon
    ${MAVRIKON_ROOT}/icons/32x32.png ${MAVRIKON_WINDOW_ICON_CPP}
  DEPENDS ${MAVRIKON_ROOT}/icons/32x32.png ${MAVRIKON_ROOT}/scripts/make_icons.py
  COMMENT "Reading the window icon"
  VERBATIM)
target_sources(${MAVRIKON_CORE_TARGET} PRIVATE ${MAVRIKON_WINDOW_ICON_CPP})
