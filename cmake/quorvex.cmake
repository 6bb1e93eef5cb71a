# Shared build settings and the one helper every package folder uses.

add_library(quorvex_options INTERFACE)
target_compile_options(quorvex_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(quorvex_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  QUORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QUORVEX_VERSION="${PROJECT_VERSION}")
if(QUORVEX_SANITIZE)
  target_compile_options(quorvex_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorvex_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUORVEX_FUZZ)
  # Coverage feedback for libFuzzer in every library a fuzz target links.
  target_compile_options(quorvex_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# quorvex_library(<target>
#   [DIR <folder>]            sources: every *.cpp of the folder except *_test.cpp / *_bench.cpp
#   [SOURCES ...]             extra or explicit sources (then DIR is not globbed)
#   [DEPS ...]                public link dependencies
#   [TEST_DEPS ...])          extra dependencies of the test program
# Builds a static library and, when the folder has *_test.cpp files, one test
# program <target>_tests registered with CTest.
function(quorvex_library target)
  cmake_parse_arguments(Q "" "DIR" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(NOT Q_DIR)
    set(Q_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources ${Q_SOURCES})
  if(NOT sources)
    file(GLOB sources CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_(test|bench)\\.cpp$")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/service)
    target_link_libraries(${target} PUBLIC quorvex_options ${Q_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/service)
    target_link_libraries(${target} INTERFACE quorvex_options ${Q_DEPS})
  endif()
  if(QUORVEX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${Q_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} quorvex_test_support
        GTest::gmock_main ${Q_TEST_DEPS})
      gtest_discover_tests(${target}_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QUORVEX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
    endif()
  endif()
endfunction()
