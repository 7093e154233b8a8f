# Build conventions shared by every package.

set(KVIRN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(KVIRN_COMMON_FLAGS -ffp-contract=off)

if(KVIRN_SANITIZE)
  string(REPLACE "," ";" _san "${KVIRN_SANITIZE}")
  set(_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
  foreach(s IN LISTS _san)
    list(APPEND _flags -fsanitize=${s})
  endforeach()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()

if(KVIRN_FUZZ)
  add_custom_target(fuzzers)
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full;
  # clang 16 implements what <expected> needs but reports an older value.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Package name of the current folder: src/esdc/invoice -> esdc.invoice, src/lib/text -> text.
function(kvirn_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^lib/" "" rel "${rel}")
  string(REPLACE "/" "." rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# kvirn_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder; its headers are included as "<folder under src>/<file>.hpp".
function(kvirn_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${KVIRN_WARNINGS} ${KVIRN_COMMON_FLAGS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kvirn_test(<name> SOURCES ... [DEPS ...] [INCLUDES ...] [LABELS ...] [PROPERTIES ...])
# One test binary per package, labelled with the package name.
function(kvirn_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES;LABELS;PROPERTIES" ${ARGN})
  if(KVIRN_FUZZ OR NOT A_SOURCES)
    return()
  endif()
  kvirn_package_name(pkg)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KVIRN_WARNINGS} ${KVIRN_COMMON_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS "${pkg};${A_LABELS}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "KVIRN_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVIRN_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${A_PROPERTIES})
endfunction()

# kvirn_embed(<target> <symbol> <file>): links the file's bytes into <target>;
# declare them with KVIRN_EMBEDDED(symbol) from lib/embed/embed.hpp.
function(kvirn_embed target symbol file)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  file(WRITE ${gen}.in
"// generated: the bytes of ${file}
#include <cstddef>
__asm__(\".section .rodata\\n\"
        \".global kvirn_embed_${symbol}_begin\\n\"
        \".global kvirn_embed_${symbol}_end\\n\"
        \".balign 16\\n\"
        \"kvirn_embed_${symbol}_begin:\\n\"
        \".incbin \\\"${file}\\\"\\n\"
        \"kvirn_embed_${symbol}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
")
  configure_file(${gen}.in ${gen} COPYONLY)
  set_source_files_properties(${gen} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${gen})
endfunction()

# kvirn_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with KVIRN_FUZZ.
function(kvirn_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT KVIRN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
endfunction()

# kvirn_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary, run by `make bench`.
function(kvirn_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KVIRN_WARNINGS} ${KVIRN_COMMON_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KVIRN_BENCHES ${name})
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(kvirn_add_subfolders)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
