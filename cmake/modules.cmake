# Helpers shared by every module's CMakeLists.txt.
include(GoogleTest)

# Sanitizer builds exist to run tests: -Og keeps the reports' stacks exact and
# compiles in about two thirds of -O1's time with the sanitizers' checks, and
# line tables (-g1) are all the reports need.
if(NOT GR_SANITIZER STREQUAL "")
  add_compile_options(-Og -g1)
else()
  # Line tables give every backtrace and profile its files and lines at a
  # fraction of full debug information's compile and link time.
  add_compile_options(-g1)
endif()
if(GR_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(GR_SANITIZER_LABEL asan)
elseif(GR_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(GR_SANITIZER_LABEL tsan)
elseif(NOT GR_SANITIZER STREQUAL "")
  message(FATAL_ERROR "GR_SANITIZER must be empty, address or thread")
endif()
if(GR_SANITIZER_LABEL)
  # Only the gtest executables marked for this sanitizer run in its build (see
  # gr_test); script-driven tests of the normal build are left out here.
  function(add_test)
  endfunction()
  function(set_tests_properties)
  endfunction()
endif()

# Adds every immediate subdirectory of the current one that has a CMakeLists.txt.
function(gr_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# gr_module(NAME <lib> [DEPS <targets...>] [TEST_DEPS <targets...>] [TSAN] [ASAN] [TEST_LABELS <labels...>])
# The library is every *.cpp of the directory except *_test.cpp; the unit test
# executable <lib>_test is every *_test.cpp. ASAN marks them for the
# AddressSanitizer run (parsers of outside input); TSAN marks the tests for the
# ThreadSanitizer run of CI.
function(gr_module)
  cmake_parse_arguments(M "TSAN;ASAN" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(tests)
    set(labels ${M_TEST_LABELS})
    if(M_TSAN)
      list(APPEND labels tsan)
      set_property(GLOBAL APPEND PROPERTY GR_TSAN_TARGETS ${M_NAME}_test)
    endif()
    if(M_ASAN)
      list(APPEND labels asan)
      set_property(GLOBAL APPEND PROPERTY GR_ASAN_TARGETS ${M_NAME}_test)
    endif()
    gr_test(NAME ${M_NAME}_test SOURCES ${tests} DEPS ${M_NAME} ${M_TEST_DEPS} LABELS ${labels})
  endif()
endfunction()

# Test code is compiled for quick builds, not speed: the code under test keeps
# the build's optimisation, the tests' own sources get -Og and line tables
# (sanitizer builds keep their -O1 -g1).
if(GR_SANITIZER STREQUAL "")
  set(GR_TEST_COMPILE_OPTIONS -Og -g1)
endif()

# gr_test(NAME <exe> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>] [TIMEOUT s])
# Every GoogleTest case becomes one CTest test.
function(gr_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(GR_SANITIZER_LABEL AND NOT GR_SANITIZER_LABEL IN_LIST T_LABELS)
    # A sanitizer build runs only the tests marked for it.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${T_NAME} PRIVATE ${GR_TEST_COMPILE_OPTIONS})
  if(GR_SANITIZER_LABEL AND NOT GR_SANITIZER_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The discovery script splits list values, so the labels travel as one
  # word ("sim-tsan"); ctest -L matches on a regular expression anyway.
  string(REPLACE ";" "-" labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

# tsan_tests / asan_tests build (in a sanitizer build) only the test
# executables marked TSAN / ASAN.
function(gr_finish_sanitizer_targets)
  foreach(kind tsan asan)
    string(TOUPPER ${kind} upper)
    get_property(targets GLOBAL PROPERTY GR_${upper}_TARGETS)
    add_custom_target(${kind}_tests)
    if(targets)
      add_dependencies(${kind}_tests ${targets})
    endif()
  endforeach()
endfunction()
