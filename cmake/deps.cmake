# Third-party libraries, all from the system's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(WEBRTC_APM REQUIRED webrtc-audio-processing)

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

# webrtc-audio-processing 0.3: its headers are not warning clean and need WEBRTC_POSIX.
add_library(kavo_webrtc_apm_dep INTERFACE)
target_include_directories(kavo_webrtc_apm_dep SYSTEM INTERFACE ${WEBRTC_APM_INCLUDE_DIRS})
target_compile_definitions(kavo_webrtc_apm_dep INTERFACE WEBRTC_POSIX WEBRTC_LINUX)
target_link_directories(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_LIBRARY_DIRS})
target_link_libraries(kavo_webrtc_apm_dep INTERFACE ${WEBRTC_APM_LIBRARIES})
