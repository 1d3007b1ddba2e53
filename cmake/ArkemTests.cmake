# arkem_add_tests(<label> <folder> LIBS <libs...>)
# One test program per *_test.cpp in the folder. Every test gets the label of
# its folder; a file named *_slow_test.cpp also gets "slow", *_root_test.cpp
# also "root" (it needs network namespaces, TUN devices or iptables), and
# *_tsan_test.cpp also "tsan": a test of threads meant for the ThreadSanitizer
# build (-DARKEM_TSAN=ON); the target tsan_tests builds just those.
# EMULATOR names a program that runs each test program (and its discovery),
# with the program and its arguments as its own; EXPORTS makes the programs
# export their symbols (GtkBuilder finds the handlers by name).
include(GoogleTest)
find_package(GTest REQUIRED)

function(arkem_add_tests label folder)
  cmake_parse_arguments(ARG "EXPORTS" "EMULATOR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${label}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE arkem_test_main ${ARG_LIBS} GTest::gtest Threads::Threads)
    if(ARG_EMULATOR)
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_EMULATOR})
    endif()
    if(ARG_EXPORTS)
      set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    set(labels ${label})
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    if(name MATCHES "_root_test$")
      list(APPEND labels root)
    endif()
    if(name MATCHES "_tsan_test$")
      list(APPEND labels tsan)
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
  endforeach()
endfunction()
