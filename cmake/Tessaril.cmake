# Helpers shared by every folder's CMakeLists.

set(TESSARIL_WARNINGS -Wall -Wextra)

# Precompiled headers: the heavy headers most sources of a target include (the standard library, and JSON,
# ICU, Qt and GoogleTest where the target uses them) are parsed once per target instead of once per source.
# Targets with fewer than three C++ sources parse them directly: a header compile would cost more than it saves.
option(TESSARIL_PCH "Precompile the common headers of each library and test" ON)
set(TESSARIL_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>)

function(tessaril_precompile_headers target sources libraries)
  if(NOT TESSARIL_PCH)
    return()
  endif()
  set(cxx_sources ${sources})
  list(FILTER cxx_sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH cxx_sources count)
  if(count LESS 3)
    return()
  endif()
  set(headers ${TESSARIL_PCH_STANDARD_HEADERS})
  string(JOIN ";" linked ${libraries})
  if(linked MATCHES "nlohmann_json|tessaril_platform|tessaril_vault|tessaril_models|tessaril_index")
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(linked MATCHES "ICU")
    list(APPEND headers <unicode/unistr.h> <unicode/uchar.h> <unicode/normalizer2.h>)
  endif()
  if(linked MATCHES "Qt6::Widgets")
    list(APPEND headers <QObject> <QString> <QWidget>)
  elseif(linked MATCHES "Qt6::")
    list(APPEND headers <QObject> <QString>)
  endif()
  if(linked MATCHES "GTest::")
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # C sources of a mixed target get no header; the closing angle bracket must be written $<ANGLE-R>.
  list(TRANSFORM headers REPLACE "^<(.*)>$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# tessaril_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A folder's library; its public headers are included as "<folder>/<File>.hpp" from the source root.
function(tessaril_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${TESSARIL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  tessaril_precompile_headers(${name} "${L_SOURCES}" "${L_PUBLIC_LIBS};${L_PRIVATE_LIBS}")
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
  # Test code is mostly assertions: optimising it harder costs compile time and saves no run time, since the
  # code under test comes from the libraries, which keep the build type's optimisation.
  target_compile_options(${name} PRIVATE ${TESSARIL_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessaril_test_environment tessaril_test_support
                        GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  tessaril_precompile_headers(${name} "${T_SOURCES}" "${T_LIBS};GTest::gtest")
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
