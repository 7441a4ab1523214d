# Helpers shared by the component CMakeLists.

include(GoogleTest)

# yqe_add_gtest(<name> SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest executable; ctest lists each of its test cases as a test of
# its own, run in a process of its own, so `ctest -j` spreads them over the
# cores. The cases are listed when ctest runs, not at build time.
function(yqe_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT YQE_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} EXTRA_ARGS --gtest_brief=1 DISCOVERY_MODE PRE_TEST)
endfunction()

# yqe_add_py_binding(<name> SOURCES py.cc ... LIBS core ...)
# The Python-facing layer of one component: a static library that alone may
# include Python.h. The module entry links every binding registered here.
function(yqe_add_py_binding name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT YQE_BUILD_PYTHON)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC pyglue ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY YQE_PY_BINDINGS ${name})
endfunction()

# yqe_add_benchmark(<name> SOURCES ... LIBS ...)
function(yqe_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT YQE_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# yqe_soname(<var> <imported library target>)
# The runtime name (soname) of the shared library the toolchain found for
# the target, for a component that loads it on first use instead of linking.
function(yqe_soname var target)
  get_target_property(file ${target} LOCATION)
  execute_process(COMMAND ${CMAKE_READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
    message(FATAL_ERROR "cannot read the soname of ${file} (${target}; readelf: '${CMAKE_READELF}')")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  message(STATUS "${target} is loaded at run time as ${CMAKE_MATCH_1}")
endfunction()
