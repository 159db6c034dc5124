find_package(GTest REQUIRED)
include(GoogleTest)

# dz_test_suite(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [PEERS] [TIMEOUT s])
#   One GoogleTest executable, each test case its own CTest test.
#   LABELS "concurrency" marks suites that CI also runs under ThreadSanitizer.
#   PEERS makes the suite depend on the local peer servers (tests/servers), whose
#   addresses reach the tests through the file named by DZ_PEERS.
function(dz_test_suite name)
  cmake_parse_arguments(T "PEERS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE dz_base ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  # Paths reach the tests as compile definitions (DZ_SOURCE_DIR, DZ_TEST_DATA,
  # DZ_PEERS_FILE): gtest_discover_tests flattens a list-valued ENVIRONMENT and
  # only its first entry would arrive. DZ_PEERS is the one variable set at run time.
  target_compile_definitions(${name} PRIVATE
    DZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DZ_TEST_DATA="${CMAKE_CURRENT_BINARY_DIR}/data"
    DZ_PEERS_FILE="${PROJECT_BINARY_DIR}/peers.json")
  if(T_PEERS)
    list(APPEND _props FIXTURES_REQUIRED peers ENVIRONMENT "DZ_PEERS=${PROJECT_BINARY_DIR}/peers.json")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()
