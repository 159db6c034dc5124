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
  set(_env "DZ_TEST_DATA=${CMAKE_CURRENT_BINARY_DIR}/data" "DZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_PEERS)
    list(APPEND _props FIXTURES_REQUIRED peers)
    list(APPEND _env "DZ_PEERS=${PROJECT_BINARY_DIR}/peers.json")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
  # ENVIRONMENT is itself a list, and a list inside PROPERTIES is split apart on
  # its way through test discovery: only the first variable would survive. So
  # set it on the discovered tests from a script that ctest reads after them.
  set(_env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${_env_script}
    "foreach(_dz_test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_dz_test}\" PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_script})
endfunction()
