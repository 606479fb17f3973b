# Helpers that keep every folder's CMakeLists.txt alike.
#
#   tarvex_library(<target> [SOURCES ...] [LIBS ...])
#     One static library per folder. Without SOURCES it takes every *.cpp of the
#     folder (not tests/). Includes are written from the repository root.
#   tarvex_module_library(<target>)
#     Marks a module's top library as one the server links: the module list
#     (entrypoint/) links every library so marked, so adding a module touches only
#     its own folder and its line in entrypoint/module_loaders.cpp.
#   tarvex_tests(<target> [LIBS ...])
#     One GoogleTest binary from tests/*_test.cpp, registered with CTest.
#   tarvex_program(<target> [MIMALLOC] SOURCES ... [LIBS ...])
#     MIMALLOC: the program allocates through mimalloc (not in sanitizer builds, whose
#     allocator must stay in charge)

set(TARVEX_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional>
  <string> <string_view> <unordered_map> <variant> <vector>
  <fmt/format.h> <tl/expected.hpp>)

add_library(tarvex_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(tarvex_pch PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tarvex_pch PUBLIC fmt::fmt tl::expected)
target_precompile_headers(tarvex_pch PRIVATE ${TARVEX_PCH_HEADERS})

function(tarvex_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC fmt::fmt tl::expected ${ARG_LIBS})
  target_precompile_headers(${target} REUSE_FROM tarvex_pch)
endfunction()

function(tarvex_module_library target)
  set_property(GLOBAL APPEND PROPERTY TARVEX_MODULE_LIBRARIES ${target})
endfunction()

function(tarvex_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TARVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVEX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60)
endfunction()

function(tarvex_program target)
  cmake_parse_arguments(ARG "MIMALLOC" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  if(ARG_MIMALLOC AND TARGET mimalloc AND NOT TARVEX_SANITIZE AND NOT TARVEX_TSAN)
    # Linked first and kept even though no symbol of it is named: loading the library is
    # what replaces malloc and free for the whole process.
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed"
      "$<TARGET_FILE:mimalloc>" "LINKER:--pop-state")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# tarvex_fuzz(<name> SOURCE <file> LIBS ...)
#   A libFuzzer target. With TARVEX_FUZZ it links -fsanitize=fuzzer, for a compiler that builds
#   the whole tree so (clang 14 does not; scripts/fuzz-coverage fuzzes a g++ build with
#   libFuzzer instead); otherwise it links a small driver that replays the seed corpus
#   (tests/fuzz/corpus/<name>/) and a fixed number of mutated inputs, registered with CTest so
#   every build exercises it.
function(tarvex_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(TARVEX_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/standalone_main.cpp)
    add_test(NAME fuzz_${name}
      COMMAND fuzz_${name} --iterations=20000 ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  endif()
endfunction()
