set(_runtime_tests_dir "${CMAKE_CURRENT_LIST_DIR}")
tessaril_add_test(tessaril_runtime_tests
  SOURCES
    ${_runtime_tests_dir}/ModelFixtures.cpp
    ${_runtime_tests_dir}/SafeTensorsTest.cpp
    ${_runtime_tests_dir}/Int8RowsKernelsTest.cpp
    ${_runtime_tests_dir}/KernelsTest.cpp
    ${_runtime_tests_dir}/LinearQuantizationTest.cpp
    ${_runtime_tests_dir}/PanelMemoryTest.cpp
    ${_runtime_tests_dir}/Qwen3ModelTest.cpp
    ${_runtime_tests_dir}/BertEncoderTest.cpp
  LIBS tessaril_runtime)
# The reference script is found from the source folder (the environment variable when set, else this).
target_compile_definitions(tessaril_runtime_tests PRIVATE TESSARIL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
