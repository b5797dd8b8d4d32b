# Helpers that give every component and test the same shape.

# vellomar_component(<name> SOURCES ... DEPS ...): static library vellomar_<name>, alias vellomar::<name>.
function(vellomar_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vellomar_${name} STATIC ${C_SOURCES})
  add_library(vellomar::${name} ALIAS vellomar_${name})
  target_include_directories(vellomar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vellomar_${name} PRIVATE ${VELLOMAR_WARNINGS})
  target_link_libraries(vellomar_${name} PUBLIC dep::headers ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  if(NOT name STREQUAL "core")
    target_precompile_headers(vellomar_${name} REUSE_FROM vellomar_core)
  endif()
endfunction()

# vellomar_test(<component> SOURCES ... LIBS ...): one GoogleTest executable per component.
function(vellomar_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${T_SOURCES})
  target_compile_options(${name}_tests PRIVATE ${VELLOMAR_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} vellomar_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_tests REUSE_FROM vellomar_testsupport)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VELLOMAR_BUILD_DIR=${PROJECT_BINARY_DIR};VELLOMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
