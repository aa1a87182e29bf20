#include <gtest/gtest.h>

#include "tests/cpp/support/room_test_util.h"

using namespace room_test;
using crypto_test::bytes;
using crypto_test::key_of;
using crypto_test::text;
using uxo::crypto::CryptoError;

namespace {

// Kind 1, the media ids, a sequence number and a payload, behind the given session-id bytes.
Buf voice_datagram(const Buf& session_id, const Buf& media_ids, std::uint8_t sequence) {
    Buf d = session_id;
    d.push_back(0x94);
    d.push_back(0x01);
    d.push_back(static_cast<std::uint8_t>(0x90 | media_ids.size()));
    d.insert(d.end(), media_ids.begin(), media_ids.end());
    for (std::uint8_t b : {sequence, std::uint8_t{0xc4}, std::uint8_t{0x02}, std::uint8_t{'o'}, std::uint8_t{'k'}}) {
        d.push_back(b);
    }
    return d;
}

struct Pair {
    Client a{10, key_of(1)};
    Client b{20, key_of(1)};
    Pair() { introduce(a, b, text("a")); }

    Bytes seal(const Buf& plain) {
        auto sealed = a.crypto->seal_datagram(plain);
        EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error().fmt());
        return sealed.ok() ? Bytes(std::move(*sealed)) : Bytes();
    }
};

}  // namespace

TEST(RoomDatagrams, SessionIdStaysInFront) {
    Pair p;
    for (const Buf& sid : {bytes({0x00}), bytes({0x40, 0x01}), bytes({0x80, 0, 0, 2}), bytes({0xc0, 0, 0, 0, 0, 0, 0, 3})}) {
        const Buf plain = voice_datagram(sid, {7}, 1);
        const Bytes sealed = p.seal(plain);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(Buf(sealed.begin(), sealed.begin() + sid.size()), sid);
        EXPECT_EQ(sealed[sid.size()], 0x94);
        EXPECT_EQ(sealed[sid.size() + 1], 0x41);
        auto opened = p.b.crypto->open_datagram(10, sealed);
        ASSERT_TRUE(opened.ok()) << opened.error().fmt();
        Buf expected = sid;
        for (std::uint8_t b : {0xdc, 0x00, 0x04}) expected.push_back(b);
        expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(sid.size()) + 1, plain.end());
        EXPECT_EQ(buf(*opened), expected);
    }
}

TEST(RoomDatagrams, IncompleteSessionId) {
    Pair p;
    for (const Buf& d : {Buf{}, bytes({0x40}), bytes({0x80, 0, 0})}) {
        EXPECT_EQ(p.a.crypto->seal_datagram(d).error().code(), CryptoError::InvalidFormat);
        EXPECT_EQ(p.b.crypto->open_datagram(10, Bytes(Buf(d))).error().code(), CryptoError::InvalidFormat);
    }
    // A datagram that is only its session id leaves the rest to the envelope rules: nothing to seal with a
    // password, passed on unchanged without one.
    EXPECT_EQ(p.a.crypto->seal_datagram(bytes({0x00})).error().code(), CryptoError::InvalidFormat);
    Client plain(30, nullptr);
    EXPECT_EQ(*plain.crypto->seal_datagram(bytes({0x00})), bytes({0x00}));
}

// A datagram naming two media ids reaches the receiver once per media id, every copy sharing one buffer: all
// copies get the plaintext; the same bytes arriving again in a buffer of their own are a replay.
TEST(RoomDatagrams, CopiesOfOneDatagramOpenOnce) {
    Pair p;
    const Buf plain = voice_datagram({0x00}, {7, 9}, 1);
    const Bytes sealed = p.seal(plain);
    const Bytes copy_for_media_9 = sealed;
    auto first = p.b.crypto->open_datagram(10, sealed);
    auto second = p.b.crypto->open_datagram(10, copy_for_media_9);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(buf(*first), buf(*second));
    EXPECT_EQ(buf(*first)[1], 0xdc);

    auto replayed = p.b.crypto->open_datagram(10, Bytes(buf(sealed)));
    EXPECT_EQ(replayed.error().code(), CryptoError::Replayed);

    // A failure is shared by the copies too, and a different sender means a fresh opening.
    const Bytes bad = Bytes(buf(p.seal(plain)));
    Buf tampered = buf(bad);
    tampered.back() ^= 1;
    const Bytes tampered_bytes(std::move(tampered));
    EXPECT_EQ(p.b.crypto->open_datagram(10, tampered_bytes).error().code(), CryptoError::AuthenticationFailed);
    EXPECT_EQ(p.b.crypto->open_datagram(10, tampered_bytes).error().code(), CryptoError::AuthenticationFailed);
    EXPECT_EQ(p.b.crypto->open_datagram(99, tampered_bytes).error().code(), CryptoError::MissingPeerKey);
    // The untouched datagram still opens: the failed attempts did not move the window.
    EXPECT_TRUE(p.b.crypto->open_datagram(10, bad).ok());
}

TEST(RoomDatagrams, PlainDatagramsInARoomWithPassword) {
    Pair p;
    Client plain(30, nullptr);
    introduce(plain, p.b, text("plain"));
    auto sent = plain.crypto->seal_datagram(voice_datagram({0x00}, {5}, 1));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(buf(Bytes(Buf(*sent))), voice_datagram({0x00}, {5}, 1));
    EXPECT_EQ(p.b.crypto->open_datagram(30, Bytes(Buf(*sent))).error().code(),
              CryptoError::UnencryptedDataInEncryptedRoom);
}
