# One static library per subsystem folder; every .cpp in the folder belongs to it.
function(bc_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(bc_${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(bc_${name} INTERFACE) # a subsystem not written yet
    set(scope INTERFACE)
  endif()
  target_include_directories(bc_${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(bc_${name} ${scope} ${ARG_DEPS})
endfunction()

# One GoogleTest program per test folder; every .cpp in it is a test file. BC_TEST_SUITES, when
# set, names the only folders built (the ThreadSanitizer build keeps platform and engine).
# LABELS go on every test of the suite (e.g. e2e, which the sanitizer builds leave out).
function(bc_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  if(BC_TEST_SUITES AND NOT name IN_LIST BC_TEST_SUITES)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} bc_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  bc_set_test_property(${name} "" LABELS ${name} ${ARG_LABELS})
endfunction()

# bc_test_lock(suite REGEX lock...): tests of test_<suite> whose names match REGEX never run at
# the same time as other tests holding one of the locks (ctest -j). For what tests share beyond
# their own temporary folders: a fixed mount point, the per-user inotify watch limit, a daemon.
# Call it in the suite's CMakeLists.txt, after bc_test_suite.
function(bc_test_lock suite regex)
  bc_set_test_property(${suite} "${regex}" RESOURCE_LOCK ${ARGN})
endfunction()

# Sets a property of the tests of test_<suite> whose names match regex (all when empty). The
# names are known only once the suite has been listed, so this runs at ctest time, from a file
# included after gtest_discover_tests' own (which fills test_<suite>_TESTS).
function(bc_set_test_property suite regex property)
  if(NOT TARGET test_${suite})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${suite}_${property}_${regex}" id)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${id}.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS test_${suite}_TESTS)\n"
    "  if(t MATCHES [==[${regex}]==])\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES ${property} \"${ARGN}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
