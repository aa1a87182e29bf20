// HTTP/3-style frames: the five kinds the client knows (DATA, SETTINGS, HEADERS, reserved "grease" types and
// the WebTransport stream signal), their wire form, the SETTINGS values, and the errors of decoding them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "vask/common/wire/buffer_chain.h"
#include "vask/common/bytes.h"
#include "vask/common/net/h3/qpack/qpack.h"
#include "vask/common/result.h"

namespace vask::common::h3 {

// A constant (frame type, stream type, error code) as a QUIC variable-length integer value; below 2^62.
constexpr std::uint64_t varint(std::uint64_t constant) { return constant; }

namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t webtransport_stream = 0x41;
}  // namespace frame_type

// The largest payload a frame may announce: a peer announcing more is refused instead of being buffered.
inline constexpr std::uint64_t max_frame_payload = 16 * 1024 * 1024;

// Whether a frame type is a reserved ("grease") type: 0x21 + 0x1F * N.
constexpr bool is_reserved_type(std::uint64_t t) { return t >= 0x21 && (t - 0x21) % 0x1F == 0; }

struct Settings {
    std::uint64_t qpack_max_table_capacity = 0;
    std::uint64_t max_field_section_size = 0;
    std::uint64_t qpack_blocked_streams = 0;
    std::uint64_t enable_connect_protocol = 0;
    std::uint64_t h3_datagram = 0;
    std::uint64_t h3_datagram_draft4 = 0;
    std::uint64_t enable_webtransport_draft4 = 0;
    std::uint64_t webtransport_max_sessions = 0;

    static constexpr std::array<std::uint64_t, 8> identifiers = {0x01,     0x06,       0x07,       0x08,
                                                                 0x33,     0xFFD277,   0x2B603742, 0xC671706A};
    static constexpr std::array<const char*, 8> field_names = {
        "qpack_max_table_capacity", "max_field_section_size", "qpack_blocked_streams",
        "enable_connect_protocol",  "h3_datagram",            "h3_datagram_draft4",
        "enable_webtransport_draft4", "webtransport_max_sessions"};

    std::uint64_t& field(std::size_t i);
    std::uint64_t field(std::size_t i) const;

    void encode(BytesMut& out) const;
    std::size_t encoded_len() const;
    // "Settings { qpack_max_table_capacity: 0, ... }"
    std::string debug_string() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingsError {
    enum class Kind { Invalid, Repeated };
    Kind kind = Kind::Invalid;
    std::uint64_t identifier = 0;  // Repeated only

    std::string to_string() const;
    std::string debug_string() const;
    friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

Result<Settings, SettingsError> decode_settings(LimitedReader<BufferChainReader>& reader);

struct FrameError {
    enum class Kind { Settings, Headers, Incomplete, UnknownFrame };
    Kind kind = Kind::Incomplete;
    SettingsError settings;       // Settings
    HeaderError headers;          // Headers
    std::uint64_t value = 0;      // Incomplete: bytes needed; UnknownFrame: the frame type

    static FrameError of_settings(SettingsError e) { return FrameError{Kind::Settings, e, {}, 0}; }
    static FrameError of_headers(HeaderError e) { return FrameError{Kind::Headers, {}, std::move(e), 0}; }
    static FrameError incomplete(std::uint64_t needed) { return FrameError{Kind::Incomplete, {}, {}, needed}; }
    static FrameError unknown(std::uint64_t type) { return FrameError{Kind::UnknownFrame, {}, {}, type}; }

    std::string to_string() const;
    // "Incomplete(7)", "Settings(Repeated(51))", ...
    std::string debug_string() const;
};

// One frame. It owns its payload; a Headers frame keeps its field section in one separate allocation.
struct Frame {
    enum class Kind { Data, Settings, Headers, Reserved, WebTransport };
    struct HeaderBlock {
        PseudoHeaders pseudo;
        HeaderMap headers;
    };

    Kind kind = Kind::Data;
    Bytes payload;                         // Data, Reserved
    Settings settings;                     // Settings
    std::unique_ptr<HeaderBlock> header;   // Headers
    std::uint64_t type = 0;                // Reserved
    std::uint64_t session_id = 0;          // WebTransport

    static Frame data(Bytes payload);
    static Frame settings_frame(Settings s);
    static Frame headers(PseudoHeaders pseudo, HeaderMap headers = {});
    static Frame reserved(std::uint64_t type, Bytes payload);
    static Frame webtransport(std::uint64_t session_id);

    // Appends the frame's wire form.
    void encode(BytesMut& out) const;
    // Decodes one frame at the reader's position; the reader ends behind what was consumed.
    static Result<Frame, FrameError> decode(BufferChainReader& reader);

    std::string debug_string() const;
};

}  // namespace vask::common::h3
