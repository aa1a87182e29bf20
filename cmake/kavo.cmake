# Project-wide compile settings and helpers.
add_library(kavo_options INTERFACE)
target_include_directories(kavo_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(kavo_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kavo_options INTERFACE -Wshadow=local)
endif()
if(KAVO_SANITIZE OR KAVO_FUZZ)
  target_compile_options(kavo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kavo_options INTERFACE -fsanitize=address,undefined)
  # clang 14's function-type check cannot be emitted for coroutine frames ("Cannot represent a difference across
  # sections"); it only checks calls through function pointers of the wrong type, which C++ code here never makes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(kavo_options INTERFACE -fno-sanitize=function)
  endif()
endif()
if(KAVO_FUZZ)
  target_compile_options(kavo_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# kavo_library(<target> <folder> [DEPS ...]): a static library of every .cpp in one folder (not its
# subfolders), linked with the given targets.
function(kavo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC kavo_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE kavo_options ${ARG_DEPS})
  endif()
endfunction()
