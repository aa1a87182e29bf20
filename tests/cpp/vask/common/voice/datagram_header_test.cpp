// The voice datagram header: what the split takes and refuses (the routing's rules), where the rest begins, the
// caller's rules, and the writer against the split.
#include "vask/common/voice/datagram_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/test_bytes.h"

namespace vask::common::voice {
namespace {

using Buf = std::vector<std::uint8_t>;
using kavo_test::hex;

// Folds a split into one string, the refusal's message or "<ok>", so the tables can compare
// results directly.
std::string refusal(const Buf& datagram, HeaderRules rules = {}) {
    auto h = split_datagram(datagram, rules);
    return h.ok() ? std::string("<ok>") : h.error().message;
}

TEST(VoiceDatagramHeader, SplitsSessionIdKindMediaIdsAndRest) {
    struct Case {
        const char* name;
        Buf datagram;
        std::vector<std::uint16_t> ids;
        std::uint8_t kind;
        std::size_t rest_at;  // where the rest starts
    };
    // Byte 0 is the session id, then an array whose count is the element total; rest_at 5 in the
    // first case falls after 96, kind 01 and the ids array 91 05, and the second case's session id
    // takes two bytes yet still reads as 0.
    const std::vector<Case> cases = {
        {"voice datagram", hex("00 96 01 91 05 07 cd 07 08 00 c4 01 aa"), {5}, 1, 5},
        {"two-byte session id", hex("40 00 92 01 91 05"), {5}, 1, 6},
        {"kind 7 is not examined", hex("00 92 07 91 05"), {5}, 7, 5},
        {"four ids", hex("00 92 01 94 01 02 03 04"), {1, 2, 3, 4}, 1, 8},
        {"id as uint 32", hex("00 92 01 91 ce 00 00 00 05"), {5}, 1, 9},
        {"kind as int 8", hex("00 92 d0 01 90"), {}, 1, 5},
        {"no ids", hex("00 92 41 90 c0"), {}, 0x41, 4},
    };
    for (const auto& c : cases) {
        auto h = split_datagram(c.datagram);
        ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message;
        EXPECT_EQ(h->session_id, 0u) << c.name;
        EXPECT_EQ(h->kind, c.kind) << c.name;
        EXPECT_EQ(std::vector<std::uint16_t>(h->media_ids.begin(), h->media_ids.end()), c.ids) << c.name;
        // Comparing pointers shows the rest is a view into the datagram itself, not a copy.
        EXPECT_EQ(h->rest.data(), c.datagram.data() + c.rest_at) << c.name;
        EXPECT_EQ(h->rest.size(), c.datagram.size() - c.rest_at) << c.name;
    }
    // The body form is the same array without the session id.
    Buf body(cases[0].datagram.begin() + 1, cases[0].datagram.end());
    auto h = split_body(body);
    ASSERT_TRUE(h.ok());
    // elements is the array's declared count, 6 here, and the rest starts after the four bytes 96
    // 01 91 05.
    EXPECT_EQ(h->elements, 6u);
    EXPECT_EQ(h->rest.data(), body.data() + 4);
}

TEST(VoiceDatagramHeader, Refusals) {
    // Only session id 0 passes, the array needs at least two fields and at most four ids, the kind
    // must fit a uint8 (300 fails) and each id a uint16 (70000 and -1 fail); 92 07 declares two
    // ids but holds only one.
    const std::vector<std::pair<Buf, std::string>> cases = {
        {{}, "unexpected end of buffer"},
        {hex("40"), "unexpected end of buffer"},
        {hex("01 92 01 90"), "unexpected session id; 1"},
        {hex("00"), "failed to read MessagePack marker"},
        {hex("00 81"), "the type decoded isn't match with the expected one"},
        {hex("00 91 01"), "datagram contains too few fields"},
        {hex("00 92 cd 01 2c 90"), "out of range integral type conversion attempted"},
        {hex("00 92 a1 78 90"), "the type decoded isn't match with the expected one"},
        {hex("00 92 01 95 01 02 03 04 05"), "too many media ids"},
        {hex("00 92 01 91 ce 00 01 11 70"), "out of range integral type conversion attempted"},
        {hex("00 92 01 91 ff"), "out of range integral type conversion attempted"},
        {hex("00 92 01 92 07"), "failed to read MessagePack marker"},
        {hex("00 dc 00"), "failed to read MessagePack data"},
    };
    for (const auto& [datagram, message] : cases) EXPECT_EQ(refusal(datagram), message);
}

TEST(VoiceDatagramHeader, CallersRulesAreCheckedInOrder) {
    // With these rules a five-element array is refused while six passes, and kind 2 is refused
    // while 1 passes; 96 01 90 still passes even though it holds only two of its six declared
    // elements.
    const HeaderRules voice{6, 1};
    // Too few fields is told before the kind is read, an unknown kind before the media ids.
    EXPECT_EQ(refusal(hex("00 95 c0 90"), voice), "datagram contains too few fields");
    EXPECT_EQ(refusal(hex("00 96 02 c0"), voice), "unknown kind");
    EXPECT_EQ(refusal(hex("00 96 01 90"), voice), "<ok>");
}

TEST(VoiceDatagramHeader, WrittenHeadersSplitBack) {
    const std::vector<std::uint16_t> ids = {7, 300, 65535};
    Buf buffer(32);
    msgpack::FixedWriter w(buffer);
    write_header(w, 0, 5, 1, ids);
    w.put(0xc0);
    w.put(0xc0);
    ASSERT_TRUE(w.ok());
    Buf datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(w.position()));
    // 300 and 65535 are written as uint16 after cd, 7 as a fixint; the two nil bytes written after
    // the header become the two-byte rest.
    EXPECT_EQ(datagram, hex("00 95 01 93 07 cd 01 2c cd ff ff c0 c0"));
    auto h = split_datagram(datagram);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(std::vector<std::uint16_t>(h->media_ids.begin(), h->media_ids.end()), ids);
    EXPECT_EQ(h->rest.size(), 2u);

    // Without a session id, as the encryption writes its header; a buffer too small fails the writer.
    Buf small(3);
    msgpack::FixedWriter s(small);
    // Passing no session id writes no leading byte; the three-byte buffer cannot hold the header,
    // so ok() turns false.
    write_header(s, std::nullopt, 4, 0x41, ids);
    EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace vask::common::voice
