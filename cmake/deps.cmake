# Third-party libraries: the system's packages, and webrtc-audio-processing 2.1 built once per machine by
# scripts/build-webrtc-apm (see below).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

# Standalone Asio, header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kavo_asio INTERFACE)
target_include_directories(kavo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kavo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kavo_asio INTERFACE Threads::Threads)
# Asio allocates with aligned_alloc or with operator new depending on whether a standard library header came before
# its own in the translation unit; its inline release function then differs between units, and the one the linker
# keeps may not match the allocation. One choice for every unit keeps them paired.
target_compile_definitions(kavo_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
# clang with libstdc++ has the C++20 coroutines that Asio's detection misses (it looks for the experimental ones).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(kavo_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# g++ 12 reports a false mismatched-new-delete on Asio's coroutine frame allocator.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kavo_asio INTERFACE -Wno-mismatched-new-delete)
endif()

# webrtc-audio-processing 2.1, static, in a prefix outside the checkout that scripts/build-webrtc-apm fills once
# per machine for each recipe and compiler (scripts/install-deps runs it; configuring runs it too, so that
# `pip install .` builds it the same way) and prints. KAVO_WEBRTC_APM_PREFIX (cache variable or environment)
# names an explicit prefix instead.
# Build folders configured before the default prefix was keyed hold the old default here, which is no choice of
# the user's: it is dropped, so that they use the keyed one.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(apm_old_default "$ENV{XDG_CACHE_HOME}/kavo_voice/webrtc-audio-processing-2.1")
else()
  set(apm_old_default "$ENV{HOME}/.cache/kavo_voice/webrtc-audio-processing-2.1")
endif()
if("${KAVO_WEBRTC_APM_PREFIX}" STREQUAL "${apm_old_default}")
  unset(KAVO_WEBRTC_APM_PREFIX CACHE)
endif()
if(NOT KAVO_WEBRTC_APM_PREFIX AND NOT "$ENV{KAVO_WEBRTC_APM_PREFIX}" STREQUAL "")
  set(KAVO_WEBRTC_APM_PREFIX "$ENV{KAVO_WEBRTC_APM_PREFIX}" CACHE PATH
      "Where webrtc-audio-processing 2.1 is built (default: a prefix under ~/.cache/kavo_voice)")
endif()
# The script returns at once when its prefix is complete.
if(KAVO_WEBRTC_APM_PREFIX)
  set(apm_env "KAVO_WEBRTC_APM_PREFIX=${KAVO_WEBRTC_APM_PREFIX}")
else()
  set(apm_env --unset=KAVO_WEBRTC_APM_PREFIX)
endif()
if(Python3_EXECUTABLE)
  list(APPEND apm_env "PYTHON=${Python3_EXECUTABLE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${apm_env} bash "${PROJECT_SOURCE_DIR}/scripts/build-webrtc-apm"
                RESULT_VARIABLE apm_result OUTPUT_VARIABLE apm_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT apm_result EQUAL 0 OR NOT IS_DIRECTORY "${apm_prefix}")
  message(FATAL_ERROR "building webrtc-audio-processing 2.1 failed (scripts/build-webrtc-apm)")
endif()
# pkg-config's answer is cached with the module's name only: asked again when the prefix changes.
if(NOT apm_prefix STREQUAL KAVO_WEBRTC_APM_FOUND_PREFIX)
  unset(__pkg_config_checked_WEBRTC_APM CACHE)
  get_property(apm_cached DIRECTORY PROPERTY CACHE_VARIABLES)
  list(FILTER apm_cached INCLUDE REGEX "^pkgcfg_lib_WEBRTC_APM_")
  foreach(var IN LISTS apm_cached)
    unset(${var} CACHE)
  endforeach()
  set(KAVO_WEBRTC_APM_FOUND_PREFIX "${apm_prefix}" CACHE INTERNAL "The prefix webrtc-audio-processing 2.1 was found in")
endif()
set(ENV{PKG_CONFIG_PATH} "${apm_prefix}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(WEBRTC_APM REQUIRED webrtc-audio-processing-2=2.1)

# Its headers are not warning clean; the private ones the interface includes (echo canceller 3, resampler,
# voice detector) must see the macros the library was compiled with, NDEBUG among them, or its classes' layouts
# would differ from the library's.
add_library(kavo_webrtc_apm_dep INTERFACE)
target_include_directories(kavo_webrtc_apm_dep SYSTEM INTERFACE ${WEBRTC_APM_STATIC_INCLUDE_DIRS}
                           "${apm_prefix}/include")
target_compile_definitions(kavo_webrtc_apm_dep INTERFACE WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0)
target_link_directories(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_STATIC_LIBRARY_DIRS})
target_link_libraries(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_STATIC_LIBRARIES})
