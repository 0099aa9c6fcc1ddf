# The CPU model runtime: weight files, configurations, kernels, Qwen3 generation and BERT encoders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)

set(_runtime_dir "${CMAKE_CURRENT_LIST_DIR}")
tessaril_add_library(tessaril_runtime
  SOURCES
    ${_runtime_dir}/BertEncoder.cpp
    ${_runtime_dir}/ComputePool.cpp
    ${_runtime_dir}/Generation.cpp
    ${_runtime_dir}/Linear.cpp
    ${_runtime_dir}/LinearInt8Rows.cpp
    ${_runtime_dir}/ModelConfig.cpp
    ${_runtime_dir}/Ops.cpp
    ${_runtime_dir}/PanelMemory.cpp
    ${_runtime_dir}/Qwen3DecoderLayer.cpp
    ${_runtime_dir}/Qwen3Model.cpp
    ${_runtime_dir}/SafeTensors.cpp
    ${_runtime_dir}/kernels/KernelDispatch.cpp
    ${_runtime_dir}/kernels/Int8Rows.cpp
    ${_runtime_dir}/kernels/KernelsScalar.cpp
  PUBLIC_LIBS nlohmann_json::nlohmann_json
  PRIVATE_LIBS PkgConfig::OPENBLAS Threads::Threads)

# One file per instruction set, each compiled with its own flags; the dispatcher enters them only
# after cpuid reported the features.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(tessaril_runtime PRIVATE ${_runtime_dir}/kernels/KernelsAvx2.cpp ${_runtime_dir}/kernels/KernelsAvx512.cpp
    ${_runtime_dir}/kernels/KernelsAmx.cpp)
  set_source_files_properties(${_runtime_dir}/kernels/KernelsAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  set_source_files_properties(${_runtime_dir}/kernels/KernelsAvx512.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;$<$<CXX_COMPILER_ID:GNU>:-Wno-uninitialized>;$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
  # (GCC 12 warns falsely inside its own AVX-512 headers for casts and reductions.)
  set_source_files_properties(${_runtime_dir}/kernels/KernelsAmx.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mamx-tile;-mamx-int8;-mamx-bf16;$<$<CXX_COMPILER_ID:GNU>:-Wno-uninitialized>;$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
  target_compile_definitions(tessaril_runtime PRIVATE TESSARIL_RUNTIME_HAVE_AVX2 TESSARIL_RUNTIME_HAVE_AVX512 TESSARIL_RUNTIME_HAVE_AMX)
endif()

# libFuzzer target for the weight-file and configuration readers (clang only).
if(TESSARIL_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The readers themselves carry the coverage and sanitizer instrumentation.
  target_compile_options(tessaril_runtime PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(tessaril_runtime PUBLIC -fsanitize=address,undefined)
  add_executable(tessaril_runtime_fuzz_model_files ${_runtime_dir}/fuzz/ModelFilesFuzz.cpp)
  target_compile_options(tessaril_runtime_fuzz_model_files PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(tessaril_runtime_fuzz_model_files PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(tessaril_runtime_fuzz_model_files PRIVATE tessaril_runtime)
endif()
