# Helpers shared by the module CMakeLists.txt files.
include(GoogleTest)

# kestrovia_add_test(<name> SOURCES <files...> LIBS <targets...> [INTEGRATION] [PROPERTIES <ctest props...>])
# A GoogleTest program whose cases are registered one by one with CTest.
# Unit tests (the default) carry the label "unit" and are also built and run under the
# sanitizers; INTEGRATION tests (real peers, long runs) carry the label "integration".
function(kestrovia_add_test name)
  cmake_parse_arguments(T "INTEGRATION" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTROVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTROVIA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_INTEGRATION)
    set(label integration)
  else()
    set(label unit)
    set_property(GLOBAL APPEND PROPERTY KESTROVIA_UNIT_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${label} ${T_PROPERTIES})
endfunction()

# kestrovia_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(kestrovia_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE
    KESTROVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTROVIA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Called once at the end of the top-level file: the target "unit_tests" builds every unit test.
function(kestrovia_finish_targets)
  get_property(unit_tests GLOBAL PROPERTY KESTROVIA_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(unit_tests)
    add_dependencies(unit_tests ${unit_tests})
  endif()
endfunction()
