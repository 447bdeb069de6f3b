# riva_gtests(TARGET [SHARDS N] [PROPERTIES NAME VALUE...])
#
# Registers a GoogleTest program's tests with CTest: one CTest test per test, or, in a valgrind
# build, N CTest tests that each run a share of them (GTEST_TOTAL_SHARDS): valgrind's start-up
# costs about a second per process, more than most tests take, and the program's memcheck
# listener still names each test during which memcheck reported something.
include(GoogleTest)

function(riva_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SHARDS" "PROPERTIES")
  if(RIVA_HAVE_VALGRIND_H)
    target_compile_definitions(${target} PRIVATE RIVA_HAVE_VALGRIND_H)
  endif()
  if(NOT RIVA_VALGRIND)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/valgrind/MemcheckListener.cpp)
  if(NOT arg_SHARDS)
    set(arg_SHARDS 1)
  endif()
  math(EXPR last "${arg_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name ${target}-${number}-of-${arg_SHARDS})
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${index}" ${arg_PROPERTIES})
  endforeach()
endfunction()
