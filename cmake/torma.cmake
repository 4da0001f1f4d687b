# torma_module(<module name> [RECURSE] [SOURCES ...] [DEPS <modules>...]
#              [LIBS <other libraries>...] [TEST_LIBS ...]
#              [TEST_DEPS <targets the tests load at run time>...])
#
# Declares one module: build/lib/<module name>.so (flat, dotted name), linked to the modules
# it imports (DEPS) and to every other library it uses (LIBS), all named here. SOURCES default
# to the folder's *.cpp files that are not tests; with RECURSE, those of its subfolders too
# (a module whose files are grouped in subfolders). The *_test.cpp files found the same way
# become one GoogleTest program whose cases are registered with CTest, labelled with the
# module name (ctest -L <module name>). TEST_DEPS are built before the tests.
function(torma_module name)
  cmake_parse_arguments(TM "RECURSE" "" "SOURCES;DEPS;LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
  if(TM_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  if(NOT TM_SOURCES)
    file(${glob} TM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER TM_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_library(${name} SHARED ${TM_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME ${name}
    BUILD_RPATH "$ORIGIN;${TORMA_DUCKDB_LIB_DIR}"
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${TM_DEPS} ${TM_LIBS})
  # The product's tool modules are those of the tools folder; the tool registry is built
  # knowing them (torma_write_tool_module_list), so that one missing from lib/ is an error.
  if(name MATCHES "^torma\\.pipeline\\.tools\\.[a-z0-9_]+$" AND
     CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/src/torma/pipeline/tools/")
    set_property(GLOBAL APPEND PROPERTY TORMA_TOOL_MODULES ${name})
  endif()

  file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    set(test_target ${name}.tests)
    add_executable(${test_target} ${tests})
    set_target_properties(${test_target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      BUILD_RPATH "${CMAKE_BINARY_DIR}/lib;${TORMA_DUCKDB_LIB_DIR}")
    target_link_libraries(${test_target} PRIVATE ${name} ${TM_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test_target} PRIVATE
      TORMA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TORMA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(TM_TEST_DEPS)
      add_dependencies(${test_target} ${TM_TEST_DEPS})
    endif()
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES LABELS ${name})
  endif()
endfunction()

# Writes gen/torma/pipeline/tool/built_tool_modules.h: the tool modules declared so far, in
# name order. Called once every module is declared; the file changes only when the list does.
function(torma_write_tool_module_list)
  get_property(modules GLOBAL PROPERTY TORMA_TOOL_MODULES)
  list(SORT modules)
  list(LENGTH modules count)
  set(entries "")
  foreach(module ${modules})
    string(APPEND entries "    \"${module}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gen/torma/pipeline/tool/built_tool_modules.h CONTENT
"#pragma once
// Written by the build: the tool modules it makes, in name order.
#include <array>
#include <string_view>

namespace torma::pipeline {

inline constexpr std::array<std::string_view, ${count}> BUILT_TOOL_MODULES = {
${entries}};

}  // namespace torma::pipeline
" @ONLY)
endfunction()
