# orvex_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [LABELS <labels...>])
#
# One GoogleTest executable; every test case becomes a CTest test with a timeout.
include(GoogleTest)
find_package(GTest REQUIRED)

function(orvex_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest orvex_test_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# orvex_add_fuzz(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>] [SECONDS <n>])
#
# A fuzz entry point: the sources define LLVMFuzzerTestOneInput. The executable runs the
# seed files and then random mutations of them for a bounded time, so that CI runs it
# under the sanitizers like any test. `<name> --seconds N [--seeds DIR]` runs it by hand.
function(orvex_add_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} orvex_fuzz_driver)
  set(args --seconds ${F_SECONDS})
  if(F_SEEDS)
    list(APPEND args --seeds ${F_SEEDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  math(EXPR timeout "${F_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()
