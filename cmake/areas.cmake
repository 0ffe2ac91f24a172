# ordvena_target_defaults(target): C++20, warnings, sanitizers, include root src/.
function(ordvena_target_defaults target)
  target_link_libraries(${target} PRIVATE ordvena_options)
endfunction()

# ordvena_area(NAME area DEPS other areas... LIBS imported targets...)
# One static library per folder below src/, built from every .cpp in that folder.
function(ordvena_area)
  cmake_parse_arguments(A "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(ordvena_${A_NAME} STATIC ${sources})
  target_include_directories(ordvena_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ordvena_${A_NAME} PRIVATE ordvena_options)
  foreach(dep IN LISTS A_DEPS)
    target_link_libraries(ordvena_${A_NAME} PUBLIC ordvena_${dep})
  endforeach()
  if(A_LIBS)
    target_link_libraries(ordvena_${A_NAME} PUBLIC ${A_LIBS})
  endif()
endfunction()

# ordvena_test(NAME suite DEPS areas... [LIBS ...]): one GoogleTest executable per test folder, built
# from every .cpp in it, each test case registered with CTest.
function(ordvena_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ordvena_options ordvena_test_support GTest::gmock GTest::gtest_main)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${T_NAME} PRIVATE ordvena_${dep})
  endforeach()
  if(T_LIBS)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  endif()
  # The source folder reaches the tests through the environment, not a compile definition, so the
  # objects stay the same in every checkout and ccache can share them.
  set(props TIMEOUT 900 ENVIRONMENT "ORDVENA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
