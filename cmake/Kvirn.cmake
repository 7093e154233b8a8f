# Build conventions shared by every package.

set(KVIRN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(KVIRN_COMMON_FLAGS -ffp-contract=off)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full;
  # clang 16 implements what <expected> needs but reports an older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  # lld links the sanitized binaries in a fraction of ld.bfd's time.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KVIRN_HAVE_LLD)
  if(KVIRN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KVIRN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KVIRN_FUZZ needs clang (libFuzzer): configure with CXX=clang++-16")
  endif()
  if(NOT KVIRN_SANITIZE)
    set(KVIRN_SANITIZE address,undefined)
  endif()
  add_custom_target(fuzzers)
  # The fuzzed code: libFuzzer's coverage hooks, and -O1 in a Debug tree, which keeps the
  # fuzzers' executions per second near those of an optimised build (-O0 runs 3 to 5 times
  # fewer in their bounded time).
  set(KVIRN_FUZZED_FLAGS -fsanitize=fuzzer-no-link $<$<CONFIG:Debug>:-O1>)
endif()

if(KVIRN_SANITIZE)
  string(REPLACE "," ";" _san "${KVIRN_SANITIZE}")
  set(_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
  foreach(s IN LISTS _san)
    list(APPEND _flags -fsanitize=${s})
  endforeach()
  add_compile_options(${_flags})
  add_link_options(${_flags})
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
    set_property(GLOBAL APPEND PROPERTY KVIRN_LIBRARY_TARGETS ${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# A test command after this runs in a rig of its own (its own pcscd and readers, loopback, /run).
set(KVIRN_OWN_RIG ${CMAKE_SOURCE_DIR}/tests/rig/own)

# kvirn_cores(<test> <n> [COST <s>]): the test keeps n cores busy; a run with the resource file of
# tests/rig/ci-tests keeps the sum within the machine's cores. 0: one that mostly waits takes
# none. COST (about its seconds) starts the long tests first.
function(kvirn_cores test n)
  cmake_parse_arguments(A "" "COST" "" ${ARGN})
  if(n GREATER 0)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "cores:${n}")
  endif()
  if(A_COST)
    set_tests_properties(${test} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# kvirn_test(<name> SOURCES ... [DEPS ...] [INCLUDES ...] [LABELS ...] [PROPERTIES ...] [OWN_RIG]
#            [CORES n])
# One test binary per package, labelled with the package name; OWN_RIG runs it in a rig of its
# own; CORES as kvirn_cores (default 1).
function(kvirn_test name)
  cmake_parse_arguments(A "OWN_RIG" "CORES" "SOURCES;DEPS;INCLUDES;LABELS;PROPERTIES" ${ARGN})
  if(NOT KVIRN_TESTS OR NOT A_SOURCES)
    return()
  endif()
  if(NOT DEFINED A_CORES)
    set(A_CORES 1)
  endif()
  kvirn_package_name(pkg)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KVIRN_WARNINGS} ${KVIRN_COMMON_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock kvirn_gtest_main)
  set_property(GLOBAL APPEND PROPERTY KVIRN_TEST_TARGETS ${name})
  if(A_OWN_RIG)
    add_test(NAME ${name} COMMAND ${KVIRN_OWN_RIG} $<TARGET_FILE:${name}> WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${pkg};${A_LABELS}"
    SKIP_RETURN_CODE ${KVIRN_SKIPPED_CODE}
    ENVIRONMENT "KVIRN_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVIRN_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${A_PROPERTIES})
  kvirn_cores(${name} ${A_CORES})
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
  set_source_files_properties(${gen} PROPERTIES OBJECT_DEPENDS ${file} SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${gen})
endfunction()

# kvirn_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with KVIRN_FUZZ.
# The libraries it links are built with KVIRN_FUZZED_FLAGS (kvirn_instrument_fuzzed).
function(kvirn_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT KVIRN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer $<$<CONFIG:Debug>:-O1>)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY KVIRN_FUZZERS ${name})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  kvirn_cores(${name} 1 COST 60)
endfunction()

# Runs once, after every package is added: the fuzzers' instrumentation, the precompiled headers.
function(kvirn_finish)
  if(KVIRN_FUZZ)
    kvirn_instrument_fuzzed()
  endif()
  if(KVIRN_PCH)
    kvirn_use_pch()
  endif()
endfunction()

# Builds every project library a fuzzer links, directly or through others, with
# KVIRN_FUZZED_FLAGS; tests link the same objects, and the sanitizer runtime stands in for
# libFuzzer's hooks.
function(kvirn_instrument_fuzzed)
  get_property(todo GLOBAL PROPERTY KVIRN_FUZZERS)
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS ${KVIRN_FUZZED_FLAGS})
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(libs)
        foreach(l IN LISTS libs)
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
          if(TARGET ${l})
            list(APPEND todo ${l})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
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

# Precompiled headers (KVIRN_PCH): cmake/pch/lib.hpp for the libraries, cmake/pch/test.hpp for the
# tests, each compiled once by a host target and reused by every target of its kind. Clang takes
# a precompiled header only into files built with the same sanitizers, optimisation and PIE
# setting, hence one host per kind: libraries, fuzzed libraries, tests.
function(kvirn_pch_host name header)
  set(src ${CMAKE_BINARY_DIR}/kvirn_pch_host.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Only here to compile the precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_compile_options(${name} PRIVATE ${KVIRN_WARNINGS} ${KVIRN_COMMON_FLAGS} ${ARGN})
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()

function(kvirn_reuse_pch target host)
  set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${host})
  add_dependencies(${target} ${host})
endfunction()

function(kvirn_use_pch)
  set(dir ${CMAKE_SOURCE_DIR}/cmake/pch)
  kvirn_pch_host(kvirn_pch_lib ${dir}/lib.hpp)
  if(KVIRN_FUZZ)
    kvirn_pch_host(kvirn_pch_lib_fuzzed ${dir}/lib.hpp ${KVIRN_FUZZED_FLAGS})
  endif()
  kvirn_pch_host(kvirn_pch_test ${dir}/test.hpp -fPIE)
  set_target_properties(kvirn_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(kvirn_pch_test PRIVATE GTest::gtest GTest::gmock)

  get_property(libs GLOBAL PROPERTY KVIRN_LIBRARY_TARGETS)
  foreach(t IN LISTS libs)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if("-fsanitize=fuzzer-no-link" IN_LIST opts)
      kvirn_reuse_pch(${t} kvirn_pch_lib_fuzzed)
    else()
      kvirn_reuse_pch(${t} kvirn_pch_lib)
    endif()
  endforeach()
  get_property(tests GLOBAL PROPERTY KVIRN_TEST_TARGETS)
  foreach(t IN LISTS tests)
    kvirn_reuse_pch(${t} kvirn_pch_test)
  endforeach()
endfunction()
