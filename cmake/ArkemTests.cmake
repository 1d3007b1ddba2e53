# arkem_add_tests(<label> <folder> LIBS <libs...> [EMULATOR <prog>] [EXPORTS]
#                 [APART <prefix...>] [ALONE <file...>] [OWN_PCH])
# The *_test.cpp files of a folder become a few test programs, not one each:
# linking a program against the libraries with the sanitizers costs more than
# compiling most test files, so the files that share their labels share a
# program. Every test gets the label of its folder; a file named
# *_slow_test.cpp also gets "slow", *_root_test.cpp also "root" (it needs
# network namespaces, TUN devices or iptables), and *_tsan_test.cpp also
# "tsan": a test of threads meant for the ThreadSanitizer build
# (-DARKEM_TSAN=ON); the target tsan_tests builds just their programs. So a
# folder has at most four programs:
#   <label>_tests, <label>_slow_tests, <label>_root_tests, <label>_tsan_tests
# CTest knows each test case by its own name (Suite.Case), as GoogleTest
# lists it, whatever program holds it: `ctest -R Suite.Case` picks one,
# `ctest -L <label>` a folder.
# APART names file-name prefixes whose files get programs of their own
# (<label>_<prefix>_tests, ...): files that link objects another group must
# not see (the configurator's and the monitor's handlers share names).
# ALONE names test files (without ".cpp") that keep a program of their own,
# <label>_<file>: files that replace a call of the C library for their whole
# program (a file system that refuses O_TMPFILE, a kill between two calls).
# EMULATOR names a program that runs each test program (and its discovery),
# with the program and its arguments as its own; EXPORTS makes the programs
# export their symbols (GtkBuilder finds the handlers by name). OWN_PCH gives
# each program a precompiled header of its own, for libraries whose flags
# differ from the shared one's (GTK compiles with -pthread).
#
# arkem_test_lock(<label> <file> <lock> <suite-regex>) gives the test cases
# of <file> whose suite matches <suite-regex> the CTest resource lock <lock>:
# they run one at a time among the tests that hold it, beside every other
# test (a host-wide resource they read and change as a whole).
#
# arkem_test_program(<var> <label> <file>) sets <var> to the program that
# holds the test file <file> of the folder of <label> (its name without the
# folder and ".cpp"), for the folder's own compile definitions, links and
# dependencies.
include(GoogleTest)
find_package(GTest REQUIRED)

# The headers nearly every test file includes, compiled once per build: one
# program holds the precompiled header and every test program reuses it (the
# compiler takes it only where the flags match, so the host is a program too).
set(ARKEM_TEST_PCH_HEADERS
    <gtest/gtest.h> <string> <vector> <functional> <thread> <chrono> <atomic>
    <fstream> <sstream> <map> <set> <algorithm> <future> <unistd.h> <fcntl.h>
    <sys/stat.h>)
#
# In the sanitizer build the test programs compile without optimisation
# (-O0, the libraries they test keep -Og): a test's own code waits on peers
# and deadlines and calls the libraries, and its compile costs less. The
# precompiled header's host compiles as they do (the compiler takes the
# header only where the optimisation matches).
set(ARKEM_TEST_OPT)
if(ARKEM_SANITIZE)
  set(ARKEM_TEST_OPT -O0)
endif()
function(arkem_test_pch_host)
  if(TARGET arkem_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/generated/arkem_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  add_executable(arkem_test_pch ${src})
  target_compile_options(arkem_test_pch PRIVATE ${ARKEM_TEST_OPT})
  target_link_libraries(arkem_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(arkem_test_pch PRIVATE ${ARKEM_TEST_PCH_HEADERS})
endfunction()

function(arkem_test_program var label file)
  get_property(target GLOBAL PROPERTY ARKEM_TEST_PROGRAM_${label}_${file})
  if(NOT target)
    message(FATAL_ERROR "arkem_test_program: no ${label} test program holds ${file}")
  endif()
  set(${var} ${target} PARENT_SCOPE)
endfunction()

function(arkem_test_lock label file lock suites)
  arkem_test_program(target ${label} ${file})
  set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${file}_lock.cmake)
  file(WRITE ${lock_file}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  if(t MATCHES \"^(${suites})\\\\.\")\n"
    "    set_tests_properties(\${t} PROPERTIES RESOURCE_LOCK ${lock})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
endfunction()

# The kind of a test file by its name: plain, slow, root or tsan.
function(arkem_test_kind var name)
  set(kind plain)
  foreach(k slow root tsan)
    if(name MATCHES "_${k}_test$")
      set(kind ${k})
    endif()
  endforeach()
  set(${var} ${kind} PARENT_SCOPE)
endfunction()

function(arkem_add_test_program target label kind sources)
  cmake_parse_arguments(ARG "EXPORTS;OWN_PCH" "EMULATOR" "LIBS" ${ARGN})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${ARKEM_TEST_OPT})
  target_link_libraries(${target} PRIVATE arkem_test_main ${ARG_LIBS} GTest::gtest Threads::Threads)
  if(ARKEM_UNITY)
    # A file of a unity batch is an included file to g++, which then warns
    # of each test whose fixture stands in the file's anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_OWN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARKEM_TEST_PCH_HEADERS})
  else()
    arkem_test_pch_host()
    target_precompile_headers(${target} REUSE_FROM arkem_test_pch)
  endif()
  if(ARG_EMULATOR)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_EMULATOR})
  endif()
  if(ARG_EXPORTS)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(labels ${label})
  if(NOT kind STREQUAL "plain")
    list(APPEND labels ${kind})
  endif()
  if(kind STREQUAL "tsan")
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${target})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
  # The discovery script flattens its property list, so a second label
  # would be taken for a property name; the labels are set once more, as
  # one list, after the discovered tests are included.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_file}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

function(arkem_add_tests label folder)
  cmake_parse_arguments(ARG "EXPORTS;OWN_PCH" "EMULATOR" "LIBS;APART;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  set(groups)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    arkem_test_kind(kind ${name})
    set(group ${label})
    foreach(prefix ${ARG_APART})
      if(name MATCHES "^${prefix}_")
        set(group ${label}_${prefix})
      endif()
    endforeach()
    if(name IN_LIST ARG_ALONE)
      set(target ${label}_${name})
    elseif(kind STREQUAL "plain")
      set(target ${group}_tests)
    else()
      set(target ${group}_${kind}_tests)
    endif()
    if(NOT target IN_LIST groups)
      list(APPEND groups ${target})
      set(kind_of_${target} ${kind})
    endif()
    list(APPEND sources_of_${target} ${src})
    set_property(GLOBAL PROPERTY ARKEM_TEST_PROGRAM_${label}_${name} ${target})
  endforeach()
  set(pass)
  foreach(flag EXPORTS OWN_PCH)
    if(ARG_${flag})
      list(APPEND pass ${flag})
    endif()
  endforeach()
  if(ARG_EMULATOR)
    list(APPEND pass EMULATOR ${ARG_EMULATOR})
  endif()
  foreach(target ${groups})
    arkem_add_test_program(${target} ${label} ${kind_of_${target}} "${sources_of_${target}}"
      LIBS ${ARG_LIBS} ${pass})
  endforeach()
endfunction()
