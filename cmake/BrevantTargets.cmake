# Target helpers. Every source of src/ and tests/ is named in the CMakeLists.txt of its own folder through
# one of these, so that a file's folder says its target; brevant_check_sources() then fails the
# configuration when a source under src/ or tests/ belongs to no target.

# A static library of one area.
function(brevant_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY BREVANT_LISTED_SOURCES ${A_SOURCES})
endfunction()

# Sources of tests/ built into a helper library for the test programs.
function(brevant_test_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY BREVANT_LISTED_SOURCES ${A_SOURCES})
endfunction()

# The sanitizer options every test program runs with, as a list for ENVIRONMENT_MODIFICATION (empty
# without a sanitizer): the suppressions of third-party internals (tests/tsan.supp) and of the lifelong
# allocations of third-party runtimes (tests/lsan.supp), before any options of the caller's own (later
# ones win).
function(brevant_sanitizer_environment out)
  set(env)
  if(BREVANT_SANITIZE MATCHES "thread")
    list(APPEND env "TSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:")
  endif()
  if(BREVANT_SANITIZE MATCHES "address")
    list(APPEND env "LSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# A test that runs a test program under a command of its own (a desktop with a window manager) gets the
# same sanitizer options as the program's own tests.
function(brevant_sanitizer_properties test)
  brevant_sanitizer_environment(env)
  if(env)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "${env}")
  endif()
endfunction()

# One GoogleTest program; each of its tests is registered with CTest. SERIAL: its tests run with no other
# test at the same time (they read what the shared test desktop shows, or hold times to milliseconds).
function(brevant_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} brevant_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  brevant_sanitizer_environment(sanitizer_env)
  if(sanitizer_env)
    list(APPEND props ENVIRONMENT_MODIFICATION "${sanitizer_env}")
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  set_property(GLOBAL APPEND PROPERTY BREVANT_LISTED_SOURCES ${T_SOURCES})
endfunction()

# A helper program that tests start as a child process.
function(brevant_test_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} brevant_testsupport)
  set_property(GLOBAL APPEND PROPERTY BREVANT_LISTED_SOURCES ${T_SOURCES})
endfunction()

# Fails the configuration when a .cpp/.c file under src/ or tests/ is named by no target above.
function(brevant_check_sources)
  get_property(listed GLOBAL PROPERTY BREVANT_LISTED_SOURCES)
  set(roots src)
  if(BREVANT_BUILD_TESTS)
    list(APPEND roots tests)
  endif()
  set(stray)
  foreach(root ${roots})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*.cpp ${PROJECT_SOURCE_DIR}/${root}/*.c)
    foreach(f ${found})
      if(NOT f IN_LIST listed)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
        list(APPEND stray ${rel})
      endif()
    endforeach()
  endforeach()
  if(stray)
    list(JOIN stray "\n  " text)
    message(FATAL_ERROR "Sources that belong to no target (name each in its folder's CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

# A library that tests preload into a child process (LD_PRELOAD). It is built without sanitizers, so that
# it loads ahead of their runtimes; the tests start children with verify_asan_link_order=0.
function(brevant_test_preload name)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} SHARED ${T_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  target_link_options(${name} PRIVATE -fno-sanitize=all)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY BREVANT_LISTED_SOURCES ${T_SOURCES})
endfunction()
