# Shared build settings and the one helper every package folder uses.

add_library(quorvex_options INTERFACE)
target_compile_options(quorvex_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(quorvex_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  QUORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(QUORVEX_SANITIZE)
  target_compile_options(quorvex_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorvex_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUORVEX_FUZZ)
  # Coverage feedback for libFuzzer in every library a fuzz target links.
  # clang 14's function-type check cannot assemble some coroutine frames
  # ("Cannot represent a difference across sections"); the other checks stay.
  target_compile_options(quorvex_options INTERFACE -fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

if(WIN32)
  # Windows 10 APIs (Asio, the console's colour mode); the sockets come from Winsock.
  target_compile_definitions(quorvex_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(quorvex_options INTERFACE ws2_32 mswsock crypt32 advapi32 bcrypt)
endif()
if(MINGW)
  # Asio picks its thread class (pthreads or Win32 threads) by whether
  # <pthread.h> came before its first header, which with mingw's posix thread
  # model depends on each file's include order. Files that disagree give one
  # program two layouts of the same inline code: a loop's helper thread made as
  # a pthread and joined as a Win32 handle closed and waited on unrelated
  # handles (stdout, sockets) at random. One choice for every file, every target.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
endif()

# Platform files are picked by their suffix: *_win on Windows; *_posix, *_linux,
# *_libsecret and *_icu elsewhere (also for tests: x_posix_test.cpp).
function(quorvex_platform_filter list_var)
  set(files ${${list_var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|linux|libsecret|icu)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win(_test)?\\.cpp$")
  endif()
  set(${list_var} ${files} PARENT_SCOPE)
endfunction()

# Test files that are not built for Windows, with the reason: each stays visible
# in ctest's summary there as a skipped test that prints its reason.
set(QUORVEX_WINDOWS_SKIPPED_TESTS
  "service/ruvo/util/cpu_test.cpp|pins the test to CPUs with sched_setaffinity (Linux)"
  "service/ruvo/util/file_keyring_test.cpp|runs writers in forked child processes and limits them with setrlimit"
  "service/ruvo/util/keychain_test.cpp|runs a writer in a forked child process under setrlimit"
  "service/ruvo/util/lock_test.cpp|holds locks from forked child processes"
  "service/ruvo/util/os_passphrase_store_test.cpp|stands in for the Secret Service on a Unix-domain socket"
  "service/ruvo/util/setproctitle_test.cpp|reads the Linux process title (prctl)"
  "service/ruvo/util/task_timing_test.cpp|puts a shell-script stand-in for dot on PATH with setenv"
  "service/ruvo/ssl/create_ssl_test.cpp|sets the time zone with setenv and reads it back with timegm"
  "service/ruvo/server/harvester_server_test.cpp|uses the web service double, a POSIX-socket server")

# Removes the skipped files of QUORVEX_WINDOWS_SKIPPED_TESTS from `list_var`
# and registers the skipped test of each.
function(quorvex_windows_skip_tests target list_var)
  set(files ${${list_var}})
  foreach(entry IN LISTS QUORVEX_WINDOWS_SKIPPED_TESTS)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} file)
    math(EXPR after "${bar} + 1")
    string(SUBSTRING "${entry}" ${after} -1 reason)
    set(full ${PROJECT_SOURCE_DIR}/${file})
    if(full IN_LIST files)
      list(REMOVE_ITEM files ${full})
      get_filename_component(name ${file} NAME_WE)
      add_test(NAME ${target}.${name}.skipped_on_windows
        COMMAND sh -c "echo 'Skipped on Windows: ${file} ${reason}'; exit 77")
      set_tests_properties(${target}.${name}.skipped_on_windows PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
  set(${list_var} ${files} PARENT_SCOPE)
endfunction()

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
    quorvex_platform_filter(sources)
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
    quorvex_platform_filter(tests)
    if(WIN32)
      quorvex_windows_skip_tests(${target} tests)
    endif()
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} quorvex_test_support
        GTest::gmock_main ${Q_TEST_DEPS})
      if(CMAKE_CROSSCOMPILING)
        # Under an emulator (wine) each start costs; the program runs whole, once.
        add_test(NAME ${target}_tests COMMAND ${target}_tests WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${target}_tests PROPERTIES
          ENVIRONMENT "QUORVEX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data" TIMEOUT 600)
      else()
        gtest_discover_tests(${target}_tests
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          DISCOVERY_TIMEOUT 60
          PROPERTIES ENVIRONMENT "QUORVEX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
      endif()
    endif()
  endif()
endfunction()

# A desktop test program (Qt DLLs, the shared C++ runtime) under wine, whole,
# once. scripts/test-windows names the folders of the DLLs (WINEPATH) and of
# Qt's plugins (QT_PLUGIN_PATH). Tests that cannot run on Windows are named
# with their reason in QUORVEX_WINDOWS_SKIPPED_DESKTOP_TESTS (gtest patterns).
set(QUORVEX_WINDOWS_SKIPPED_DESKTOP_TESTS
  "Tasks.Removing*:StatusRefresh.ANewPort*:StatusRefresh.Rejected*:Home.SignOutEnds*|wait for the stand-in's record of an orderly end (SIGTERM): Windows has no end request for a console program and ends it outright (TerminateProcess), which leaves no record"
  "Services/ChildProcessOutput.*|count the stand-in's output lines as Linux prints them (Windows' CR LF gives an empty line after each) and expect exit code 0 from an orderly end (SIGTERM), which Windows does not have"
  "StorageDiskListing.*|wine's drive Z: (the build machine's root) gives no volume information"
  )
function(quorvex_add_wine_qt_test target)
  set(skipped "")
  foreach(entry IN LISTS QUORVEX_WINDOWS_SKIPPED_DESKTOP_TESTS)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} pattern)
    list(APPEND skipped ${pattern})
  endforeach()
  list(JOIN skipped ":" skipped)
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=-${skipped}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target} PROPERTIES TIMEOUT 900 ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;QUORVEX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()
