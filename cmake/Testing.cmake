# zv_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED])
# One test executable per test folder. THREADED marks suites that also run under ThreadSanitizer.
function(zv_add_test name)
  cmake_parse_arguments(ZT "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ZT_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} zv_test_main GTest::gtest GTest::gmock)
  set(labels unit)
  if(ZT_THREADED)
    list(APPEND labels threaded)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
