# One module = one directory = one library target = one namespace.
#
#   tavrin_module(chain_data
#     SOURCES value.cpp amount.cpp
#     DEPS common GMP)
#   tavrin_tests(chain_data
#     SOURCES value_test.cpp amount_test.cpp)
#
# The library is named after the module (e.g. chain_data for src/chain/data); its public headers
# are included by their path under src/ ("chain/data/value.h").

function(tavrin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per module, every test in it registered with CTest. The time limit only
# catches hangs: the slowest tests take over a minute alone and several times that on a loaded
# machine.
function(tavrin_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
endfunction()
