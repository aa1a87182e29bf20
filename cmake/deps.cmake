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
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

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
# per machine (scripts/install-deps runs it; when the prefix is missing, configuring runs it too, so that
# `pip install .` builds it the same way). KAVO_WEBRTC_APM_PREFIX (cache variable or environment) moves it.
if(NOT KAVO_WEBRTC_APM_PREFIX)
  if(DEFINED ENV{KAVO_WEBRTC_APM_PREFIX})
    set(apm_prefix "$ENV{KAVO_WEBRTC_APM_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(apm_prefix "$ENV{XDG_CACHE_HOME}/kavo_voice/webrtc-audio-processing-2.1")
  else()
    set(apm_prefix "$ENV{HOME}/.cache/kavo_voice/webrtc-audio-processing-2.1")
  endif()
  set(KAVO_WEBRTC_APM_PREFIX "${apm_prefix}" CACHE PATH "Where webrtc-audio-processing 2.1 is installed")
endif()
# The script returns at once when the prefix is complete.
set(apm_env "KAVO_WEBRTC_APM_PREFIX=${KAVO_WEBRTC_APM_PREFIX}")
if(Python3_EXECUTABLE)
  list(APPEND apm_env "PYTHON=${Python3_EXECUTABLE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${apm_env} bash "${PROJECT_SOURCE_DIR}/scripts/build-webrtc-apm"
                RESULT_VARIABLE apm_result OUTPUT_QUIET)
if(NOT apm_result EQUAL 0)
  message(FATAL_ERROR "building webrtc-audio-processing 2.1 into ${KAVO_WEBRTC_APM_PREFIX} failed "
                      "(scripts/build-webrtc-apm)")
endif()
set(ENV{PKG_CONFIG_PATH} "${KAVO_WEBRTC_APM_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(WEBRTC_APM REQUIRED webrtc-audio-processing-2=2.1)

# Its headers are not warning clean; the private ones the interface includes (echo canceller 3, resampler,
# voice detector) must see the macros the library was compiled with, NDEBUG among them, or its classes' layouts
# would differ from the library's.
add_library(kavo_webrtc_apm_dep INTERFACE)
target_include_directories(kavo_webrtc_apm_dep SYSTEM INTERFACE ${WEBRTC_APM_STATIC_INCLUDE_DIRS}
                           "${KAVO_WEBRTC_APM_PREFIX}/include")
target_compile_definitions(kavo_webrtc_apm_dep INTERFACE WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0)
target_link_directories(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_STATIC_LIBRARY_DIRS})
target_link_libraries(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_STATIC_LIBRARIES})
