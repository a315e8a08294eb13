# libFuzzer targets of tests/fuzz, built with -DTARNWICK_FUZZ=ON in a build
# folder of their own (scripts/fuzz uses build-fuzz/) with clang. Every
# library is then instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer; the unit tests and benchmarks are left out.
# Included by the top-level CMakeLists.txt before the layers (flags) and
# again through tarnwick_add_fuzz_targets() after them.
option(TARNWICK_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)

if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang (e.g. CC=clang-14 CXX=clang++-14); this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(TARNWICK_TESTS OFF CACHE BOOL "Build the tests" FORCE)
  set(TARNWICK_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# One executable per target under build-fuzz/bin/fuzz_NAME.
function(tarnwick_add_fuzz_targets)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/tests/support)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
endfunction()
