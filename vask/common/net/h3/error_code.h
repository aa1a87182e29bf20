// HTTP/3 application error codes (RFC 9114 section 8.1) used when closing the connection or stopping, resetting
// a stream.
#pragma once

#include <cstdint>

namespace vask::common::h3::error_code {

inline constexpr std::uint64_t no_error = 0x100;
inline constexpr std::uint64_t general_protocol_error = 0x101;
inline constexpr std::uint64_t internal_error = 0x102;
inline constexpr std::uint64_t stream_creation_error = 0x103;
inline constexpr std::uint64_t closed_critical_stream = 0x104;
inline constexpr std::uint64_t frame_unexpected = 0x105;
inline constexpr std::uint64_t frame_error = 0x106;
inline constexpr std::uint64_t excessive_load = 0x107;
inline constexpr std::uint64_t settings_error = 0x109;
inline constexpr std::uint64_t missing_settings = 0x10A;
inline constexpr std::uint64_t request_rejected = 0x10B;
inline constexpr std::uint64_t request_incomplete = 0x10D;

}  // namespace vask::common::h3::error_code
