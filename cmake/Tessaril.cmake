# Helpers shared by every folder's CMakeLists.

set(TESSARIL_WARNINGS -Wall -Wextra)

# Test code is mostly assertions and fixtures: optimising it costs compile time and saves no run time, since the
# code under test comes from the libraries, which keep the build type's optimisation. -Og compiles a test batch
# about a third faster than -O1 and its code runs about as fast.
set(TESSARIL_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation of test code in RelWithDebInfo and Release builds")

# Precompiled headers: the heavy headers most sources of a target include (the standard library, and JSON,
# ICU, Qt and GoogleTest where the target uses them) are parsed once per target instead of once per source.
# Targets with fewer than three C++ sources parse them directly: a header compile would cost more than it saves.
option(TESSARIL_PCH "Precompile the common headers of each library and test" ON)
# The sources of each library and test executable compile in batches, one translation unit each: the headers,
# fixtures and Qt, JSON and GoogleTest templates they share are then instantiated and optimised once per batch
# instead of once per file, which more than halves the compile time. A source whose file-local helpers share a
# name with another source of its target sets SKIP_UNITY_BUILD_INCLUSION (in its folder's CMakeLists.txt).
option(TESSARIL_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(TESSARIL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch when compiling in batches")

function(tessaril_compile_in_batches target)
  if(TESSARIL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARIL_UNITY_BATCH_SIZE})
  endif()
endfunction()
set(TESSARIL_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>)

# The header list for a target that links `libraries`, as generator expressions for its C++ sources only.
function(tessaril_precompiled_header_list out libraries)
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
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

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
  tessaril_precompiled_header_list(headers "${libraries}")
  set(other_sources ${sources})
  list(FILTER other_sources INCLUDE REGEX "\\.c$")
  if(other_sources)
    # The shared headers exist for C++ only; a mixed target keeps one of its own.
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  # Options the folder adds after creating the target are known only once the folder is read.
  set_target_properties(${target} PROPERTIES TESSARIL_PCH_HEADERS "${headers}" TESSARIL_PCH_LIBRARIES "${libraries}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tessaril_share_library_precompiled_headers [[${target}]])")
endfunction()

# Libraries that parse the same header list with the same compile traits share one precompiled header, built
# by a host object library, instead of building a few hundred megabytes each. A library with compile options
# of its own keeps its own header, since GCC refuses a header built with other code-generation flags.
function(tessaril_share_library_precompiled_headers target)
  get_target_property(headers ${target} TESSARIL_PCH_HEADERS)
  get_target_property(libraries ${target} TESSARIL_PCH_LIBRARIES)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options AND NOT "${options}" STREQUAL "${TESSARIL_WARNINGS}")
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  tessaril_compile_traits(traits ${libraries})
  string(JOIN ";" header_text ${headers})
  string(MD5 key "${header_text}|${traits}")
  string(SUBSTRING "${key}" 0 10 key)
  set(host tessaril_library_pch_${key})
  if(NOT TARGET ${host})
    # Imported targets are seen only in the folders that look them up.
    set(host_libraries)
    if(header_text MATCHES "QWidget")
      find_package(Qt6 REQUIRED COMPONENTS Widgets)
      list(APPEND host_libraries Qt6::Widgets)
    elseif(header_text MATCHES "QObject" OR "qt" IN_LIST traits)
      find_package(Qt6 REQUIRED COMPONENTS Core)
      list(APPEND host_libraries Qt6::Core)
    endif()
    if(header_text MATCHES "nlohmann")
      find_package(nlohmann_json REQUIRED)
      list(APPEND host_libraries nlohmann_json::nlohmann_json)
    endif()
    if(header_text MATCHES "unicode/")
      find_package(ICU REQUIRED COMPONENTS uc)
      list(APPEND host_libraries ICU::uc)
    endif()
    set(source "${CMAKE_BINARY_DIR}/precompiled/${host}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// Builds the precompiled header its libraries share.\n")
    add_library(${host} OBJECT EXCLUDE_FROM_ALL "${source}")
    target_compile_options(${host} PRIVATE ${TESSARIL_WARNINGS})
    if("pthread" IN_LIST traits)
      target_compile_options(${host} PRIVATE -pthread)
    endif()
    target_link_libraries(${host} PRIVATE ${host_libraries})
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# What compiling against `libraries` brings in from their public link interface (not from libraries linked
# privately into a static library): "qt" when Qt's usage requirements (its defines and -fPIC) come along,
# "pthread" when a -pthread compile option does (it defines _REENTRANT, which the C library's headers read).
function(tessaril_compile_traits out)
  set(queue ${ARGN})
  set(seen)
  set(traits)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^Qt6::")
      list(APPEND traits qt)
    endif()
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
    if(options AND "${options}" MATCHES "-pthread")
      list(APPEND traits pthread)
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(FILTER interface EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND queue ${interface})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES traits)
  set(${out} ${traits} PARENT_SCOPE)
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
  tessaril_compile_in_batches(${name})
