# The on-device accessibility helper: assembled from its Dalvik source with smali (API 23,
# DEX 035) at build time and linked into the core as bytes (adb::accessibility_helper).
find_program(MAVRIKON_SMALI smali)
if(NOT MAVRIKON_SMALI)
  message(FATAL_ERROR "smali not found: install Debian's libsmali-java (scripts/install-deps.sh)")
endif()
set(MAVRIKON_HELPER_SOURCE ${MAVRIKON_ROOT}/android/accessibility/Snapshot.smali)
set(MAVRIKON_HELPER_DEX ${CMAKE_BINARY_DIR}/accessibility/Snapshot.dex)
add_custom_command(
  OUTPUT ${MAVRIKON_HELPER_DEX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/accessibility
  COMMAND ${MAVRIKON_SMALI} assemble --api 23 -o ${MAVRIKON_HELPER_DEX} ${MAVRIKON_HELPER_SOURCE}
  DEPENDS ${MAVRIKON_HELPER_SOURCE}
  COMMENT "Assembling the accessibility helper"
  VERBATIM)
set(MAVRIKON_HELPER_CPP ${CMAKE_BINARY_DIR}/accessibility/helper_bytes.cpp)
file(WRITE ${MAVRIKON_HELPER_CPP}.in
"// Generated: the accessibility helper's DEX bytes.
asm(\".section .rodata\\n\"
    \".global mavrikon_accessibility_dex\\n\"
    \".global mavrikon_accessibility_dex_end\\n\"
    \".balign 16\\n\"
    \"mavrikon_accessibility_dex:\\n\"
    \".incbin \\\"${MAVRIKON_HELPER_DEX}\\\"\\n\"
    \"mavrikon_accessibility_dex_end:\\n\"
    \".byte 0\\n\"
    \".previous\\n\");
")
configure_file(${MAVRIKON_HELPER_CPP}.in ${MAVRIKON_HELPER_CPP} COPYONLY)
set_source_files_properties(${MAVRIKON_HELPER_CPP} PROPERTIES OBJECT_DEPENDS ${MAVRIKON_HELPER_DEX})
add_custom_target(mavrikon_accessibility_dex DEPENDS ${MAVRIKON_HELPER_DEX})
target_sources(${MAVRIKON_CORE_TARGET} PRIVATE ${MAVRIKON_HELPER_CPP})
add_dependencies(${MAVRIKON_CORE_TARGET} mavrikon_accessibility_dex)
