# Helpers that give every component and test the same shape.

# Build speed. Most of a compile here is parsing the same headers (the standard library, fmt,
# Asio, json, GoogleTest), so each target parses them once: in its precompiled header, and in
# unity batches of a few .cpp files per translation unit. Names local to a .cpp file (anonymous
# namespace, static) must therefore be unique within their target. Sources with their own
# compile definitions or options are left out of the batches by CMake.
#
# Bigger batches cost less in all: at -O0 under the sanitizers two thirds of a batch's time is
# generating code, and every batch emits its own copy of each inline function and template it
# uses. So every library and test executable is one batch (a second batch of the same target
# parsed and emitted its neighbour's templates again: src/cli's two took a fifth more than one);
# a library with its own reason to split says so with BATCH.
option(VELLOMAR_UNITY "Compile each target in unity batches" ON)
set(VELLOMAR_UNITY_BATCH 32 CACHE STRING "Source files per unity batch")
set(VELLOMAR_UNITY_BATCH_LIB 64 CACHE STRING "Source files per unity batch of a library")

# vellomar_build_speed(<target> [PCH <header> | PCH_FROM <target>] [BATCH <n>])
function(vellomar_build_speed target)
  cmake_parse_arguments(S "" "PCH;PCH_FROM;BATCH" "" ${ARGN})
  if(S_PCH)
    target_precompile_headers(${target} PRIVATE ${S_PCH})
  elseif(S_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${S_PCH_FROM})
  endif()
  if(NOT S_BATCH)
    set(S_BATCH ${VELLOMAR_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELLOMAR_UNITY} UNITY_BUILD_BATCH_SIZE ${S_BATCH})
  # In a batch every .cpp file counts as a header of the batch file, so g++ reports the types
  # of a file's anonymous namespace as if a header used them.
  if(VELLOMAR_UNITY)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vellomar_component(<name> SOURCES ... DEPS ... [PCH <header> | PCH_FROM <target>] [BATCH <n>]):
