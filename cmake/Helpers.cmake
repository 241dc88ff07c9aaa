# zelmor_add_test(NAME src...): a GoogleTest executable linked with the core's
# internal static library (for internal routines) and registered with CTest.
function(zelmor_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelmor_internal zelmor_testing GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZELMOR_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# zelmor_add_bench(NAME src...): a Google Benchmark executable.
function(zelmor_add_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelmor_internal benchmark::benchmark benchmark::benchmark_main)
endfunction()
