# Conventions shared by every program folder:
#   <dir>/**/*_test.cpp  -> one GoogleTest executable per file, registered with CTest
#                           (*_threads_test.cpp also runs in the thread-sanitizer build)
#   <dir>/**/*_fuzz.cpp  -> one libFuzzer target per file (LLVMFuzzerTestOneInput);
#                           corpus in <same dir>/corpus/<stem>/
# Without ROUTER_FUZZ a fuzz target is still built, with a small driver that
# replays its corpus, so every build runs the checked-in inputs.

function(router_add_tests prefix dir)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(_src IN LISTS _tests)
    get_filename_component(_stem ${_src} NAME_WE)
    set(_t ${prefix}_${_stem})
    add_executable(${_t} ${_src})
    target_link_libraries(${_t} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    # Files named *_threads_test.cpp hold the tests of code shared between
    # threads or processes; the thread-sanitizer configuration runs them.
    # (One label each: a list would not survive test discovery.)
    set(_labels unit)
    if(_stem MATCHES "_threads_test$")
      set(_labels tsan)
    endif()
    gtest_discover_tests(${_t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300 LABELS "${_labels}")
  endforeach()
endfunction()

function(router_add_fuzzers prefix dir)
  file(GLOB_RECURSE _fuzz CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(_src IN LISTS _fuzz)
    get_filename_component(_stem ${_src} NAME_WE)
    get_filename_component(_srcdir ${_src} DIRECTORY)
    set(_t ${prefix}_${_stem})
    set(_corpus ${_srcdir}/corpus/${_stem})
    if(ROUTER_FUZZ)
      add_executable(${_t} ${_src})
      target_compile_options(${_t} PRIVATE -fsanitize=fuzzer)
      target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${_t} PRIVATE ${ARGN})
      add_test(NAME fuzz.${_t}
               COMMAND ${CMAKE_COMMAND} -E env ROUTER_FUZZ_RUN=1
                       $<TARGET_FILE:${_t}> -max_total_time=${ROUTER_FUZZ_SECONDS}
                       -rss_limit_mb=1024 -timeout=10 -print_final_stats=0
                       ${CMAKE_CURRENT_BINARY_DIR}/fuzzwork/${_t} ${_corpus})
      file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzzwork/${_t})
      set_tests_properties(fuzz.${_t} PROPERTIES TIMEOUT 600 LABELS fuzz)
    else()
      add_executable(${_t} ${_src} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
      target_link_libraries(${_t} PRIVATE ${ARGN})
      add_test(NAME replay.${_t} COMMAND ${_t} ${_corpus})
      set_tests_properties(replay.${_t} PROPERTIES TIMEOUT 300 LABELS replay)
    endif()
  endforeach()
endfunction()
