# zv_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED])
# One test executable per test folder. THREADED marks suites that also run under ThreadSanitizer.
function(zv_add_test name)
  cmake_parse_arguments(ZT "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ZT_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} zv_test_main GTest::gtest GTest::gmock)
  # GCC 12 reports -Wrestrict wrongly on `"literal" + std::string` once std::string's operator+
  # is inlined (optimised builds; a known false positive, gone in GCC 13). Tests build names and
  # SQL that way throughout, so the warning is off for test executables only; library code
  # keeps it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  # A list value does not survive test discovery ("threaded" became a property name), so the
  # second label goes on the folder, whose tests all inherit it.
  if(ZT_THREADED)
    set_property(DIRECTORY APPEND PROPERTY LABELS threaded)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# zv_add_test_folder(<name> LIBS <targets...> [THREADED]): one executable from every *_test.cpp
# of the calling folder, so that new tests need no edit of the folder's CMakeLists.
function(zv_add_test_folder name)
  cmake_parse_arguments(ZF "THREADED" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  if(NOT sources)
    return()
  endif()
  if(ZF_THREADED)
    zv_add_test(${name} SOURCES ${sources} LIBS ${ZF_LIBS} THREADED)
  else()
    zv_add_test(${name} SOURCES ${sources} LIBS ${ZF_LIBS})
  endif()
endfunction()
