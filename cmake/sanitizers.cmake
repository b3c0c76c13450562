# QUILLMERE_SANITIZE=address builds everything of ours (libraries,
# executables, tests, fixtures) with AddressSanitizer + UndefinedBehaviorSanitizer;
# QUILLMERE_SANITIZE=thread with ThreadSanitizer. Undefined behaviour aborts
# instead of being reported and skipped, so a finding fails the test that hit it.
set(QUILLMERE_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE QUILLMERE_SANITIZE PROPERTY STRINGS "" address thread)

# The runtime options every test process and every child it starts gets
# (children inherit the test's environment). ctest sets them per test.
set(QUILLMERE_SANITIZER_ENV "")
set(suppressions ${PROJECT_SOURCE_DIR}/cmake/sanitizers)

if(QUILLMERE_SANITIZE STREQUAL "address")
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${flags})
  # gcc 12 misreads the instrumented libstdc++ <regex> internals as
  # maybe-uninitialized, and an instrumented std::string assignment from a
  # literal as an overlapping memcpy (restrict); every other warning stays, and
  # the normal build keeps both.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  add_link_options(${flags})
  set(QUILLMERE_SANITIZER_ENV
      "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=0:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${suppressions}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${suppressions}/ubsan.supp")
elseif(QUILLMERE_SANITIZE STREQUAL "thread")
  set(flags -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${flags})
  add_link_options(${flags})
  set(QUILLMERE_SANITIZER_ENV
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${suppressions}/tsan.supp:print_suppressions=0")
elseif(NOT QUILLMERE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLMERE_SANITIZE must be address, thread or empty, not '${QUILLMERE_SANITIZE}'")
endif()

# quillmere_sanitizer_env(TEST...): gives the tests the runtime options.
function(quillmere_sanitizer_env)
  if(QUILLMERE_SANITIZER_ENV AND ARGN)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "${QUILLMERE_SANITIZER_ENV}")
  endif()
endfunction()

# quillmere_sanitizer_env_discovered(TARGET): the same for the tests that
# gtest_discover_tests finds in TARGET once it is built. Its property list
# loses the separators of a multi-variable ENVIRONMENT, so a later ctest
# include sets the property on the discovered list (${TARGET}_TESTS).
function(quillmere_sanitizer_env_discovered target)
  if(NOT QUILLMERE_SANITIZER_ENV)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitizer_env.cmake)
  file(WRITE ${file}
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT\n"
       "                       [==[${QUILLMERE_SANITIZER_ENV}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
