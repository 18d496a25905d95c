# cmake -DFRONTEND_DIR=... -DOUT_DIR=... -DBROTLI=... -P embed_assets.cmake
# Writes OUT_DIR/embedded_assets.cpp: every served file as a brotli stream included with
# .incbin, keyed "/relative/path", sorted, with its length; and the policy digests of the
# scripts as served. The joined page script and style sheet are left in OUT_DIR/site.
cmake_minimum_required(VERSION 3.25)

# Standard Base64 of the bytes written as hex digits.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    set(chunk "")
    set(bytes 0)
    foreach(k 0 1 2)
      math(EXPR pos "${i} + ${k} * 2")
      if(pos LESS n)
        string(SUBSTRING "${hex}" ${pos} 2 b)
        string(APPEND chunk "${b}")
        math(EXPR bytes "${bytes} + 1")
      else()
        string(APPEND chunk "00")
      endif()
    endforeach()
    math(EXPR v "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR idx "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${idx} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(bytes EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(bytes EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Sources of the served files: every file is served as it is, except the page script and
# the style sheet, which are the files of app/ and styles/ joined in name order.
file(GLOB_RECURSE all RELATIVE ${FRONTEND_DIR} ${FRONTEND_DIR}/*)
set(site ${OUT_DIR}/site)
file(REMOVE_RECURSE ${site})
file(MAKE_DIRECTORY ${site})
set(files "")
set(app_parts "")
set(style_parts "")
foreach(rel ${all})
  if(rel MATCHES "^app/[^/]+\\.js$")
    list(APPEND app_parts ${rel})
  elseif(rel MATCHES "^styles/[^/]+\\.css$")
    list(APPEND style_parts ${rel})
  elseif(rel MATCHES "^(app|styles)/")
    message(FATAL_ERROR "front end: ${rel} is neither a page script part nor a style sheet part")
  else()
    list(APPEND files ${rel})
  endif()
endforeach()
foreach(joined "app.js;app_parts" "styles.css;style_parts")
  list(GET joined 0 name)
  list(GET joined 1 var)
  if(NOT ${var})
    message(FATAL_ERROR "front end: no parts for /${name}")
  endif()
  list(FIND files ${name} clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "front end: ${name} is built from its folder; remove frontend/${name}")
  endif()
  list(SORT ${var})
  set(text "")
  foreach(part ${${var}})
    file(READ ${FRONTEND_DIR}/${part} piece)
    if(NOT piece MATCHES "\n$")
      string(APPEND piece "\n")
    endif()
    string(APPEND text "${piece}")
  endforeach()
  file(WRITE ${site}/${name} "${text}")
  list(APPEND files ${name})
endforeach()
list(SORT files)

# Every file the start page names must be served.
file(READ ${FRONTEND_DIR}/index.html index_text)
string(REGEX MATCHALL "(src|href)=\"[^\"]*\"" refs "${index_text}")
foreach(ref ${refs})
  string(REGEX REPLACE "^(src|href)=\"(.*)\"$" "\\2" target "${ref}")
  if(target MATCHES "^data:")
    continue()
  endif()
  if(NOT target MATCHES "^/")
    message(FATAL_ERROR "index.html: ${ref} must name an asset by its absolute path")
  endif()
  string(SUBSTRING "${target}" 1 -1 rel_target)
  list(FIND files "${rel_target}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "index.html: ${ref} names no asset")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT_DIR}/br)
set(asm "")
set(decls "")
set(table "")
set(hashes "")
set(index 0)
foreach(rel ${files})
  if(EXISTS ${site}/${rel})
    set(src ${site}/${rel})
  else()
    set(src ${FRONTEND_DIR}/${rel})
  endif()
  set(dst ${OUT_DIR}/br/${index}.br)
  execute_process(COMMAND ${BROTLI} -f -q 11 -o ${dst} ${src} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}")
  endif()
  # The stream must give back exactly the source; its length bounds every later read.
  execute_process(COMMAND ${BROTLI} -d -f -o ${dst}.check ${dst} RESULT_VARIABLE rc)
  file(SHA256 ${src} want)
  if(rc EQUAL 0)
    file(SHA256 ${dst}.check got)
  else()
    set(got "")
  endif()
  file(REMOVE ${dst}.check)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "brotli stream of ${rel} does not decompress to its source")
  endif()
  file(SIZE ${src} length)
  string(APPEND asm "    \".balign 16\\n mavrikon_asset_${index}: .incbin \\\"${dst}\\\"\\n mavrikon_asset_${index}_end:\\n\"\n")
  string(APPEND decls "extern const unsigned char mavrikon_asset_${index}[], mavrikon_asset_${index}_end[];\n")
  string(APPEND table "    {\"/${rel}\", mavrikon_asset_${index}, mavrikon_asset_${index}_end, ${length}u},\n")
  if(rel MATCHES "\\.js$")
    file(SHA256 ${src} digest)
    hex_to_base64(${digest} b64)
    string(APPEND hashes "    \"'sha256-${b64}'\",\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the front-end folder; do not edit.
#include \"application_context.hpp\"

asm(\".section .rodata\\n\"
${asm}    \".previous\\n\");

extern \"C\" {
${decls}}

namespace application_context {
namespace {
const EmbeddedAsset ASSETS[] = {
${table}};
const std::string_view SCRIPT_HASHES[] = {
${hashes}    \"\"};
}  // namespace

EmbeddedAssets embedded_assets() {
  return EmbeddedAssets{std::span<const EmbeddedAsset>(ASSETS),
                        std::span<const std::string_view>(SCRIPT_HASHES, std::size(SCRIPT_HASHES) - 1)};
}

}  // namespace application_context
")
# Always rewritten: the compiler does not track the included streams.
file(WRITE ${OUT_DIR}/embedded_assets.cpp "${content}")
