# Build helpers shared by every folder.
#
# velka_add_library(<name> [DEPS <targets...>] [TESTS_RECURSE]
#                   [TESTS_EXCLUDE_DIRS <dirs...>])
#   Called from a folder's CMakeLists.txt.  Builds a static library from every
#   .c/.cpp under the folder's src/, exports its include/ folder (the library's
#   public face; headers under src/ stay private to it and its tests), and picks up
#   the folder's tests (tests/<same path>/*_test.cpp, one executable each; other
#   .cpp files there are shared test support) and benchmarks
#   (bench/<same path>/*_bench.cpp).  TESTS_RECURSE also takes the tests and
#   support files of the test folder's sub-folders (mirroring src/<module>/),
#   except those named in TESTS_EXCLUDE_DIRS (relative to the test folder:
#   sub-folders that belong to another library).
#
# velka_add_program(<name> SOURCES <files...> [DEPS <targets...>])
#   A program, built to build/bin.
#
# velka_add_seamed_program(<name> SOURCES <files...> [DEPS <targets...>]
#                          [INCLUDES <dirs...>] [TESTS <tests...>])
#   A test build of program <name> (target <name>_seamed, built to
#   build/tests/seams under the program's own name) from its sources and a
#   seam of the tests that a test switches from the environment; each of the
#   TESTS that exists depends on it and on the program and is told the folder
#   as VELKA_SEAMED_BIN_DIR.  The program of bin/ reads no such switch.

function(velka_add_library name)
  cmake_parse_arguments(ARG "TESTS_RECURSE" "" "DEPS;TESTS_EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_TESTS_RECURSE)
    velka_add_tests(${name} ${rel} RECURSE EXCLUDE_DIRS ${ARG_TESTS_EXCLUDE_DIRS})
  else()
    velka_add_tests(${name} ${rel})
  endif()
  if(VELKA_BENCH)
    velka_add_benches(${name} ${rel})
  endif()
endfunction()

# velka_add_tests(<lib> <rel> [TAG <tag>] [EXCLUDE <regex>] [TESTS <files...>]
#                 [SUPPORT <files...>] [RECURSE] [EXCLUDE_DIRS <dirs...>])
#   The tests of folder <rel> (see above), linked with <lib>.  A second build
#   of a library from the same sources runs the same tests under its own TAG
#   (executables <tag>_<test>, CTest names prefixed "<tag>."); EXCLUDE leaves
#   out the test files whose names match.  TESTS and SUPPORT add test files
#   and test support sources from elsewhere (another folder's tests and
#   fixture, compiled against <lib>).  RECURSE takes sub-folders too (test
#   base names stay unique across them; a test also sees its own folder's
#   headers), leaving out EXCLUDE_DIRS.
function(velka_add_tests lib rel)
  cmake_parse_arguments(ARG "RECURSE" "TAG;EXCLUDE" "TESTS;SUPPORT;EXCLUDE_DIRS" ${ARGN})
  set(tdir ${PROJECT_SOURCE_DIR}/tests/${rel})
  if(NOT EXISTS ${tdir})
    return()
  endif()
  string(REPLACE "/" "_" tag ${rel})
  set(prefix "")
  if(ARG_TAG)
    set(tag ${ARG_TAG})
    set(prefix "${ARG_TAG}.")
  endif()
  if(ARG_RECURSE)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${tdir}/*_test.cpp)
    file(GLOB_RECURSE support CONFIGURE_DEPENDS ${tdir}/*.cpp)
    foreach(d IN LISTS ARG_EXCLUDE_DIRS)
      list(FILTER tests EXCLUDE REGEX "^${tdir}/${d}/")
      list(FILTER support EXCLUDE REGEX "^${tdir}/${d}/")
    endforeach()
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${tdir}/*_test.cpp)
    file(GLOB support CONFIGURE_DEPENDS ${tdir}/*.cpp)
  endif()
  if(ARG_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  list(APPEND tests ${ARG_TESTS})
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND support ${ARG_SUPPORT})
  set(support_lib "")
  if(support)
    set(support_lib ${tag}_testsupport)
    add_library(${support_lib} STATIC ${support})
    target_link_libraries(${support_lib} PUBLIC ${lib} GTest::gtest GTest::gmock)
    target_include_directories(${support_lib} PUBLIC ${tdir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
    # Where the programs are built, for the tests that run them: known here,
    # not read from /proc/self/exe, which need not name a path valid in the
    # test's root.
    target_compile_definitions(${support_lib} PUBLIC VELKA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    set(exe ${tag}_${base})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Tests may reach the library's private headers; nothing else does.
    get_filename_component(tdir_own ${t} DIRECTORY)
    target_include_directories(${exe} PRIVATE ${tdir_own} ${tdir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${lib} ${support_lib} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE VELKA_TEST_DATA_DIR="${tdir}"
                                              VELKA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    # Test executables are many and each links whole libraries: position-
    # dependent, with compressed debug sections, they take about 40% less
    # disk (sanitizer reports still name files and lines).  Shipped programs
    # keep the default.
    target_link_options(${exe} PRIVATE -no-pie LINKER:--compress-debug-sections=zlib)
    set(props TIMEOUT 300)
    # The PAM stand-in keeps its state in folders of fixed names under /tmp:
    # the tests that load it take turns.
    if(base MATCHES "(^|_)pam(_|$)")
      list(APPEND props RESOURCE_LOCK pam_wrapper_tmp)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
                         PROPERTIES ${props})
  endforeach()
endfunction()

function(velka_add_benches lib rel)
  set(bdir ${PROJECT_SOURCE_DIR}/bench/${rel})
  if(NOT EXISTS ${bdir})
    return()
  endif()
  string(REPLACE "/" "_" tag ${rel})
  file(GLOB benches CONFIGURE_DEPENDS ${bdir}/*_bench.cpp)
  foreach(b IN LISTS benches)
    get_filename_component(base ${b} NAME_WE)
    set(exe ${tag}_${base})
    add_executable(${exe} ${b})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${exe} PRIVATE ${lib} benchmark::benchmark)
    # Benchmarks that start the built programs use the tests' helpers.
    target_compile_definitions(${exe} PRIVATE VELKA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  endforeach()
endfunction()

function(velka_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(velka_add_seamed_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES;TESTS" ${ARGN})
  add_executable(${name}_seamed ${ARG_SOURCES})
  target_link_libraries(${name}_seamed PRIVATE ${ARG_DEPS})
  if(ARG_INCLUDES)
    target_include_directories(${name}_seamed PRIVATE ${ARG_INCLUDES})
  endif()
  set_target_properties(${name}_seamed PROPERTIES OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/seams)
  foreach(t IN LISTS ARG_TESTS)
    if(TARGET ${t})
      add_dependencies(${t} ${name}_seamed ${name})
      target_compile_definitions(${t} PRIVATE
                                 VELKA_SEAMED_BIN_DIR="${CMAKE_BINARY_DIR}/tests/seams")
    endif()
  endforeach()
endfunction()
