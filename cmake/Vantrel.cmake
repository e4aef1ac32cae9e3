# A second build of everything with AddressSanitizer and UndefinedBehaviorSanitizer: g++ 12's
# coroutines have faults with temporaries that only a sanitizer shows. Undefined behaviour stops
# the program, so a test that meets it fails.
option(VANTREL_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vantrel_library(<target> [DEPS <targets...>])
#   One library per folder: sources in src/, public headers in include/<folder>/.
function(vantrel_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc")
  if(NOT _src)
    return()
  endif()
  add_library(${target} STATIC ${_src})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                        PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# vantrel_tests(<target> [DEPS <targets...>])
#   Every tests/*_test.cc of the folder in one GoogleTest program, registered with CTest.
function(vantrel_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc"
                                   "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cc")
  if(NOT _src)
    return()
  endif()
  add_executable(${target} ${_src})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                               "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    VANTREL_TEST_ENGINE="${VANTREL_ENGINE_LAUNCHER}"
    VANTREL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vantrel_fixed_test_port(<var> <port> <doc>)
#   A loopback port that a test build has built in, as the cache variable <var>. It must lie
#   outside the kernel's ephemeral range: any outgoing connection of a parallel test may take a
#   port from that range as its source and hold it while the test wants to listen.
function(vantrel_fixed_test_port var port doc)
  set(${var} ${port} CACHE STRING "${doc}")
  set(_range_file /proc/sys/net/ipv4/ip_local_port_range)
  if(NOT EXISTS ${_range_file})
    return()
  endif()
  file(READ ${_range_file} _range)
  string(REGEX MATCH "^([0-9]+)[ \t]+([0-9]+)" _ "${_range}")
  if(${${var}} GREATER_EQUAL CMAKE_MATCH_1 AND ${${var}} LESS_EQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "${var}=${${var}} lies in this machine's ephemeral port range "
                        "${CMAKE_MATCH_1}-${CMAKE_MATCH_2} (${_range_file}); configure again with "
                        "-D${var}=<a free port outside it>")
  endif()
endfunction()
