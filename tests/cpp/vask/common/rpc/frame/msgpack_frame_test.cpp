/*
 * Checks the msgpack-RPC frame codec byte for byte: the writer's request, notification and
 * error-response encodings and its shortest-form integers, then the reader. complete_len and
 * skip_value step over value headers to find where a frame ends; decode_header parses the array,
 * type code, id and method; decode_message also delimits params, result and error as views into
 * the input.
 */
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/frame/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::common::rpc::frame {
namespace {

using V = std::vector<std::uint8_t>;

// Reads two hex digits per byte and skips spaces; the loop stops once fewer than two characters
// remain, so "" yields an empty vector and "94 00" yields {0x94, 0x00}.
V hex(const std::string& s) {
    V out;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

V str_bytes(const std::string& s) { return V(s.begin(), s.end()); }

V concat(std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RpcFrameWriter, RequestsNotificationsAndErrorResponsesAreByteExact) {
    V params = {0x80};
    // A request is a 4-element array: type 0, id 5, fixstr A5 (0xA0 | 5) holding the method, then
    // the params bytes as given.
    EXPECT_EQ(encode_request(5, "Hello", params), hex("94 00 05 A5 48 65 6C 6C 6F 80"));
    Bytes notification = encode_request(std::nullopt, "Hello", params);
    // A notification drops the id, so the array has 3 elements and type 2.
    EXPECT_EQ(notification, hex("93 02 A5 48 65 6C 6C 6F 80"));
    Bytes error = encode_error_response(7, "method not implemented");
    // B6 is a fixstr of 22 bytes, the length of the error text, and C0 is the nil result.
    EXPECT_EQ(error, concat({hex("94 01 07 B6"), str_bytes("method not implemented"), hex("C0")}));
    // A method of 32 bytes takes the str 8 header.
    std::string long_method(32, 'm');
    Bytes long_req = encode_request(std::nullopt, long_method, params);
    // Indices 2 and 3 come right after the 93 02 notification prefix.
    EXPECT_EQ(long_req[2], 0xD9);
    EXPECT_EQ(long_req[3], 32);
}

TEST(RpcFrameWriter, WriteU32UsesTheShortestForm) {
    // Each boundary is checked on both sides: 127 is the last positive fixint, 255 the last CC
    // value and 65535 the last CD value; wider values take CE with four big-endian bytes.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {127, "7F"},          {128, "CC 80"},          {255, "CC FF"},
        {256, "CD 01 00"},    {65535, "CD FF FF"},     {65536, "CE 00 01 00 00"},
        {109467334, "CE 06 86 56 C6"},
    };
    for (const auto& [value, expected] : cases) {
        BytesMut out;
        write_u32(out, value);
        EXPECT_EQ(out, hex(expected)) << value;
    }
}

TEST(RpcFrameReader, CompleteLen) {
    struct Case {
        std::string input;
        std::optional<std::uint64_t> length;  // none: an error
        std::string error;
    };
    // Lengths come from headers alone: in the first case A5 announces 5 bytes with one present,
    // yet 1+1+2+1+5 = 10 is reported. A missing marker or length field fails, as does C1, the
    // marker msgpack never assigns. An extension counts marker, length field, type and data: C8 00
    // 02 01 AA BB gives 1+2+1+2 = 6.
    const Case cases[] = {
        {"93 02 A1 78 A5 48", 10, ""},  // notification whose params text is cut off
        {"94 00 05 A5 48 65", std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
        {"94 00", std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
        {"D9", std::nullopt, "IO error while reading data: failed to fill whole buffer"},
        {"DC 00", std::nullopt, "IO error while reading data: failed to fill whole buffer"},
        {"93 02 A1 78 80 94 00", 5, ""},  // a full frame followed by the start of the next
        {"C8 00 02 01 AA BB", 6, ""},
        {"C9 00 00 00 01 05 FF", 7, ""},
        {"D4 01 AA", 3, ""},
        {"92 C1 00", std::nullopt, "IO error while reading data: invalid data"},
        {"", std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        V data = hex(c.input);
        auto r = complete_len(data);
        if (c.length) {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text;
            EXPECT_EQ(*r, *c.length) << c.input;
        } else {
            ASSERT_FALSE(r.ok()) << c.input;
            EXPECT_EQ(r.error().text, c.error) << c.input;
        }
    }
}

TEST(RpcFrameReader, HugeAnnouncedLengthsAreSteppedOverNotTrusted) {
    // An announced length is stepped over without reading: the value is reported as incomplete, never read.
    V data = hex("C6 FF FF FF FF");
    // The second argument is the start offset; the result is the offset just past the value, 1
    // marker + 4 length bytes + 0xFFFFFFFF data bytes, far beyond the input.
    auto r = skip_value(data, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::uint64_t{5} + 0xFFFFFFFFu);
    V nested = hex("DD FF FF FF FF");  // an array announcing 2^32 - 1 elements, none present
    auto n = skip_value(nested, 0);
    // Array elements must each be walked, so the first missing element marker ends the walk.
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, RpcDecodeKind::EndOfData);
}

TEST(RpcFrameReader, DecodeHeaderRefusals) {
    // A request needs 4 elements and codes 0-2. FF is the fixint -1 and CF 00 00 00 01 00 00 00 00
    // is 2^32, so ids and codes must fit unsigned 32-bit. A short string body reports unexpected
    // end of file; a short marker or length field reports failed to fill whole buffer.
    const std::pair<std::string, std::string> cases[] = {
        {"90", "empty struct"},
        {"94 03 01 A5 48 65 6C 6C 6F C0", "invalid code 3, expected 0-2, length: 4"},
        {"93 00 01 A5 48 65 6C 6C 6F", "invalid code 0, expected 0-2, length: 3"},
        {"94 00 01 C0 C0", "wrong msgpack marker Null"},
        {"94 00 FF A1 78 C0", "numeric cast found out of range"},
        {"94 FF 01 A1 78 C0", "numeric cast found out of range"},
        {"94 00 CF 00 00 00 01 00 00 00 00 A1 78 C0", "numeric cast found out of range"},
        {"94 CD 01 00 01 A1 78 C0", "numeric cast found out of range"},
        {"A1 78", "wrong msgpack marker FixStr(1)"},
        {"94 00 01 A2 C3 28 C0", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"94 00 01 A5 48", "IO error while reading data: unexpected end of file"},
        {"94 00 CD 01", "IO error while reading data: failed to fill whole buffer"},
        {"94 00", "IO error while reading marker: failed to fill whole buffer"},
    };
    for (const auto& [input, text] : cases) {
        V data = hex(input);
        auto r = decode_header(data);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(r.error().text, text) << input;
    }
}

TEST(RpcFrameReader, DecodeHeaderForms) {
    // CD 01 2C is id 300; the header length 1+1+3+6 = 11 stops before the params byte 80.
    V request = concat({hex("94 00 CD 01 2C A5"), str_bytes("Hello"), hex("80")});
    auto r = decode_header(request);
    ASSERT_TRUE(r.ok());
    auto& req = std::get<RequestHeader>(r->kind);
    EXPECT_EQ(req.method, "Hello");
    EXPECT_EQ(req.id, 300u);
    EXPECT_EQ(r->length, 11u);

    // Code 1 written as a uint16 is accepted, and C0 in the error slot means no error.
    V code_as_u16 = concat({hex("94 CD 00 01 09 C0 05")});
    auto resp = decode_header(code_as_u16);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(std::get<ResponseHeader>(resp->kind).id, 9u);
    EXPECT_FALSE(std::get<ResponseHeader>(resp->kind).error.has_value());
}

TEST(RpcFrameReader, DecodeMessage) {
    V success = hex("94 01 09 C0 05");
    auto s = decode_message(success);
    ASSERT_TRUE(s.ok());
    ASSERT_NE(s->response(), nullptr);
    EXPECT_EQ(s->response()->id, 9u);
    EXPECT_EQ(V(s->response()->result().begin(), s->response()->result().end()), V{0x05});
    EXPECT_EQ(s->length, 5u);

    // The trailing FF lies outside the frame, so the length is one less than the input.
    V failure = concat({hex("94 01 09 A4"), str_bytes("nope"), hex("C0 FF")});
    auto f = decode_message(failure);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->response()->is_error());
    EXPECT_EQ(f->response()->error(), "nope");
    EXPECT_EQ(f->length, failure.size() - 1);

    V notification = concat({hex("93 02 AB"), str_bytes("RoomUpdated"), hex("80")});
    auto n = decode_message(notification);
    ASSERT_TRUE(n.ok());
    ASSERT_NE(n->request(), nullptr);
    EXPECT_FALSE(n->request()->id.has_value());
    EXPECT_EQ(n->request()->method, "RoomUpdated");
    EXPECT_EQ(V(n->request()->params.begin(), n->request()->params.end()), V{0x80});

    // Cut-off params: the header decodes, the message does not.
    V cut = concat({hex("94 00 01 A1 78 92 01")});
    EXPECT_TRUE(decode_header(cut).ok());
    auto c = decode_message(cut);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, RpcDecodeKind::EndOfData);
    // A3 announces three bytes with only one present.
    V cut_body = concat({hex("94 00 01 A1 78 A3 61")});
    EXPECT_EQ(decode_message(cut_body).error().text, "IO error while reading data: unexpected end of file");
}

TEST(RpcFrameReader, ParamsAreViewsIntoTheFrame) {
    Bytes frame = encode_request(42, "JoinRoom", hex("81 A1 61 01"));
    auto m = decode_message(frame);
    ASSERT_TRUE(m.ok());
    // The pointer check shows the params are not copied: they are the frame's last 4 bytes.
    Bytes params = frame.slice_ref(m->request()->params);
    EXPECT_EQ(params.data(), frame.data() + (frame.size() - 4));
    EXPECT_EQ(params, hex("81 A1 61 01"));
    // Re-encoding with the decoded id keeps a request a request.
    Bytes again = encode_request(m->request()->id, m->request()->method, params);
    EXPECT_EQ(again, frame);
}

}  // namespace
}  // namespace vask::common::rpc::frame
