// HTTP/3-style frames: encoding and decoding of the five kinds, SETTINGS payloads, and the texts and debug
// forms of frames and their errors.
#include "vask/common/net/h3/frame.h"

#include "vask/common/text.h"
#include "vask/common/wire/varint.h"

namespace vask::common::h3 {

// Index i names the setting whose identifier is identifiers[i], so the two arrays and this switch
// must keep the same order. Any index from 7 up falls to webtransport_max_sessions, so callers
// keep i below identifiers.size().
std::uint64_t& Settings::field(std::size_t i) {
    switch (i) {
        case 0: return qpack_max_table_capacity;
        case 1: return max_field_section_size;
        case 2: return qpack_blocked_streams;
        case 3: return enable_connect_protocol;
        case 4: return h3_datagram;
        case 5: return h3_datagram_draft4;
        case 6: return enable_webtransport_draft4;
        default: return webtransport_max_sessions;
    }
}

// Reuses the mutable switch through const_cast; the result is returned by value, so nothing is
// written through the reference.
std::uint64_t Settings::field(std::size_t i) const { return const_cast<Settings*>(this)->field(i); }

// Settings whose value is 0 are left out, so a zero value and an absent setting encode alike. Each
// kept setting is its identifier varint followed by its value varint.
void Settings::encode(BytesMut& out) const {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (field(i) == 0) continue;
        vask::common::varint::write(identifiers[i], out);
        vask::common::varint::write(field(i), out);
    }
}

// Must skip exactly the fields encode skips, because Frame::encode writes this as the length
// before the body. With only h3_datagram = 1 set, this is 1 byte for 0x33 plus 1 byte for 1, which
// makes 2.
std::size_t Settings::encoded_len() const {
    std::size_t len = 0;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (field(i) == 0) continue;
        len += vask::common::varint::encoded_size(identifiers[i]) + vask::common::varint::encoded_size(field(i));
    }
    return len;
}

// Unlike encode, this lists all eight fields, zeros included, in identifier order.
std::string Settings::debug_string() const {
    std::string out = "Settings { ";
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (i) out += ", ";
        out += field_names[i];
        out += ": ";
        out += std::to_string(field(i));
    }
    return out + " }";
}

std::string SettingsError::to_string() const {
    if (kind == Kind::Invalid) return "invalid format";
    // to_string shows the repeated identifier in hex, while debug_string below shows it in
    // decimal.
    return text::hex(identifier) + " was repeated";
}

std::string SettingsError::debug_string() const {
    if (kind == Kind::Invalid) return "Invalid";
    return "Repeated(" + std::to_string(identifier) + ")";
}

// Reads identifier and value pairs until the limited reader has nothing left. A failed varint read
// gives Invalid. Identifiers not in the table are read and dropped, even when they repeat. A known
// identifier seen a second time gives Repeated with that identifier.
Result<Settings, SettingsError> decode_settings(LimitedReader<BufferChainReader>& reader) {
    Settings settings;
    // seen[i] marks identifiers[i], in the same order.
    std::array<bool, 8> seen{};
    while (reader.remaining() > 0) {
        auto id = vask::common::varint::read_bounded(reader);
        if (!id) return fail(SettingsError{SettingsError::Kind::Invalid, 0});
        auto value = vask::common::varint::read_bounded(reader);
        if (!value) return fail(SettingsError{SettingsError::Kind::Invalid, 0});
        // The identifiers are distinct, so at most one entry matches and the loop just finds its
        // index.
        for (std::size_t i = 0; i < Settings::identifiers.size(); ++i) {
            if (Settings::identifiers[i] != *id) continue;
            if (seen[i]) return fail(SettingsError{SettingsError::Kind::Repeated, *id});
            seen[i] = true;
            settings.field(i) = *value;
        }
    }
    return settings;
}

std::string FrameError::to_string() const {
    switch (kind) {
        case Kind::Settings: return "failed parsing settings(" + settings.to_string() + ")";
        case Kind::Headers: return "failed parsing headers(" + headers.to_string() + ")";
        case Kind::Incomplete: return "not enough data in buffer";
        case Kind::UnknownFrame: return "unknown frame of type " + text::hex(value, 2);
    }
    // Reached only for a kind value outside the enum.
    return "not enough data in buffer";
}

std::string FrameError::debug_string() const {
    switch (kind) {
        case Kind::Settings: return "Settings(" + settings.debug_string() + ")";
        case Kind::Headers: return "Headers(" + headers.debug_string() + ")";
        case Kind::Incomplete: return "Incomplete(" + std::to_string(value) + ")";
        case Kind::UnknownFrame: return "UnknownFrame(" + std::to_string(value) + ")";
    }
    return "Incomplete(0)";
}

Frame Frame::data(Bytes payload) {
    Frame f;
    f.kind = Kind::Data;
    f.payload = std::move(payload);
    return f;
}

Frame Frame::settings_frame(Settings s) {
    Frame f;
    f.kind = Kind::Settings;
    f.settings = s;
    return f;
}

Frame Frame::headers(PseudoHeaders pseudo, HeaderMap map) {
    Frame f;
    f.kind = Kind::Headers;
    f.header = std::make_unique<HeaderBlock>(HeaderBlock{std::move(pseudo), std::move(map)});
    return f;
}

Frame Frame::reserved(std::uint64_t type, Bytes payload) {
    Frame f;
    f.kind = Kind::Reserved;
    f.type = type;
    f.payload = std::move(payload);
    return f;
}