# static library vellomar_<name>, alias vellomar::<name>. A component whose files share a heavy
# header (json, Asio) names its own precompiled header or reuses one that holds it (the gateway's
# libraries share vellomar_gateway_pch's); the others reuse core's.
function(vellomar_component name)
  cmake_parse_arguments(C "" "PCH;PCH_FROM;BATCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vellomar_${name} STATIC ${C_SOURCES})
  add_library(vellomar::${name} ALIAS vellomar_${name})
  target_include_directories(vellomar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vellomar_${name} PRIVATE ${VELLOMAR_WARNINGS})
  target_link_libraries(vellomar_${name} PUBLIC dep::headers ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  if(NOT C_BATCH)
    set(C_BATCH ${VELLOMAR_UNITY_BATCH_LIB})
  endif()
  if(C_PCH)
    vellomar_build_speed(vellomar_${name} PCH ${C_PCH} BATCH ${C_BATCH})
  else()
    if(NOT C_PCH_FROM)
      set(C_PCH_FROM vellomar_core)
    endif()
    vellomar_build_speed(vellomar_${name} PCH_FROM ${C_PCH_FROM} BATCH ${C_BATCH})
  endif()
endfunction()

# vellomar_entry_for(<name> <list of name=number> <default> <out>): the number <name> has in the list.
function(vellomar_entry_for name entries default out)
  set(value ${default})
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The sanitizers find their symbolizer on PATH only under its plain name and reject Debian's link to
# it, and then print bare addresses; named here, a report names every function (and, in code built
# with line tables, its file and line).
# VELLOMAR_TEST_SANITIZER_ENV is what every sanitized test runs with.
set(VELLOMAR_TEST_SANITIZER_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
find_program(VELLOMAR_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
if(VELLOMAR_SYMBOLIZER)
  list(APPEND VELLOMAR_TEST_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${VELLOMAR_SYMBOLIZER}")
endif()

# vellomar_test(<component> SOURCES ... LIBS ... [PCH <header>] [BATCH <n>] [SHARDS <n>]): one
# GoogleTest executable per component, run by CTest as <n> shards (default: its entry in
# VELLOMAR_TEST_SHARDS, else 1), each with its entry in VELLOMAR_TEST_COST. Its precompiled
# header is the test support one unless it names its own.
# APART names test suites that run as tests of their own (<name>.<suite>), beside the rest: a
# suite whose set-up is long (building images) then does not add it to the rest's time.
function(vellomar_test name)
  cmake_parse_arguments(T "" "PCH;BATCH;SHARDS" "SOURCES;LIBS;APART" ${ARGN})
  add_executable(${name}_tests ${T_SOURCES})
  target_compile_options(${name}_tests PRIVATE ${VELLOMAR_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} vellomar_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_PCH)
    vellomar_build_speed(${name}_tests PCH ${T_PCH} BATCH ${T_BATCH})
  else()
    vellomar_build_speed(${name}_tests PCH_FROM vellomar_testsupport BATCH ${T_BATCH})
  endif()
  # Position-dependent test executables start in a third of the time: the dynamic loader has
  # far fewer relocations to apply, and every shard pays the start.
  target_link_options(${name}_tests PRIVATE -no-pie)
  # One process per shard rather than one per test case: a case costs its executable's start
  # once instead of once per case, and GoogleTest still prints every case. Shards run in parallel.
  if(NOT T_SHARDS)
    vellomar_entry_for(${name} "${VELLOMAR_TEST_SHARDS}" 1 T_SHARDS)
  endif()
  # A fresh build directory has no timings of earlier runs, so CTest would start the tests in the
  # order they were declared; the long ones are named to start first, so none begins at the end.
  vellomar_entry_for(${name} "${VELLOMAR_TEST_COST}" 0 T_COST)
  set(test_env "VELLOMAR_BUILD_DIR=${PROJECT_BINARY_DIR};VELLOMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};${VELLOMAR_TEST_SANITIZER_ENV}")
  set(rest_filter "")
  if(T_APART)
    list(JOIN T_APART ".*:" apart)
    set(rest_filter "--gtest_filter=-${apart}.*")
    foreach(suite IN LISTS T_APART)
      vellomar_entry_for(${name}.${suite} "${VELLOMAR_TEST_COST}" 0 suite_cost)
      add_test(NAME ${name}.${suite} COMMAND ${name}_tests --gtest_color=no --gtest_filter=${suite}.*)
      set_tests_properties(${name}.${suite} PROPERTIES COST ${suite_cost} ENVIRONMENT "${test_env}")
    endforeach()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    if(T_SHARDS EQUAL 1)
      set(test_name ${name})
    else()
      set(test_name ${name}.${i})
    endif()
    add_test(NAME ${test_name} COMMAND ${name}_tests --gtest_color=no ${rest_filter})
    set_tests_properties(${test_name} PROPERTIES COST ${T_COST}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i};${test_env}")
  endforeach()
endfunction()

# header_check: every header under src/ compiled on its own, without a precompiled header or a
# unity neighbour, so a header that misses an include of its own fails the build.
function(vellomar_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*.hpp)
  # A precompiled header is already compiled on its own for its target.
  list(FILTER headers EXCLUDE REGEX "(^|/)pch\\.hpp$")
  # The json stand-in is reached only through the include path, in front of the packaged header.
  list(FILTER headers EXCLUDE REGEX "^json/include/")
  set(units "")
  foreach(h IN LISTS headers)
    set(unit ${PROJECT_BINARY_DIR}/header_check/${h}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${h}\"\n" @ONLY)
    list(APPEND units ${unit})
  endforeach()
  # Outside `all`: it was a fifth of a clean test build. `make check-headers` builds it.
  add_library(header_check OBJECT EXCLUDE_FROM_ALL ${units})
  target_include_directories(header_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(header_check PRIVATE dep::headers)
  # Parsing is what is checked; nothing here is linked or run.
  target_compile_options(header_check PRIVATE ${VELLOMAR_WARNINGS} -O0 -g0 -fno-sanitize=all)
  set_target_properties(header_check PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
