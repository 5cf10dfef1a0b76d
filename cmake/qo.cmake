# Helpers shared by the test, fuzz and benchmark folders.

# qo_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>])
#
# One GoogleTest binary; every test case becomes its own ctest entry, so each
# runs in a fresh process (the runtime's tables are process-wide and never
# reset). Symbols are exported so that handlers found by name resolve.
# The label "threads" (one label per suite) marks suites that the
# ThreadSanitizer run repeats.
function(qo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qo_runtime qo_test_support GTest::gtest_main GTest::gmock ${T_LIBS})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()

# qo_add_gtest_folder(<family> [THREADS <regex>] [EXCLUDE <files...>] [LIBS <targets...>])
#
# One binary <family>_<file> per *_test.cc of the calling folder, labelled
# <family>, or "threads" when the file name matches THREADS (default
# "thread").
function(qo_add_gtest_folder family)
  cmake_parse_arguments(F "" "THREADS" "EXCLUDE;LIBS" ${ARGN})
  if(NOT F_THREADS)
    set(F_THREADS "thread")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(skip ${F_EXCLUDE})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(label ${family})
    if(name MATCHES "${F_THREADS}")
      set(label threads)
    endif()
    qo_add_gtest(${family}_${name} SOURCES ${src} LIBS ${F_LIBS} LABELS ${label})
  endforeach()
endfunction()

# qo_add_qob_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>])
#
# An end-to-end suite that installs the toolchain and builds programs with
# the real qob (through tests/qob/qob_runner.h): it waits for qob, qoc and
# the liboqs layer's uninstrumented copy that the install step lays out.
# Nothing is added where qob or qoc is not built.
function(qo_add_qob_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT (TARGET qob AND TARGET qoc))
    return()
  endif()
  qo_add_gtest(${name} SOURCES ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/qob/qob_runner.cc
    LIBS ${T_LIBS} LABELS ${T_LABELS})
  add_dependencies(${name} qob qoc)
  if(TARGET qo_oqs_dist)
    add_dependencies(${name} qo_oqs_dist)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/qob)
  target_compile_definitions(${name} PRIVATE
    QOB_BINARY="$<TARGET_FILE:qob>"
    QOB_BUILD_DIR="${PROJECT_BINARY_DIR}"
    QOB_CMAKE="${CMAKE_COMMAND}")
endfunction()

# qo_add_fuzz_target(<name> <source>)
#
# A libFuzzer entry point (LLVMFuzzerTestOneInput). Always builds a replay
# binary that runs the checked-in corpus through the entry point without the
# fuzzer, registered as a ctest; with QO_FUZZ=ON and clang, also builds the
# real fuzzer <name>_fuzzer.
function(qo_add_fuzz_target name source)
  add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE qo_runtime)
  set_target_properties(${name}_replay PROPERTIES ENABLE_EXPORTS ON)
  add_test(NAME fuzz_replay.${name}
           COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  if(QO_FUZZ)
    add_executable(${name}_fuzzer ${source})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE qo_runtime)
  endif()
endfunction()
