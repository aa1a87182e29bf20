/*
 * Converts between the C records and the library's structures by expanding member-list macros.
 * Each list entry pairs a record member with a library member. The same lists drive the
 * compile-time layout checks and the copies in both directions. Enumerations are held as int32_t
 * in the records and cast to the library's type T when copying in.
 */
#include "webrtc_apm/config_conversion.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "webrtc_apm/config_members.h"

namespace webrtc_apm {

namespace {

using LibraryConfig = webrtc::AudioProcessing::Config;

// The records are laid out exactly as the library's structures: every member at the same offset with the same
// size, and nothing left out (same total size).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define CHECK_PLAIN(R, L)                                                                       \
    static_assert(offsetof(ApmConfig, R) == offsetof(LibraryConfig, L), "offset of " #R);       \
    static_assert(sizeof(ApmConfig{}.R) == sizeof(LibraryConfig{}.L), "size of " #R);
// The record member is int32_t, so only the enumeration type's size is compared with it.
#define CHECK_ENUM(R, L, T)                                                                     \
    static_assert(offsetof(ApmConfig, R) == offsetof(LibraryConfig, L), "offset of " #R);       \
    static_assert(sizeof(T) == sizeof(int32_t), "size of " #R);
// Any mismatch stops compilation with a message naming the record member.
WEBRTC_APM_CONFIG_MEMBERS(CHECK_PLAIN, CHECK_ENUM)
static_assert(sizeof(ApmConfig) == sizeof(LibraryConfig));
#undef CHECK_PLAIN
#undef CHECK_ENUM

#define CHECK_AEC3(R, L)                                                                                      \
    static_assert(offsetof(Aec3Config, R) == offsetof(webrtc::EchoCanceller3Config, L), "offset of " #R);     \
    static_assert(sizeof(Aec3Config{}.R) == sizeof(webrtc::EchoCanceller3Config{}.L), "size of " #R);
WEBRTC_APM_AEC3_CONFIG_MEMBERS(CHECK_AEC3)
static_assert(sizeof(Aec3Config) == sizeof(webrtc::EchoCanceller3Config));
#undef CHECK_AEC3
#pragma GCC diagnostic pop

}  // namespace

LibraryConfig to_library(const ApmConfig& record) {
    // Starts from a default-constructed structure, then assigns each listed member.
    LibraryConfig config;
#define COPY_PLAIN(R, L) config.L = record.R;
#define COPY_ENUM(R, L, T) config.L = static_cast<T>(record.R);
    WEBRTC_APM_CONFIG_MEMBERS(COPY_PLAIN, COPY_ENUM)
#undef COPY_PLAIN
#undef COPY_ENUM
    return config;
}

ApmConfig from_library(const LibraryConfig& config) {
    ApmConfig record;
    std::memset(&record, 0, sizeof record);  // padding too, so records compare bytewise
#define COPY_PLAIN(R, L) record.R = config.L;
// Stores the enumeration's underlying value, the numbering documented beside each record member.
#define COPY_ENUM(R, L, T) record.R = static_cast<int32_t>(config.L);
    WEBRTC_APM_CONFIG_MEMBERS(COPY_PLAIN, COPY_ENUM)
#undef COPY_PLAIN
#undef COPY_ENUM
    return record;
}

webrtc::EchoCanceller3Config to_library(const Aec3Config& record) {
    webrtc::EchoCanceller3Config config;
// The AEC3 list has only two-argument entries, so every member is copied by plain assignment with
// no casts.
#define COPY(R, L) config.L = record.R;
    WEBRTC_APM_AEC3_CONFIG_MEMBERS(COPY)
#undef COPY
    return config;
}

Aec3Config from_library(const webrtc::EchoCanceller3Config& config) {
    Aec3Config record;
    std::memset(&record, 0, sizeof record);
#define COPY(R, L) record.R = config.L;
    WEBRTC_APM_AEC3_CONFIG_MEMBERS(COPY)
#undef COPY
    return record;
}

}  // namespace webrtc_apm
