# cmake -DFRONTEND_DIR=... -DOUT_DIR=... -DBROTLI=... -P embed_assets.cmake
# Writes OUT_DIR/embedded_assets.cpp: every file under FRONTEND_DIR as a brotli stream
# included with .incbin, keyed "/relative/path", sorted; and the policy digests of scripts.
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

file(GLOB_RECURSE files RELATIVE ${FRONTEND_DIR} ${FRONTEND_DIR}/*)
list(SORT files)
file(MAKE_DIRECTORY ${OUT_DIR}/br)
set(asm "")
set(decls "")
set(table "")
set(hashes "")
set(index 0)
foreach(rel ${files})
  set(src ${FRONTEND_DIR}/${rel})
  set(dst ${OUT_DIR}/br/${index}.br)
  execute_process(COMMAND ${BROTLI} -f -q 11 -o ${dst} ${src} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}")
  endif()
  string(APPEND asm "    \".balign 16\\n mavrikon_asset_${index}: .incbin \\\"${dst}\\\"\\n mavrikon_asset_${index}_end:\\n\"\n")
  string(APPEND decls "extern const unsigned char mavrikon_asset_${index}[], mavrikon_asset_${index}_end[];\n")
  string(APPEND table "    {\"/${rel}\", mavrikon_asset_${index}, mavrikon_asset_${index}_end},\n")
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
