# How the code of the tests is compiled. Their own code needs neither the full
# optimiser nor full debug information (line tables serve the sanitizers' stack
# traces), and the test programs share one precompiled header of GoogleTest,
# JSON and fmt, which every test source would otherwise parse anew. The
# libraries under test keep the build's settings.
set(orva_test_pch_headers
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <map> <mutex> <optional>
  <regex> <sstream> <string> <thread> <vector>)

# GCC 12 at -O1 takes some std::string concatenations for writes out of bounds
# (array-bounds, stringop-overflow).
set(orva_o1_quiet $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds$<SEMICOLON>-Wno-stringop-overflow>)

# orva_test_code(<target> [PCH_FROM <target>]): <target> holds test code.
function(orva_test_code target)
  cmake_parse_arguments(T "PCH" "PCH_FROM" "" ${ARGN})
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT ORVA_FUZZ)
    target_compile_options(${target} PRIVATE -O1 -g1 ${orva_o1_quiet})
  elseif(WIN32)
    # The Windows build is a release one; its tests, like those of Linux, at -O1
    # (where GCC 12 reports the same false overflows in std::string as above).
    target_compile_options(${target} PRIVATE -O1 ${orva_o1_quiet})
  endif()
  if(T_PCH)
    target_precompile_headers(${target} PRIVATE ${orva_test_pch_headers})
  elseif(T_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${T_PCH_FROM})
  endif()
endfunction()
