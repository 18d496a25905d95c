# cmake -DROOTS_DIR=... -DOUT=... -P embed_roots.cmake
# Writes OUT: every ROOTS_DIR/*.crt (PEM), in name order, as one text and its count.
cmake_minimum_required(VERSION 3.25)
file(GLOB files ${ROOTS_DIR}/*.crt)
list(SORT files)
set(body "")
set(count 0)
foreach(f ${files})
  file(STRINGS ${f} lines)
  foreach(line ${lines})
    if(NOT line MATCHES "^[-A-Za-z0-9+/= ]*$")
      message(FATAL_ERROR "${f} is not plain PEM")
    endif()
    if(line MATCHES "^-----BEGIN CERTIFICATE-----$")
      math(EXPR count "${count} + 1")
    endif()
    string(APPEND body "    \"${line}\\n\"\n")
  endforeach()
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from Debian's ca-certificates; do not edit.
#include <cstddef>
#include <string_view>

namespace http::compiled_roots {
extern const std::string_view PEM;
extern const std::size_t COUNT;
const std::string_view PEM =
${body}    \"\";
const std::size_t COUNT = ${count};
}  // namespace http::compiled_roots
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
