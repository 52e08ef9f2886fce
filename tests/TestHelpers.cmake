# A GoogleTest executable whose cases all skipped (the machine lacks what they
# need: root, loop devices, FUSE, the boot proof's kernels) is a skipped test,
# not a passed one. ctest's skip expression wins over the exit status, so it
# must not match a run where a case failed: it matches GoogleTest's closing
# summary only when nothing passed and the list of skipped cases ends the
# output (a failed case is listed after it, a sanitizer report follows it).
set(UPDATER_ALL_SKIPPED_REGEX
    "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

# Test code is built without optimisation and with line tables only: it spends
# its time waiting on the simulated appliance, not computing, and at -O2 -g its
# GoogleTest bodies took more than half the time of a fresh build. It keeps
# its asserts in every build. The product libraries it links keep the build's
# own flags.
# In the sanitizer build the test code itself is not instrumented: the checks
# are for the tool and its libraries, which keep them, and the test code only
# links their run-time. Tests that must know that the tool they run carries
# the sanitizers (its leak check fails a run under another effective user)
# ask the support library (appltest::ToolSanitized).
#
# So the test code compiles to the same objects in both builds, and `make
# test` builds both: where ccache is installed, the test code goes through it,
# with one cache for the builds of this source tree, and the second build
# takes the objects the first one made instead of compiling them again. The
# options ignored are those that the test code's own options, which come
# later on the command line, undo (-O0 -g1 -UNDEBUG -fno-sanitize=all); at
# -O0 the frame pointer is always kept. Everything else is compared as ccache
# does in its depend mode (the command line, the source and every header the
# compiler read), so a file that reads a definition of one build is compiled
# in each: few do (the support library, the kill sweep's short pass, the
# power-cut proof's folder), as what a build made is told to the tests at run
# time.
find_program(UPDATER_CCACHE ccache)
set(UPDATER_TEST_OBJECT_CACHE ${CMAKE_SOURCE_DIR}/.test-object-cache)

function(updater_test_code target)
  target_compile_options(${target} PRIVATE -O0 -g1 -UNDEBUG)
  # Not instrumented in any build but the fuzzing one (whatever flags it was
  # given, so that the options ignored below are always undone).
  if(NOT UPDATER_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  if(UPDATER_CCACHE AND NOT UPDATER_FUZZ)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_DIR=${UPDATER_TEST_OBJECT_CACHE} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_DEPEND=1
      "CCACHE_IGNOREOPTIONS=-O2 -g -DNDEBUG -fsanitize=* -fno-sanitize-recover=all -fno-omit-frame-pointer"
      ${UPDATER_CCACHE})
  endif()
endfunction()

# updater_add_test_dir(<label> <libraries...> [DIRS <folder>...]): one
# GoogleTest executable per *_test.cpp file in the calling directory (or in
# each of the given sub-folders of it), so a broken test file only breaks
# itself. The test is named <label>_<file> wherever the file sits, so a move
# between sub-folders keeps its name.
# <name>_SHARDS, when set, splits that file's tests into as many ctest tests.
# <name>_SANITIZE_FILTER, when set, is the GoogleTest filter of that file in
# the sanitizer build: a long proof table gets a short pass there, and runs
# in full in the plain build.
# <name>_COST, when set, is the seconds one of its ctest tests takes: a fresh
# clone has no timing history, and ctest starts the costly tests first only
# when told, so that the run does not end waiting on one long test.
function(updater_add_test_dir label)
  cmake_parse_arguments(arg "" "" "DIRS" ${ARGN})
  set(libraries ${arg_UNPARSED_ARGUMENTS})
  if(NOT arg_DIRS)
    set(arg_DIRS .)
  endif()
  set(tests "")
  foreach(dir ${arg_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND tests ${found})
  endforeach()
  # Two files of one name in different folders would make one target twice.
  set(names "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST names)
      message(FATAL_ERROR "two test files named ${name}.cpp under ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND names ${name})
  endforeach()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${label}_${name})
    add_executable(${target} ${src})
    updater_test_code(${target})
    target_link_libraries(${target} PRIVATE ${libraries} GTest::gtest GTest::gmock GTest::gtest_main)
    set(filter_env "")
    if(UPDATER_SANITIZE AND UPDATER_SHORT_PASS AND DEFINED ${name}_SANITIZE_FILTER)
      set(filter_env "GTEST_FILTER=${${name}_SANITIZE_FILTER}")
    endif()
    if(DEFINED ${name}_SHARDS)
      # A long table runs as that many tests side by side, each a share of it.
      math(EXPR last "${${name}_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${target}_${i} COMMAND ${target})
        if(DEFINED ${name}_COST)
          set_tests_properties(${target}_${i} PROPERTIES COST ${${name}_COST})
        endif()
        set_tests_properties(${target}_${i} PROPERTIES LABELS ${label} TIMEOUT 1200
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${${name}_SHARDS};GTEST_SHARD_INDEX=${i};${filter_env}"
          SKIP_REGULAR_EXPRESSION "${UPDATER_ALL_SKIPPED_REGEX}")
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target})
      if(DEFINED ${name}_COST)
        set_tests_properties(${target} PROPERTIES COST ${${name}_COST})
      endif()
      set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 600
        ENVIRONMENT "${filter_env}"
        SKIP_REGULAR_EXPRESSION "${UPDATER_ALL_SKIPPED_REGEX}")
    endif()
  endforeach()
endfunction()
