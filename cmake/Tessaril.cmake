# Helpers shared by every folder's CMakeLists.

set(TESSARIL_WARNINGS -Wall -Wextra)

# tessaril_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A folder's library; its public headers are included as "<folder>/<File>.hpp" from the source root.
function(tessaril_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${TESSARIL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# tessaril_add_test(<name> SOURCES ... [LIBS ...] [OWN_MAIN] [TIMEOUT s] [LABELS ...])
# A GoogleTest executable whose cases become individual CTest tests. Every test runs with Qt offscreen
# and TESSARIL_RESOURCES_DIR, TESSARIL_SQLITE_VEC_PATH, TESSARIL_SOURCE_DIR and TESSARIL_BINARY_DIR set
# to this checkout (tests/support/TestEnvironment.cpp), also when started by hand.
# OWN_MAIN: the sources define main() (for example to create a QApplication first).
function(tessaril_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARIL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessaril_test_environment tessaril_test_support
                        GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(JOIN T_LABELS "," labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
