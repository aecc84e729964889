# How the test code compiles. Its time goes to GoogleTest and the standard
# library, parsed again in every file, and to optimising test bodies whose
# speed nobody needs; the code under test keeps the build's own flags.
#  - One precompiled header of GoogleTest and the standard library. GCC takes
#    a precompiled header only with the position-independence it was made
#    with, so there are two copies: one for the test programs (-fPIE) and one
#    for the test libraries (-fPIC).
#  - Test code is optimised for debugging (-Og) in every optimised build.
#  - In a unity build a test target compiles all its sources as one unit:
#    they share most of their headers and templates, and the test programs
#    are many, so the build stays parallel.
#  - Under ccache, which caches a file compiled with a precompiled header only
#    when told that the header's macros and time stamps may be trusted, the
#    test code's compiles say so.
# Only targets under tests/ that link GoogleTest get these: the shipped
# library, lm-host, the simulated peers, the fuzz targets and the benchmarks
# compile their sources as written.
set(LM_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <thread> <vector>)
set(LM_TEST_OPTIMIZE $<$<NOT:$<CONFIG:Debug>>:-Og>)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_pch/test_pch.cpp CONTENT "")
add_library(lm_test_pch_program OBJECT ${CMAKE_BINARY_DIR}/test_pch/test_pch.cpp)
set_target_properties(lm_test_pch_program PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(lm_test_pch_program PRIVATE -fPIE)
add_library(lm_test_pch_library OBJECT ${CMAKE_BINARY_DIR}/test_pch/test_pch.cpp)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(LM_TEST_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
else()
  set(LM_TEST_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The compile settings of the test code, on one target.
function(lm_test_compile_target target)
  target_compile_options(${target} PRIVATE ${LM_TEST_OPTIMIZE})
  set_property(TARGET ${target} PROPERTY UNITY_BUILD_BATCH_SIZE 0)
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${LM_TEST_LAUNCHER})
endfunction()

foreach(owner lm_test_pch_program lm_test_pch_library)
  target_link_libraries(${owner} PRIVATE GTest::gtest)
  target_precompile_headers(${owner} PRIVATE ${LM_TEST_PCH_HEADERS})
  lm_test_compile_target(${owner})
endforeach()

# Gives every target defined in DIR and below that links GoogleTest the test
# code's compile settings and the precompiled header of its kind.
function(lm_test_compile_settings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs MATCHES "GTest::")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM lm_test_pch_program)
    elseif(type STREQUAL "STATIC_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM lm_test_pch_library)
    else()
      continue()
    endif()
    lm_test_compile_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    lm_test_compile_settings(${subdir})
  endforeach()
endfunction()
