# Conventions shared by every program folder:
#   <dir>/**/*_test.cpp  -> one GoogleTest executable per file, registered with CTest
#                           (*_threads_test.cpp also runs in the thread-sanitizer build)
#   <dir>/**/*_fuzz.cpp  -> one libFuzzer target per file (LLVMFuzzerTestOneInput);
#                           corpus in <same dir>/corpus/<stem>/
# A sub-folder with a CMakeLists.txt of its own declares its own tests and
# fuzz targets; the folder above passes it over.
# Without ROUTER_FUZZ a fuzz target is still built, with a small driver that
# replays its corpus, so every build runs the checked-in inputs.

# Drops the files of sub-folders of dir that have a CMakeLists.txt of their own.
function(_router_own_files out dir)
  set(_kept)
  foreach(_src IN LISTS ARGN)
    get_filename_component(_d ${_src} DIRECTORY)
    set(_own FALSE)
    while(NOT _d STREQUAL "${dir}" AND _d MATCHES "^${dir}/")
      if(EXISTS ${_d}/CMakeLists.txt)
        set(_own TRUE)
      endif()
      get_filename_component(_d ${_d} DIRECTORY)
    endwhile()
    if(NOT _own)
      list(APPEND _kept ${_src})
    endif()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

function(router_add_tests prefix dir)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  _router_own_files(_tests ${dir} ${_tests})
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
  _router_own_files(_fuzz ${dir} ${_fuzz})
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

# A program folder in a few lines:
#   router_program(NAME gnssd [MAIN main.cpp] [LIB gnssd_lib] [LIBS ...] [EXCLUDE regex...])
# - library LIB (default <NAME>_lib): every *.cpp below the folder except the
#   MAIN file, *_test.cpp, *_fuzz.cpp and paths matching an EXCLUDE regex;
#   the project root and the folder are its include paths; it links common
#   (unless it is common) and LIBS, all PUBLIC;
# - executable NAME from MAIN (default main.cpp, when that file exists);
# - tests (router_add_tests, with router_test_support) and fuzz targets
#   (router_add_fuzzers) of the folder, prefixed NAME.
# Extra lines for single targets (dependencies, packages) follow the call.
function(router_program)
  cmake_parse_arguments(P "" "NAME;MAIN;LIB" "LIBS;EXCLUDE" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "router_program: NAME missing")
  endif()
  if(NOT P_MAIN)
    set(P_MAIN main.cpp)
  endif()
  if(NOT P_LIB)
    set(P_LIB ${P_NAME}_lib)
  endif()
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_main ${P_MAIN} ABSOLUTE BASE_DIR ${_dir})

  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  list(REMOVE_ITEM _srcs ${_main})
  foreach(_re IN LISTS P_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_re}")
  endforeach()

  add_library(${P_LIB} STATIC ${_srcs})
  target_include_directories(${P_LIB} PUBLIC ${PROJECT_SOURCE_DIR} ${_dir})
  if(NOT P_LIB STREQUAL "common")
    target_link_libraries(${P_LIB} PUBLIC common)
  endif()
  target_link_libraries(${P_LIB} PUBLIC ${P_LIBS} Threads::Threads)

  if(EXISTS ${_main})
    add_executable(${P_NAME} ${_main})
    target_link_libraries(${P_NAME} PRIVATE ${P_LIB})
  endif()

  router_add_tests(${P_NAME} ${_dir} ${P_LIB} router_test_support)
  router_add_fuzzers(${P_NAME} ${_dir} ${P_LIB})
endfunction()