endfunction()

# Test executables share two precompiled headers (one for tests compiled with Qt, one without) instead of
# building one each: the header is the same few hundred megabytes of parsed standard library, JSON, ICU,
# GoogleTest and Qt for all of them. A host executable with the tests' own flags builds it.
function(tessaril_test_precompiled_header_host out with_qt)
  set(host tessaril_test_pch_plain)
  set(extra)
  if(with_qt)
    # Qt Core only: GCC refuses a header built with a macro the user lacks, and every Qt test defines
    # QT_CORE_LIB while only some define QT_GUI_LIB or QT_WIDGETS_LIB.
    find_package(Qt6 REQUIRED COMPONENTS Core)
    set(host tessaril_test_pch_qt)
    set(extra Qt6::Core)
  endif()
  if(NOT TARGET ${host})
    set(source "${CMAKE_BINARY_DIR}/precompiled/${host}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
    add_executable(${host} EXCLUDE_FROM_ALL "${source}")
    target_compile_options(${host} PRIVATE ${TESSARIL_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:${TESSARIL_TEST_OPTIMIZATION}>)
    target_link_libraries(${host} PRIVATE tessaril_test_support GTest::gtest GTest::gmock ${extra})
    tessaril_precompiled_header_list(headers "nlohmann_json;ICU;GTest::gtest;${extra}")
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

function(tessaril_share_test_precompiled_headers name sources libraries)
  set(cxx_sources ${sources})
  list(FILTER cxx_sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  set(other_sources ${sources})
  list(FILTER other_sources INCLUDE REGEX "\\.c$")
  list(LENGTH cxx_sources count)
  if(NOT TESSARIL_PCH OR count EQUAL 0)
    return()
  endif()
  tessaril_compile_traits(traits ${libraries} tessaril_test_support)
  if(other_sources OR "pthread" IN_LIST traits)
    # A mixed target keeps a header of its own (the shared one exists for C++ only), and so does one compiled
    # with -pthread, since GCC refuses a header built without the macro it defines.
    tessaril_precompile_headers(${name} "${sources}" "${libraries};GTest::gtest")
    return()
  endif()
  set(with_qt FALSE)
  if("qt" IN_LIST traits)
    set(with_qt TRUE)
  endif()
  tessaril_test_precompiled_header_host(host ${with_qt})
  target_precompile_headers(${name} REUSE_FROM ${host})
endfunction()

# tessaril_add_test(<name> SOURCES ... [LIBS ...] [OWN_MAIN] [TIMEOUT s] [LABELS ...])
# A GoogleTest executable whose cases become individual CTest tests. Every test runs with Qt offscreen
# and TESSARIL_RESOURCES_DIR, TESSARIL_SQLITE_VEC_PATH, TESSARIL_SOURCE_DIR and TESSARIL_BINARY_DIR set
# to this checkout (tests/support/TestEnvironment.cpp), also when started by hand.
# OWN_MAIN: the sources define main() (for example to create a QApplication first).
# SERIAL: its cases run alone, never beside other tests.
# FIXTURES: CTest fixtures its cases need (for example real_models, tests/real-models/).
function(tessaril_add_test name)
  cmake_parse_arguments(T "OWN_MAIN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Test code at TESSARIL_TEST_OPTIMIZATION, the code under test at the build type's level.
  target_compile_options(${name} PRIVATE ${TESSARIL_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:${TESSARIL_TEST_OPTIMIZATION}>)
  tessaril_compile_in_batches(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessaril_test_environment tessaril_test_support
                        GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  tessaril_share_test_precompiled_headers(${name} "${T_SOURCES}" "${T_LIBS}")
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(JOIN T_LABELS "," labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  if(T_FIXTURES)
    list(JOIN T_FIXTURES "," fixtures)
    list(APPEND properties FIXTURES_REQUIRED "${fixtures}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
