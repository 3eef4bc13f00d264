# llama.cpp for the assistant's local engine: the CPU runtime only, built once as one optimised
# static library from the sources in third_party/llama/cpp (scripts/setup fetches them). Its
# headers stay private to the one file of ours that calls it, so nothing else rebuilds with it.
set(PELMAR_LLAMA_ROOT ${CMAKE_SOURCE_DIR}/third_party/llama/cpp)
if(NOT EXISTS ${PELMAR_LLAMA_ROOT}/llama.h)
  message(FATAL_ERROR "llama.cpp's sources are missing: run scripts/setup (${PELMAR_LLAMA_ROOT})")
endif()

set(llama_globs
  ${PELMAR_LLAMA_ROOT}/ggml*.c ${PELMAR_LLAMA_ROOT}/ggml*.cpp ${PELMAR_LLAMA_ROOT}/gguf.cpp
  ${PELMAR_LLAMA_ROOT}/ggml-cpu/*.c ${PELMAR_LLAMA_ROOT}/ggml-cpu/*.cpp
  ${PELMAR_LLAMA_ROOT}/ggml-cpu/arch/x86/*.c ${PELMAR_LLAMA_ROOT}/ggml-cpu/arch/x86/*.cpp
  ${PELMAR_LLAMA_ROOT}/llama*.cpp ${PELMAR_LLAMA_ROOT}/unicode*.cpp ${PELMAR_LLAMA_ROOT}/models/*.cpp)
file(GLOB llama_sources CONFIGURE_DEPENDS ${llama_globs})
add_library(pelmar_llama STATIC ${llama_sources})
target_include_directories(pelmar_llama SYSTEM PUBLIC ${PELMAR_LLAMA_ROOT})
target_include_directories(pelmar_llama PRIVATE ${PELMAR_LLAMA_ROOT}/ggml-cpu)
target_compile_definitions(pelmar_llama PRIVATE _GNU_SOURCE LM_GGML_USE_CPU LM_GGML_VERSION="llama.rn-0.12.9")
target_link_libraries(pelmar_llama PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(pelmar_llama PROPERTIES C_STANDARD 11 CXX_STANDARD 17 CXX_EXTENSIONS OFF AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
# Optimised in every build type (a debug build of the runtime would answer far too slowly) at the
# level its sources are written for (-O3: at -O2 the vector loops of generation run a quarter
# slower), and without our warnings: the sources are not ours to mend.
# No debug information either: it would make the library and every program linking it several
# times larger, for code we do not step through.
target_compile_options(pelmar_llama PRIVATE -O3 -g0 -w -Wno-error)
target_compile_options(pelmar_llama PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing>)

# The vector units: AVX2 with FMA and F16C when the building machine runs them (checked by
# running a probe), else ggml's portable code. The choice is cached with the build folder.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  if(NOT DEFINED PELMAR_LLAMA_AVX2)
    try_run(avx2_run avx2_compiled SOURCE_FROM_CONTENT probe.c
      "int main(void){__builtin_cpu_init();return !(__builtin_cpu_supports(\"avx2\")&&__builtin_cpu_supports(\"fma\")&&__builtin_cpu_supports(\"f16c\")&&__builtin_cpu_supports(\"bmi2\"));}")
    if(avx2_compiled AND avx2_run EQUAL 0)
      set(PELMAR_LLAMA_AVX2 ON CACHE BOOL "Build llama.cpp with AVX2, FMA, F16C and BMI2")
    else()
      set(PELMAR_LLAMA_AVX2 OFF CACHE BOOL "Build llama.cpp with AVX2, FMA, F16C and BMI2")
    endif()
  endif()
  if(PELMAR_LLAMA_AVX2)
    target_compile_options(pelmar_llama PRIVATE -mavx2 -mfma -mf16c -mbmi2 -msse4.2)
  endif()
endif()

# The local model benchmark's anchor: the same sources built apart at -O3 with the same vector
# units, as their own build makes them, for a program of its own.
add_library(pelmar_llama_anchor STATIC EXCLUDE_FROM_ALL ${llama_sources})
target_include_directories(pelmar_llama_anchor SYSTEM PUBLIC ${PELMAR_LLAMA_ROOT})
target_include_directories(pelmar_llama_anchor PRIVATE ${PELMAR_LLAMA_ROOT}/ggml-cpu)
target_compile_definitions(pelmar_llama_anchor PRIVATE _GNU_SOURCE LM_GGML_USE_CPU LM_GGML_VERSION="llama.rn-0.12.9")
target_link_libraries(pelmar_llama_anchor PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(pelmar_llama_anchor PROPERTIES C_STANDARD 11 CXX_STANDARD 17 CXX_EXTENSIONS OFF AUTOMOC OFF
  AUTOUIC OFF AUTORCC OFF)
target_compile_options(pelmar_llama_anchor PRIVATE -O3 -g0 -w -Wno-error $<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing>)
if(PELMAR_LLAMA_AVX2)
  target_compile_options(pelmar_llama_anchor PRIVATE -mavx2 -mfma -mf16c -mbmi2 -msse4.2)
endif()

# The tiny random model that the tests, the screens and the benchmark write, in a library of its
# own: it alone sees llama.cpp's headers, which bring their own JSON library (that must not stand
# in for the system's anywhere else).
add_library(pelmar_test_tiny_model STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/tiny_model.cpp)
target_include_directories(pelmar_test_tiny_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pelmar_test_tiny_model PRIVATE pelmar_llama)
