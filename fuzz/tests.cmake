# The fuzzers' short form in ctest: their own clang build (fixture), then
# 30 s a target. The long form is `fuzz/run --seconds 1200`.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
# The same build folder as `make fuzz`, so a tree that was fuzzed builds nothing again.
set(fuzz_build ${PROJECT_SOURCE_DIR}/build-fuzz)
add_test(NAME fuzz_build COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run --build ${fuzz_build} --build-only)
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz TIMEOUT 1800 LABELS fuzz)
foreach(t ${BARKLINE_FUZZ_TARGETS})
  add_test(NAME fuzz_${t}
    COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run --build ${fuzz_build} --no-build --seconds 30 ${t})
  set_tests_properties(fuzz_${t} PROPERTIES FIXTURES_REQUIRED fuzz TIMEOUT 300 LABELS fuzz)
endforeach()
