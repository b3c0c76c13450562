# quillmere_module(NAME SOURCES... [DEPS targets...])
# Declares the static library qm_NAME. Its headers are reachable as
# "NAME/header.h" only by targets that link qm_NAME.
function(quillmere_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${M_SOURCES})
  set(inc ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${name} SYMBOLIC)
  target_include_directories(qm_${name} PUBLIC ${inc})
  target_link_libraries(qm_${name} PUBLIC ${M_DEPS})
  quillmere_warnings(qm_${name})
  quillmere_size_optimized(qm_${name})
endfunction()

# quillmere_size_optimized(TARGET): the agent's own code is built with -Os.
# The daemon idles nearly all its life and computes little on any path (the
# crypto is OpenSSL's, the waits are the network's and systemd-creds'), so
# what its code costs is the memory it holds: -Os halves the program's code,
# and the whole of it is resident in the idle daemon. scripts/bench times the
# command path, `status` and the store; they are unchanged. The option comes
# after the build's own -O2 (CXXFLAGS), which it overrides. Debug and
# sanitizer builds keep their own level.
function(quillmere_size_optimized target)
  if(QUILLMERE_SIZE_OPTIMIZED AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug"
     AND QUILLMERE_SANITIZE STREQUAL "" AND NOT QUILLMERE_FUZZ)
    target_compile_options(${target} PRIVATE -Os)
  endif()
endfunction()

# Warnings stop a change in our own CI (QUILLMERE_WERROR, which scripts/test
# switches on), not the build of a user or a distribution with a compiler we
# have not met.
function(quillmere_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUILLMERE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # clang checks the lock annotations of base/thread_annotations.h, the lock
  # order (ACQUIRED_BEFORE) included; other compilers ignore them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
endfunction()

# quillmere_test(NAME LABEL SOURCES... DEPS targets...)
function(quillmere_test name label)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # qm_testsupport also brings support/ok.h (ASSERT_OK) to every test.
  target_link_libraries(${name} PRIVATE ${T_DEPS} qm_testsupport GTest::gmock GTest::gtest_main)
  quillmere_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented code runs a few times slower (the crash tests fork at every
  # step); a time-out still catches a hang.
  if(QUILLMERE_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
                       DISCOVERY_TIMEOUT 30)
  quillmere_sanitizer_env_discovered(${name})
  set_property(GLOBAL APPEND PROPERTY QUILLMERE_TESTS_${label} ${name})
endfunction()
