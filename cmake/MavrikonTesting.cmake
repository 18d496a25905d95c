# Test code is compiled for a quick build, the program's own code as it ships: at -O1 a test
# file compiles in half the time it takes at -O2, with the same debug information.
set(MAVRIKON_TEST_COMPILE_OPTIONS -O1)

# Shared test support (fakes, temporary folders, fixtures) for every suite.
file(GLOB MAVRIKON_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(mavrikon_test_support STATIC ${MAVRIKON_TEST_SUPPORT_SOURCES})
# Every test program's process is set up as the program's is (an object library, so it is linked
# whether or not anything names it).
add_library(mavrikon_test_process OBJECT ${CMAKE_SOURCE_DIR}/tests/support/process/sigpipe.cpp)
target_link_libraries(mavrikon_test_process PRIVATE mavrikon_core)
target_compile_options(mavrikon_test_support PRIVATE ${MAVRIKON_TEST_COMPILE_OPTIONS})
target_include_directories(mavrikon_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(mavrikon_test_support PUBLIC mavrikon_core GTest::gtest GTest::gmock)
mavrikon_path_header(mavrikon_test_support PUBLIC test_paths.h
  MAVRIKON_TESTS_DIR=${CMAKE_SOURCE_DIR}/tests
  MAVRIKON_EXE=$<TARGET_FILE:mavrikon>
  MAVRIKON_PYTHON=/usr/bin/python3)

# mavrikon_shared_test_name(SOURCE OUT): the name of the object library that holds SOURCE.
function(mavrikon_shared_test_name src out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(MAKE_C_IDENTIFIER "shared_${rel}" lib)
  set(${out} ${lib} PARENT_SCOPE)
endfunction()
# mavrikon_shared_test_object(SOURCE OUT): that object library, made on first use.
function(mavrikon_shared_test_object src out)
  mavrikon_shared_test_name(${src} lib)
  if(NOT TARGET ${lib})
    add_library(${lib} OBJECT ${src})
    target_link_libraries(${lib} PUBLIC mavrikon_test_support)
    target_compile_options(${lib} PRIVATE ${MAVRIKON_TEST_COMPILE_OPTIONS})
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# mavrikon_gtest(NAME LABEL src...): one GoogleTest program whose cases carry LABEL.
function(mavrikon_gtest name label)
  # A source still being written in a shared work tree must not break everyone's configure.
  set(sources "")
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path})
      list(APPEND sources ${src})
    else()
      message(WARNING "${name}: missing test source ${src}")
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  # A source named by its full path serves several programs (fixtures of another suite, the
  # fault lives): it is compiled once, into an object library every program that names it links.
  set(own "")
  set(shared "")
  foreach(src ${sources})
    if(IS_ABSOLUTE ${src})
      mavrikon_shared_test_object(${src} lib)
      list(APPEND shared ${lib})
    else()
      # The suite's own source that other suites (configured before it) already share.
      mavrikon_shared_test_name(${CMAKE_CURRENT_SOURCE_DIR}/${src} lib)
      if(TARGET ${lib})
        list(APPEND shared ${lib})
        continue()
      endif()
      list(APPEND own ${src})
    endif()
  endforeach()
  add_executable(${name} ${own})
  target_compile_options(${name} PRIVATE ${MAVRIKON_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE mavrikon_test_support mavrikon_test_process GTest::gtest_main ${shared})
  if(TARGET mavrikon_shell)
    target_link_libraries(${name} PRIVATE mavrikon_shell)
  endif()
  add_dependencies(${name} mavrikon)
  # A suite whose cases run longer than ctest's default limit sets MAVRIKON_GTEST_TIMEOUT first;
  # its cases are started before the short ones, so they do not stretch the run at its end.
  if(DEFINED MAVRIKON_GTEST_TIMEOUT)
    gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT ${MAVRIKON_GTEST_TIMEOUT}
      COST ${MAVRIKON_GTEST_TIMEOUT} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# mavrikon_pytest(NAME LABEL script): a Python test program run with Debian's interpreter.
function(mavrikon_pytest name label script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script})
  set_tests_properties(${name} PROPERTIES LABELS ${label})
endfunction()

# mavrikon_window_suite(NAME SCRIPT PARTS LABELS TIMEOUT ENVIRONMENT): a window suite that starts
# the program many times, as PARTS tests NAME_1 … NAME_n labelled LABELS and "window". Each part
# runs every n-th case (tests/support/webview.py main) under a time limit of its own.
function(mavrikon_window_suite name script parts labels timeout environment)
  foreach(k RANGE 1 ${parts})
    add_test(NAME ${name}_${k} COMMAND /usr/bin/python3 ${script})
    set_tests_properties(${name}_${k} PROPERTIES LABELS "${labels};window" TIMEOUT ${timeout}
      ENVIRONMENT "${environment};MAVRIKON_SHARD=${k}/${parts}")
  endforeach()
endfunction()