Frame Frame::webtransport(std::uint64_t session_id) {
    Frame f;
    f.kind = Kind::WebTransport;
    f.session_id = session_id;
    return f;
}

void Frame::encode(BytesMut& out) const {
    using vask::common::varint::write;
    switch (kind) {
        case Kind::Data:
            write(frame_type::data, out);
            write(payload.size(), out);
            out.insert(out.end(), payload.begin(), payload.end());
            break;
        case Kind::Settings:
            write(frame_type::settings, out);
            write(settings.encoded_len(), out);
            settings.encode(out);
            break;
        case Kind::Headers: {
            BytesMut section;
            // A Headers frame with no block encodes as an empty field section instead of
            // dereferencing null.
            static const HeaderBlock empty_block{};
            const HeaderBlock& block = header ? *header : empty_block;
            // The section is encoded into its own buffer first because its size must be written as
            // the length before it.
            qpack::encode_field_section(block.pseudo, block.headers, section);
            write(frame_type::headers, out);
            write(section.size(), out);
            out.insert(out.end(), section.begin(), section.end());
            break;
        }
        case Kind::Reserved:
            write(type, out);
            write(payload.size(), out);
            out.insert(out.end(), payload.begin(), payload.end());
            break;
        case Kind::WebTransport:
            write(frame_type::webtransport_stream, out);
            write(session_id, out);
            break;
    }
}

Result<Frame, FrameError> Frame::decode(BufferChainReader& reader) {
    const std::uint64_t available = reader.remaining();
    const std::uint64_t start = reader.position();
    auto type = vask::common::varint::read(reader);
    // When the type cannot be read, one byte more than is available is asked for. With 1 byte
    // buffered, read_frame then waits for 2.
    if (!type) return fail(FrameError::incomplete(available + 1));
    auto length = vask::common::varint::read(reader);
    if (!length) return fail(FrameError::incomplete(available + 1));
    // The WebTransport stream signal has no payload: its second varint is the session id, so the
    // frame ends right there.
    if (*type == frame_type::webtransport_stream) return Frame::webtransport(*length);

    // A frame longer than any this client accepts is refused before its payload is awaited, so a peer cannot
    // make the reader buffer without bound.
    if (*length > max_frame_payload) {
        // An oversized SETTINGS frame is reported as invalid settings, and every other oversized
        // type, DATA included, as a malformed header error.
        if (*type == frame_type::settings) {
            return fail(FrameError::of_settings(SettingsError{SettingsError::Kind::Invalid, 0}));
        }
        return fail(FrameError::of_headers(HeaderError::of(HeaderError::Kind::Malformed)));
    }
    if (reader.remaining() < *length) {
        // The count is from the frame's start: header bytes already read plus the payload. A
        // 1-byte type, a 2-byte length and a 300-byte payload need 303. read_frame decodes from
        // the buffer's start and waits until that many bytes are held.
        return fail(FrameError::incomplete(reader.position() - start + *length));
    }
    switch (*type) {
        case frame_type::data: return Frame::data(reader.copy_to_bytes(*length));
        case frame_type::settings: {
            // The limit keeps the settings parse inside this frame's payload. decode_settings
            // reads until the limit is used up, so the reader ends right after the frame.
            LimitedReader limited(reader, *length);
            auto settings = decode_settings(limited);
            if (!settings) return fail(FrameError::of_settings(settings.error()));
            return Frame::settings_frame(*settings);
        }
        case frame_type::headers: {
            LimitedReader limited(reader, *length);
            auto section = qpack::decode_field_section(limited);
            if (!section) return fail(FrameError::of_headers(std::move(section).error()));
            return Frame::headers(std::move(section->pseudo), std::move(section->headers));
        }
        default: break;
    }
    // Grease frames keep their payload. Other unknown types are stepped over with advance, so the
    // reader still ends behind the frame. That lets read_frame drop it from the buffer while
    // reporting UnknownFrame.
    if (is_reserved_type(*type)) return Frame::reserved(*type, reader.copy_to_bytes(*length));
    reader.advance(*length);
    return fail(FrameError::unknown(*type));
}

// Headers lists the pseudo-headers first, then every value of every regular header. A name with
// several values appears once per value, and values are escaped.
std::string Frame::debug_string() const {
    switch (kind) {
        case Kind::Data: return "Data(" + std::to_string(payload.size()) + " bytes)";
        case Kind::Settings: return "Settings(" + settings.debug_string() + ")";
        case Kind::Headers: {
            std::string out = "Headers(";
            bool first = true;
            if (header) {
                for (const auto& [name, value] : header->pseudo.iter()) {
                    out += (first ? "" : ", ") + std::string(name) + ": " + text::escaped_bytes(value);
                    first = false;
                }
                for (const auto& e : header->headers.entries()) {
                    for (const auto& v : e.values) {
                        out += (first ? "" : ", ") + e.name + ": " + text::escaped_bytes(v);
                        first = false;
                    }
                }
            }
            return out + ")";
        }
        case Kind::Reserved:
            return "Reserved(" + std::to_string(type) + ", " + std::to_string(payload.size()) + " bytes)";
        case Kind::WebTransport: return "WebTransport(" + std::to_string(session_id) + ")";
    }
    // Reached only for a kind value outside the enum.
    return "Data";
}

}  // namespace vask::common::h3
