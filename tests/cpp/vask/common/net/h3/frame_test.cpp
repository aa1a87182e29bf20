// HTTP/3-style frames and SETTINGS: byte-exact encodings, decoding across chunk borders, and the errors.
#include "vask/common/net/h3/frame.h"

#include <gtest/gtest.h>

#include "tests/cpp/support/test_util.h"
#include "vask/common/session/uni_streams.h"
#include "vask/common/wire/varint.h"

namespace vask::common::h3 {
namespace {

using h3_test::chain_of;
using h3_test::hex_bytes;
using h3_test::to_hex;


// Encodes one frame into a fresh buffer.
BytesMut encode(const Frame& f) {
    BytesMut out;
    f.encode(out);
    return out;
}

// Splits the bytes into a chain via chain_of with the given chunk size, so decoding is tested
// across chunk borders. The reader position is reported even when decoding fails.
Result<Frame, FrameError> decode(const BytesMut& bytes, std::uint64_t* consumed = nullptr, std::size_t chunk = 0) {
    auto chain = chain_of(bytes, chunk);
    auto reader = chain.reader();
    auto r = Frame::decode(reader);
    if (consumed) *consumed = reader.position();
    return r;
}

TEST(Frame, ClientSettingsByteExact) {
    auto s = session::uni_streams::client_settings();
    EXPECT_EQ(s.encoded_len(), 23u);
    // 04 is the SETTINGS type and 17 is the payload length of 23 that encoded_len reports.
    EXPECT_EQ(to_hex(encode(Frame::settings_frame(s))),
              "04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01");
    EXPECT_EQ(to_hex(encode(Frame::settings_frame(Settings{}))), "04 00");
    for (std::size_t chunk : {0, 1, 2, 5}) {
        auto d = decode(encode(Frame::settings_frame(s)), nullptr, chunk);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->kind, Frame::Kind::Settings);
        EXPECT_EQ(d->settings, s);
    }
    auto empty = decode(hex_bytes("04 00"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->settings, Settings{});
}

TEST(Frame, WebTransportSignal) {
    // The frame type is the two-byte varint 40 41, followed by the session id as a varint. 300 =
    // 0x12C becomes 41 2C with the two-byte prefix. The decoder stops after the id and leaves AA
    // BB unread.
    EXPECT_EQ(to_hex(encode(Frame::webtransport(0))), "40 41 00");
    std::uint64_t consumed = 0;
    auto d = decode(hex_bytes("40 41 00 AA BB"), &consumed);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->kind, Frame::Kind::WebTransport);
    EXPECT_EQ(d->session_id, 0u);
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(to_hex(encode(Frame::webtransport(300))), "40 41 41 2C");
}

TEST(Frame, DataHeadersAndReservedRoundTrip) {
    auto data = decode(encode(Frame::data(Bytes::copy_from("abc"))), nullptr, 1);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->kind, Frame::Kind::Data);
    EXPECT_EQ(data->payload, Bytes::copy_from("abc"));

    PseudoHeaders p;
    p.status = "421";
    BytesMut h = encode(Frame::headers(p));
    // The payload 00 00 FF 06 is a QPACK section: FF is a static index with a full 6-bit prefix,
    // so 63 + 6 = 69, the exact :status 421 entry.
    EXPECT_EQ(to_hex(h), "01 04 00 00 FF 06");
    auto headers = decode(h);
    ASSERT_TRUE(headers.ok());
    EXPECT_EQ(headers->kind, Frame::Kind::Headers);
    EXPECT_EQ(headers->header->pseudo.status, "421");

    auto reserved = decode(hex_bytes("21 03 01 02 03"));
    ASSERT_TRUE(reserved.ok());
    EXPECT_EQ(reserved->kind, Frame::Kind::Reserved);
    EXPECT_EQ(reserved->type, 0x21u);
    EXPECT_EQ(reserved->payload.size(), 3u);
    EXPECT_EQ(to_hex(encode(*reserved)), "21 03 01 02 03");
    // Reserved types follow 0x21 + 0x1F·N, so 0x22 is not one.
    EXPECT_TRUE(is_reserved_type(0x21 + 0x1F * 1000));
    EXPECT_FALSE(is_reserved_type(0x22));
}

