# The HTTP client's compiled-in roots: the certificates of Debian's ca-certificates package,
# as shipped (not the machine's edited store), made into a source file at build time.
set(MAVRIKON_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB MAVRIKON_ROOT_FILES CONFIGURE_DEPENDS ${MAVRIKON_ROOTS_DIR}/*.crt)
if(NOT MAVRIKON_ROOT_FILES)
  message(FATAL_ERROR "No root certificates in ${MAVRIKON_ROOTS_DIR}: install Debian's ca-certificates")
endif()
list(SORT MAVRIKON_ROOT_FILES)
set(MAVRIKON_ROOTS_CPP ${CMAKE_BINARY_DIR}/roots/compiled_roots.cpp)
add_custom_command(
  OUTPUT ${MAVRIKON_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${MAVRIKON_ROOTS_DIR} -DOUT=${MAVRIKON_ROOTS_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${MAVRIKON_ROOT_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  COMMENT "Compiling in the root certificates"
  VERBATIM)
target_sources(mavrikon_core PRIVATE ${MAVRIKON_ROOTS_CPP})
