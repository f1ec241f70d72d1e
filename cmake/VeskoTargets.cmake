# One library per folder: include/<name>/ public, src/ private, tests/ beside them.
# Sources are globbed so that adding a file needs no edit here.

# Precompiled headers (VESKO_PCH, on in ./test.sh): much of a source's compile time goes to the
# same standard, fmt, tl::expected and GoogleTest headers. Only those go in, and the default build
# goes without, so a source that forgets an include still fails there. Building one costs about as
# much as three sources, so small targets go without.
set(VESKO_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <span>
  <string> <string_view> <thread> <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
set(VESKO_PCH_MIN_SOURCES 8)
function(vesko_precompile target)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs n)
  if(VESKO_PCH AND n GREATER_EQUAL VESKO_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${VESKO_PCH_HEADERS} ${ARG_EXTRA})
  endif()
  vesko_unity(${target})
endfunction()

# Unity builds (VESKO_UNITY, on in ./test.sh) compile a target's sources in batches, one compiler
# run per batch: the headers, templates and inline functions that sources share are then
# compiled once per batch rather than once per source. Sources must therefore not clash in their
# file-local names. Like the precompiled headers, the default build goes without, so a source
# that forgets an include still fails there.
set(VESKO_UNITY_BATCH 16 CACHE STRING "sources per unity batch (VESKO_UNITY)")
function(vesko_unity target)
  if(VESKO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VESKO_UNITY_BATCH})
    # g++ takes a batched source for a header and reports its types (coroutine frames, lambdas)
    # for holding file-local ones; in a source that is what file-local types are for.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(vesko_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/src/${ex})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs})
  if(VESKO_TSAN_SUBSET OR VESKO_BUILD_FUZZ)
    # Partial builds compile a library only when a test or fuzz target needs it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vesko_precompile(${name})
  vesko_tests(${name}_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
endfunction()

# Extra flags for test binaries only. The optimised CI stage builds its tests' own code at -O1:
# the libraries under test keep their optimisation, while test code, half of all the compiling,
# builds in two thirds of the time.
set(VESKO_TEST_CXX_FLAGS "" CACHE STRING "extra compile flags for test binaries")

# All *_test.cpp files of a folder become one GoogleTest binary. Files named *_tsan_test.cpp are the
# concurrency suites; a TSan build (VESKO_TSAN_SUBSET) builds only those.
function(vesko_tests target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(VESKO_NO_UNIT_TESTS)
    return()
  endif()
  if(VESKO_TSAN_SUBSET)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_tsan_test.cpp)
  else()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  endif()
  if(NOT tests)
    return()
  endif()
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  add_executable(${target} ${tests} ${helpers})
  target_include_directories(${target} PRIVATE ${dir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  vesko_precompile(${target} EXTRA <gtest/gtest.h> <gmock/gmock.h>)
  # g++ 12 at -O3 falsely reports overlapping copies inside libstdc++'s string insert for
  # `"text" + std::string(...)`, which the tests write everywhere; libraries keep the warning.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
    ${VESKO_TEST_CXX_FLAGS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