// The Incomplete value is the byte count needed so far. A lone 04 needs 2 bytes for type and
// length. 04 17 needs 2 + 23 = 25 bytes for the whole frame. A cut-off two-byte type needs 2.
TEST(Frame, IncompleteCounts) {
    auto r = decode(hex_bytes("04"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameError::Kind::Incomplete);
    EXPECT_EQ(r.error().value, 2u);
    EXPECT_EQ(r.error().debug_string(), "Incomplete(2)");
    EXPECT_EQ(r.error().to_string(), "not enough data in buffer");

    r = decode(hex_bytes("04 17 08 01 33 01 80 FF D2 77 01 AB"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().value, 25u);

    r = decode(hex_bytes("40"));  // cut-off two-byte type
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().value, 2u);
}

TEST(Frame, SettingsErrors) {
    // Identifier 0x33 appears twice, and the error shows it in hex in the text and in decimal (51)
    // in the debug form.
    auto r = decode(hex_bytes("04 04 33 01 33 01"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameError::Kind::Settings);
    EXPECT_EQ(r.error().to_string(), "failed parsing settings(0x33 was repeated)");
    EXPECT_EQ(r.error().debug_string(), "Settings(Repeated(51))");

    r = decode(hex_bytes("04 04 33 00 33 01"));  // a repeated identifier counts even with value 0
    EXPECT_FALSE(r.ok());
    r = decode(hex_bytes("04 01 33"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "failed parsing settings(invalid format)");
    r = decode(hex_bytes("04 02 33 40"));  // value cut off inside the payload
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "failed parsing settings(invalid format)");

    // The pairs are 21→05, 33→01 and 02→07; only 0x33 sets a field.
    auto ok = decode(hex_bytes("04 06 21 05 33 01 02 07"));  // unknown identifiers (0x21, 0x02) are ignored
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->settings.h3_datagram, 1u);
}

// The unknown frame is reported, but the reader still moves past its 3 bytes, so the next decode
// starts at the SETTINGS frame.
TEST(Frame, UnknownFrameIsSkippedAndTheNextDecodes) {
    auto chain = chain_of(hex_bytes("07 01 00 04 00"));
    auto reader = chain.reader();
    auto r = Frame::decode(reader);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameError::Kind::UnknownFrame);
    EXPECT_EQ(r.error().value, 7u);
    EXPECT_EQ(r.error().to_string(), "unknown frame of type 0x07");
    EXPECT_EQ(reader.position(), 3u);
    auto next = Frame::decode(reader);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->kind, Frame::Kind::Settings);
    EXPECT_EQ(FrameError::unknown(0x1234).to_string(), "unknown frame of type 0x1234");
}

// A SETTINGS length just past max_frame_payload fails as invalid settings, and a maximal HEADERS
// length fails as malformed headers. A DATA frame over the limit is also reported with the Headers
// kind. A reserved frame exactly at the limit is still accepted and waits for its payload.
TEST(Frame, OversizedFramesAreRefusedBeforeTheirPayload) {
    // Announced lengths beyond the limit fail at once instead of asking for more bytes.
    BytesMut settings = {0x04};
    vask::common::varint::write(max_frame_payload + 1, settings);
    auto r = decode(settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "failed parsing settings(invalid format)");

    BytesMut huge = {0x01};
    vask::common::varint::write(vask::common::varint::max_value, huge);
    r = decode(huge);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "failed parsing headers(malformed)");

    BytesMut data = {0x00};
    vask::common::varint::write(max_frame_payload + 1, data);
    r = decode(data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameError::Kind::Headers);

    BytesMut at_limit = {0x21};
    vask::common::varint::write(max_frame_payload, at_limit);
    r = decode(at_limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameError::Kind::Incomplete);  // still waits for a frame at the limit
}

TEST(Frame, DebugForms) {
    // All eight SETTINGS fields are printed, zero ones included.
    EXPECT_EQ(Settings{}.debug_string(),
              "Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, qpack_blocked_streams: 0, "
              "enable_connect_protocol: 0, h3_datagram: 0, h3_datagram_draft4: 0, enable_webtransport_draft4: 0, "
              "webtransport_max_sessions: 0 }");
    EXPECT_EQ(Frame::webtransport(4).debug_string(), "WebTransport(4)");
    EXPECT_EQ(FrameError::of_headers(HeaderError::of(HeaderError::Kind::Malformed)).debug_string(),
              "Headers(Malformed)");
}

}  // namespace
}  // namespace vask::common::h3
