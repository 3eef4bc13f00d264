# llama.cpp for the assistant's local engine, from the sources in third_party/llama/cpp (scripts/setup
# fetches them): the library proper (ggml's core and llama) built once into the programs, and ggml's
# CPU backend built as a few loadable modules, one per level of vector instructions, of which the
# program opens the best this processor runs (core/assistant/llama_runtime.cpp). Its headers stay
# private to the one file of ours that calls it, so nothing else rebuilds with it.
include(GNUInstallDirs)
set(PELMAR_LLAMA_ROOT ${CMAKE_SOURCE_DIR}/third_party/llama/cpp)
if(NOT EXISTS ${PELMAR_LLAMA_ROOT}/llama.h)
  message(FATAL_ERROR "llama.cpp's sources are missing: run scripts/setup (${PELMAR_LLAMA_ROOT})")
endif()

file(GLOB llama_core_sources CONFIGURE_DEPENDS ${PELMAR_LLAMA_ROOT}/ggml*.c ${PELMAR_LLAMA_ROOT}/ggml*.cpp
  ${PELMAR_LLAMA_ROOT}/gguf.cpp)
file(GLOB llama_model_sources CONFIGURE_DEPENDS ${PELMAR_LLAMA_ROOT}/llama*.cpp ${PELMAR_LLAMA_ROOT}/unicode*.cpp
  ${PELMAR_LLAMA_ROOT}/models/*.cpp)
file(GLOB llama_cpu_sources CONFIGURE_DEPENDS ${PELMAR_LLAMA_ROOT}/ggml-cpu/*.c ${PELMAR_LLAMA_ROOT}/ggml-cpu/*.cpp
  ${PELMAR_LLAMA_ROOT}/ggml-cpu/arch/x86/*.c ${PELMAR_LLAMA_ROOT}/ggml-cpu/arch/x86/*.cpp)
# The repacked weights' buffer is not offered (LM_GGML_USE_CPU_REPACK stays undefined), so its code
# would only lengthen the build of every module.
list(FILTER llama_cpu_sources EXCLUDE REGEX "/repack\\.cpp$")
set(llama_definitions _GNU_SOURCE LM_GGML_VERSION="llama.rn-0.12.9")
# Optimised in every build type (a debug build of the runtime would answer far too slowly) at the
# level its sources are written for (-O3: at -O2 the vector loops of generation run a quarter
# slower), and without our warnings: the sources are not ours to mend.
# No debug information either: it would make the library and every program linking it several
# times larger, for code we do not step through.
set(llama_options -O3 -g0 -w -Wno-error $<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing>)
function(pelmar_llama_properties target)
  set_target_properties(${target} PROPERTIES C_STANDARD 11 CXX_STANDARD 17 CXX_EXTENSIONS OFF AUTOMOC OFF AUTOUIC OFF
    AUTORCC OFF)
  target_compile_options(${target} PRIVATE ${llama_options})
endfunction()

# ggml's core, whole in every program that links the runtime, and its names in the program's
# dynamic table: the CPU modules call it there, so that one copy of its state serves them all.
add_library(pelmar_ggml STATIC ${llama_core_sources})
target_include_directories(pelmar_ggml SYSTEM PUBLIC ${PELMAR_LLAMA_ROOT})
target_include_directories(pelmar_ggml PRIVATE ${PELMAR_LLAMA_ROOT}/ggml-cpu)
target_compile_definitions(pelmar_ggml PRIVATE ${llama_definitions})
target_link_libraries(pelmar_ggml PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
target_link_options(pelmar_ggml INTERFACE LINKER:--dynamic-list=${CMAKE_SOURCE_DIR}/cmake/llama-core.exports)
set_property(TARGET pelmar_ggml APPEND PROPERTY INTERFACE_LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/llama-core.exports)
pelmar_llama_properties(pelmar_ggml)

add_library(pelmar_llama STATIC ${llama_model_sources})
target_include_directories(pelmar_llama SYSTEM PUBLIC ${PELMAR_LLAMA_ROOT})
target_include_directories(pelmar_llama PRIVATE ${PELMAR_LLAMA_ROOT}/ggml-cpu)
target_compile_definitions(pelmar_llama PRIVATE ${llama_definitions})
target_link_libraries(pelmar_llama PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,pelmar_ggml>")
pelmar_llama_properties(pelmar_llama)

# The CPU modules: a short list of levels, as each costs a build of the backend. The baseline runs
# on every x86-64 processor; the others are ggml's own names for the levels, with the compiler's
# flags and the marks its score reads to tell whether this processor runs them.
set(PELMAR_LLAMA_CPU_FOLDER ${CMAKE_BINARY_DIR}/lib/pelmar)
set(PELMAR_LLAMA_CPU_VARIANTS)
function(pelmar_llama_cpu_variant name)
  add_library(pelmar_llama_cpu_${name} MODULE ${llama_cpu_sources})
  target_include_directories(pelmar_llama_cpu_${name} PRIVATE ${PELMAR_LLAMA_ROOT} ${PELMAR_LLAMA_ROOT}/ggml-cpu)
  target_compile_definitions(pelmar_llama_cpu_${name} PRIVATE ${llama_definitions} LM_GGML_BACKEND_DL
    LM_GGML_BACKEND_SHARED LM_GGML_BACKEND_BUILD)
  set(flags)
  foreach(feature ${ARGN})
    target_compile_definitions(pelmar_llama_cpu_${name} PRIVATE LM_GGML_${feature})
    if(feature STREQUAL "AVX512")
      list(APPEND flags -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw)
    elseif(feature STREQUAL "SSE42")
      list(APPEND flags -msse4.2)
    else()
      string(TOLOWER ${feature} lower)
      list(APPEND flags -m${lower})
    endif()
  endforeach()
  target_compile_options(pelmar_llama_cpu_${name} PRIVATE ${flags})
  pelmar_llama_properties(pelmar_llama_cpu_${name})
  # Only the module's two entry points are its names to the program.
  set_target_properties(pelmar_llama_cpu_${name} PROPERTIES PREFIX "lib" OUTPUT_NAME pelmar-llama-cpu-${name}
    LIBRARY_OUTPUT_DIRECTORY ${PELMAR_LLAMA_CPU_FOLDER} C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(pelmar_llama_cpu_${name} PRIVATE Threads::Threads m)
  install(TARGETS pelmar_llama_cpu_${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pelmar)
  list(APPEND PELMAR_LLAMA_CPU_VARIANTS pelmar_llama_cpu_${name})
  set(PELMAR_LLAMA_CPU_VARIANTS ${PELMAR_LLAMA_CPU_VARIANTS} PARENT_SCOPE)
endfunction()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  pelmar_llama_cpu_variant(x64)
  pelmar_llama_cpu_variant(haswell SSE42 AVX F16C AVX2 BMI2 FMA)
  pelmar_llama_cpu_variant(skylakex SSE42 AVX F16C AVX2 BMI2 FMA AVX512)
else()
  message(FATAL_ERROR "The local engine's CPU modules are built for x86-64 only (${CMAKE_SYSTEM_PROCESSOR})")
endif()
# Where the runtime looks for them, beside the program: the installed library folder relative to
# the installed program's, and the build tree's (its programs run one folder below it).
file(RELATIVE_PATH llama_cpu_installed_folder ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/pelmar)
set(PELMAR_LLAMA_CPU_DEFINITIONS PELMAR_LLAMA_CPU_INSTALLED_FOLDER="${llama_cpu_installed_folder}"
  PELMAR_LLAMA_CPU_BUILT_FOLDER="../lib/pelmar")
# Every program linking the runtime can answer: the modules are built before it.
add_custom_target(pelmar_llama_cpu_variants DEPENDS ${PELMAR_LLAMA_CPU_VARIANTS})
add_dependencies(pelmar_llama pelmar_llama_cpu_variants)

# The local model benchmark's anchor: the same sources built apart at -O3 with every instruction of
# the building machine and the CPU backend inside, as their own build makes them, for a program of
# its own.
add_library(pelmar_llama_anchor STATIC EXCLUDE_FROM_ALL ${llama_core_sources} ${llama_model_sources}
  ${llama_cpu_sources})
target_include_directories(pelmar_llama_anchor SYSTEM PUBLIC ${PELMAR_LLAMA_ROOT})
target_include_directories(pelmar_llama_anchor PRIVATE ${PELMAR_LLAMA_ROOT}/ggml-cpu)
target_compile_definitions(pelmar_llama_anchor PRIVATE ${llama_definitions} LM_GGML_USE_CPU)
target_link_libraries(pelmar_llama_anchor PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
pelmar_llama_properties(pelmar_llama_anchor)
target_compile_options(pelmar_llama_anchor PRIVATE -march=native)

# The tiny random model that the tests, the screens and the benchmark write, in a library of its
# own: it alone sees llama.cpp's headers, which bring their own JSON library (that must not stand
# in for the system's anywhere else).
add_library(pelmar_test_tiny_model STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/tiny_model.cpp)
target_include_directories(pelmar_test_tiny_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pelmar_test_tiny_model PRIVATE pelmar_llama)
