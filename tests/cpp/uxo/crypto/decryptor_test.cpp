/*
 * Exercises Decryptor, the receiving side that opens messages, user data and datagrams per peer
 * id, keeps each peer's status and replay window, and judges peers again when the master key
 * changes. Items come from a real Encryptor through the crypto_test helpers, or from raw_item when
 * a test needs header encodings the sender never writes. A peer gets a cipher only once its user
 * data opens, so most tests start from Pair, which has already done that for kPeer. Failed opens
 * are checked both for their error code and for what they leave in the peer table and the replay
 * window.
 */
#include "uxo/crypto/decryption.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "tests/cpp/support/crypto_test_util.h"
#include "uxo/crypto/utils.h"

using namespace crypto_test;
using uxo::crypto::CryptoChannel;
using uxo::crypto::Decryptor;
using uxo::crypto::Encryptor;
using uxo::crypto::kEnvelopeMagic;
using uxo::crypto::PeerState;
using uxo::crypto::PeerStatus;

namespace {

const Buf kMagic(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
// Any nonzero id serves; sender 0 is passed through unchanged (see MessagesFollowThePeerState), so
// it would never reach the key path.
constexpr std::uint64_t kPeer = 5;

// Seals like a sender with (master key, salt) would, but behind any header the test chooses: `header` is every
// byte up to and including the bin header, so unusual counter and bin encodings can be built.
Buf raw_item(const uxo::crypto::MasterKey& key, const Buf& salt, CryptoChannel channel, std::uint32_t counter,
             const Buf& header, const Buf& plaintext) {
    // Built from the same key and salt the sender uses, so items sealed here open under the cipher
    // the receiver made from that sender's user data.
    auto cipher = uxo::crypto::peer_cipher_init(*key, salt);
    Buf out = header;
    // Room for the 16-byte tag behind the ciphertext; the sealed bytes are written straight after
    // the header in the same buffer.
    out.resize(header.size() + plaintext.size() + 16);
    // The header goes in as associated data, so every byte of the chosen counter and bin encoding
    // is authenticated and changing any of them must fail the open.
    EXPECT_TRUE(cipher.seal(uxo::crypto::make_nonce(counter, channel), header, plaintext, out.data() + header.size(),
                            out.data() + header.size() + plaintext.size()));
    return out;
}

// Dereferences the optional salt, so the encryptor must be keyed when this is called.
Buf salt_of(const Encryptor& e) { return Buf(e.salt()->begin(), e.salt()->end()); }

// A receiver that has seen the sender's user data.
struct Pair {
    uxo::crypto::MasterKey key = key_of(1);
    Encryptor sender = make_encryptor(key);
    // Same master key as the sender, so the sender's user data authenticates.
    Decryptor receiver{key};
    Pair() {
        // Opening user data is what gives kPeer a cipher; without it every message from kPeer
        // fails with MissingPeerKey.
        auto r = open_user_data(receiver, kPeer, seal_user_data(sender, text("hello")));
        EXPECT_TRUE(r.ok());
    }
};

}  // namespace

TEST(Decryptor, RoundTripsEveryChannel) {
    Pair p;
    EXPECT_EQ(p.receiver.peer_status(kPeer), PeerStatus::Encrypted);
    auto msg = open_message(p.receiver, kPeer, seal_message(p.sender, text("hi there")));
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(*msg, text("hi there"));

    // kind 1, media ids [7] and four further elements
    const Buf plain = bytes({0x96, 0x01, 0x91, 0x07, 0xce, 0x12, 0x34, 0x56, 0x78, 0x05, 0xc4, 0x02, 0xaa, 0xbb, 0x90});
    // Kind and media ids stay readable in the sealed datagram, and the rest of the array goes into
    // the ciphertext.
    auto sealed = seal_datagram(p.sender, plain);
    ASSERT_TRUE(sealed.ok());
    // A 4-array: kind 1 written as 0x41, the media ids [7] unchanged, then counter 1.
    EXPECT_EQ(Buf(sealed->begin(), sealed->begin() + 5), bytes({0x94, 0x41, 0x91, 0x07, 0x01}));
    auto opened = open_datagram(p.receiver, kPeer, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().fmt();
    // The rebuilt array has a 16-bit header counting all six elements, followed by the original
    // elements from index 1 on, so only the first header byte is replaced.
    EXPECT_EQ(*opened, cat({bytes({0xdc, 0x00, 0x06}), Buf(plain.begin() + 1, plain.end())}));

    // The rebuilt datagram is counted again by value, also with nested containers.
    auto nested = seal_datagram(p.sender, bytes({0x93, 0x02, 0x92, 0x01, 0x02, 0x82, 0xa1, 'a', 0x91, 0x01, 0xc0, 0xc0}));
    ASSERT_TRUE(nested.ok());
    auto reopened = open_datagram(p.receiver, kPeer, *nested);
    ASSERT_TRUE(reopened.ok());
    // The input holds an array and a map among its three elements, yet the header counts 3: only
    // top-level values are counted, not what containers hold.
    EXPECT_EQ(Buf(reopened->begin(), reopened->begin() + 4), bytes({0xdc, 0x00, 0x03, 0x02}));
}

// A datagram whose header the caller has split (session id and all) seals and opens as its array does.
TEST(Decryptor, DatagramsSplitByTheCaller) {
    Pair p;
    const Buf datagram = bytes({0x40, 0x00, 0x96, 0x01, 0x92, 0x07, 0x09, 0x05, 0x06, 0xc0, 0xc4, 0x01, 0xaa});
    // split_datagram takes off the two bytes in front of the array; the sealed and opened results
    // below keep none of them.
    auto header = vask::common::voice::split_datagram(datagram);
    ASSERT_TRUE(header.ok());
    // Sized as the input plus kDatagramOverhead, then trimmed to the length the call returns.
    Buf sealed(datagram.size() + uxo::crypto::kDatagramOverhead);
    auto n = p.sender.encrypt_datagram(*header, sealed);
    ASSERT_TRUE(n.ok()) << n.error().fmt();
    sealed.resize(*n);
    // Both media ids [7, 9] stay readable ahead of the counter.
    EXPECT_EQ(Buf(sealed.begin(), sealed.begin() + 5), bytes({0x94, 0x41, 0x92, 0x07, 0x09}));

    auto sealed_header = vask::common::voice::split_body(sealed);
    ASSERT_TRUE(sealed_header.ok());
    Buf opened(sealed.size());
    auto m = p.receiver.decrypt_datagram(kPeer, *sealed_header, opened);
    ASSERT_TRUE(m.ok()) << m.error().fmt();
    opened.resize(*m);
    // The result starts at datagram index 3, past the two leading bytes and the original 6-array
    // header.
    EXPECT_EQ(opened, cat({bytes({0xdc, 0x00, 0x06}), Buf(datagram.begin() + 3, datagram.end())}));
    // The span form reads the same header itself.
    EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, kPeer, sealed), CryptoError::Replayed);
}

TEST(Decryptor, CounterAndBinEncodings) {
    Pair p;
    const Buf salt = salt_of(p.sender);
    const Buf head = cat({kMagic, bytes({0x92})});
    struct Case {
        const char* name;
        Buf counter_and_bin;  // as written (and authenticated)
        std::uint32_t nonce_counter;
        Buf plaintext;
        bool opens;
        CryptoError::Code error;
    };
    // Each accepted counter is a non-negative integer that fits in 32 bits, in whatever width it
    // is written, and the nonce uses its value; bin length 0x12 is 18, the two bytes of "ok" plus
    // the 16-byte tag.
    const std::vector<Case> cases = {
        {"uint 64 below 2^32", bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 10, 0xc4, 0x12}), 10, text("ok"), true, {}},
        {"int 8 positive", bytes({0xd0, 11, 0xc4, 0x12}), 11, text("ok"), true, {}},
        {"uint 32", bytes({0xce, 0, 0, 1, 0, 0xc4, 0x12}), 256, text("ok"), true, {}},
        {"bin 16 header", bytes({0xce, 0, 0, 1, 1, 0xc5, 0x00, 0x12}), 257, text("ok"), true, {}},
        {"bin of exactly a tag", bytes({0xce, 0, 0, 1, 2, 0xc4, 0x10}), 258, {}, true, {}},
        {"uint 64 of 2^32", bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0xc4, 0x12}), 0, text("ok"), false,
         CryptoError::InvalidFormat},
        {"negative fixint", bytes({0xff, 0xc4, 0x12}), 0, text("ok"), false, CryptoError::InvalidFormat},
        {"negative int 8", bytes({0xd0, 0xfe, 0xc4, 0x12}), 0, text("ok"), false, CryptoError::InvalidFormat},
        {"counter a string", bytes({0xa1, 'x', 0xc4, 0x12}), 0, text("ok"), false, CryptoError::InvalidFormat},
        {"str in place of bin", bytes({0xce, 0, 0, 2, 0, 0xd9, 0x12}), 512, text("ok"), false,
         CryptoError::InvalidFormat},
        {"bin shorter than a tag", bytes({0xce, 0, 0, 2, 1, 0xc4, 0x0f}), 513, {}, false, CryptoError::InvalidFormat},
    };
    for (const auto& c : cases) {
        Buf header = cat({head, c.counter_and_bin});
        // The nonce counter is given apart from the header bytes, so one value can be written in
        // any encoding; rejected cases expect InvalidFormat rather than AuthenticationFailed, so
        // they must fail before the tag is checked.
        Buf item = raw_item(p.key, salt, CryptoChannel::Message, c.nonce_counter, header, c.plaintext);
        // raw_item appended a full 16-byte tag; trimming to 15 makes the item end exactly where
        // the 15-byte bin says, so only the too-short bin can be the fault.
        if (std::string(c.name) == "bin shorter than a tag") item.resize(header.size() + 15);
        auto r = open_message(p.receiver, kPeer, item);
        ASSERT_EQ(r.ok(), c.opens) << c.name << (r.ok() ? "" : ": " + r.error().fmt());
        if (c.opens) {
            EXPECT_EQ(*r, c.plaintext) << c.name;
        } else {
            EXPECT_EQ(r.error().code(), c.error) << c.name;
        }
    }
}

TEST(Decryptor, BinLengthAgainstTheBytesLeft) {
    Pair p;
    // A bin longer than the bytes left is malformed; bytes behind the bin are ignored.
    Buf good = seal_message(p.sender, text("tail"));
    // Dropping the last tag byte leaves the bin length reaching past the end of the item.
    Buf cut(good.begin(), good.end() - 1);
    EXPECT_CRYPTO_ERROR(open_message(p.receiver, kPeer, cut), CryptoError::InvalidFormat);
    // The two extra bytes lie behind the bin, are not part of the ciphertext, and do not stop the
    // open.
    Buf longer = cat({good, bytes({0x00, 0x01})});
    auto r = open_message(p.receiver, kPeer, longer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, text("tail"));
}

TEST(Decryptor, EveryChangedByteFailsAndLeavesTheWindowAlone) {
    Pair p;
    const Buf msg = seal_message(p.sender, text("attack at dawn"));
    for (std::size_t i = 0; i < msg.size(); ++i) {
        // Both the lowest and the highest bit of each byte are tried.
        for (std::uint8_t flip : {0x01, 0x80}) {
            Buf bad = msg;
            bad[i] ^= flip;
            auto r = open_message(p.receiver, kPeer, bad);
            ASSERT_FALSE(r.ok()) << "byte " << i;
            // Bytes 0–7 are the magic, so any change makes the item plain. Byte 9 is counter 1;
            // its low bit gives 0, still a valid counter, so only authentication catches it. Its
            // high bit and bytes 8, 10 and 11 (array and bin headers) can break the envelope
            // itself and are not pinned to one code.
            if (i < 8) {
                EXPECT_EQ(r.error().code(), CryptoError::MissingPeerKey) << i;  // no magic: plain data
            } else if (i >= 12 || (i == 9 && flip == 0x01)) {
                EXPECT_EQ(r.error().code(), CryptoError::AuthenticationFailed) << i;
            }
        }
    }
    // The same counter written longer changes the associated data.
    Buf longer = cat({Buf(msg.begin(), msg.begin() + 9), bytes({0xcc, 0x01}), Buf(msg.begin() + 10, msg.end())});
    EXPECT_CRYPTO_ERROR(open_message(p.receiver, kPeer, longer), CryptoError::AuthenticationFailed);
    // Opened on another channel, the nonce differs.
    Buf out(msg.size());
    // A separate cipher from the same key and salt, so its replay state is not the receiver's; 9
    // is the offset past the 8-byte magic and the array header, where the counter starts.
    uxo::crypto::PeerCipher other(uxo::crypto::peer_cipher_init(*p.key, salt_of(p.sender)));
    EXPECT_CRYPTO_ERROR(uxo::crypto::open_and_check_replay(other, msg, 9, out, CryptoChannel::UserData, false),
                        CryptoError::AuthenticationFailed);
    // The same call on the Message channel succeeds, which shows the failure above comes from the
    // channel alone.
    EXPECT_TRUE(uxo::crypto::open_and_check_replay(other, msg, 9, out, CryptoChannel::Message, false).ok());

    // None of this touched the window: the genuine item opens once, then counts as replayed.
    EXPECT_TRUE(open_message(p.receiver, kPeer, msg).ok());
    EXPECT_CRYPTO_ERROR(open_message(p.receiver, kPeer, msg), CryptoError::Replayed);
}

TEST(Decryptor, UserDataTamperingAlwaysFails) {
    auto key = key_of(1);
    auto sender = make_encryptor(key);
    const Buf ud = seal_user_data(sender, text("profile"));
    for (std::size_t i = 0; i < ud.size(); ++i) {
        Buf bad = ud;
        bad[i] ^= 0x01;
        // A fresh receiver for each byte, so one failure's peer status cannot carry over to the
        // next.
        Decryptor d(key);
        auto r = open_user_data(d, kPeer, bad);
        ASSERT_FALSE(r.ok()) << "byte " << i;
        // Bytes 0–7 are the magic; a changed one makes the item plain user data, which a keyed
        // receiver rejects.
        if (i < 8) {
            EXPECT_EQ(r.error().code(), CryptoError::UnencryptedDataInEncryptedRoom) << i;
        } else if ((i >= 11 && i <= 43) || i >= 46) {
            // salt, counter, ciphertext and tag
            EXPECT_EQ(r.error().code(), CryptoError::AuthenticationFailed) << i;
            // Bytes 8–10 and 44–45 are the array and bin headers; they are left unchecked because
            // a change there can break the envelope.
            EXPECT_EQ(d.peer_status(kPeer), PeerStatus::PasswordMismatch) << i;
        }
    }
}

TEST(Decryptor, EnvelopeRecognition) {
    // No master key: this receiver has no local password, so plain user data opens.
    Decryptor d(nullptr);
    ASSERT_TRUE(open_user_data(d, kPeer, text("plain")).ok());
    // Seven bytes are plain whatever they hold.
    Buf seven(kMagic.begin(), kMagic.begin() + 7);
    // The same 7 bytes, each equal to the start of the magic, still come back unchanged.
    auto r = open_message(d, kPeer, seven);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, seven);
    // Magic and a 3-array: malformed as a message, the start of user data.
    Buf three = cat({kMagic, bytes({0x93})});
    // A message envelope takes only a 2-array, so the 3-array that begins user data is malformed
    // here.
    EXPECT_CRYPTO_ERROR(open_message(d, kPeer, three), CryptoError::InvalidFormat);
    using uxo::crypto::decryption::EnvelopeKind;
    using uxo::crypto::decryption::parse_envelope;
    auto ud = parse_envelope(three, EnvelopeKind::UserData);
    ASSERT_TRUE(ud.ok());
    // pos 9 is just past the 8-byte magic and the 1-byte array header.
    EXPECT_EQ(std::get<uxo::crypto::decryption::EnvelopeAt>(*ud).pos, 9u);
    auto as_dc = parse_envelope(cat({kMagic, bytes({0xdc, 0x00, 0x02})}), EnvelopeKind::Message);
    ASSERT_TRUE(as_dc.ok());
    // A 16-bit array header of count 2 is accepted for a message, and pos moves to 11 to cover its
    // three bytes.
    EXPECT_EQ(std::get<uxo::crypto::decryption::EnvelopeAt>(*as_dc).pos, 11u);
    // Magic with nothing after it, and a map where the array should be, are both malformed.
    EXPECT_CRYPTO_ERROR(parse_envelope(kMagic, EnvelopeKind::Message), CryptoError::InvalidFormat);
    EXPECT_CRYPTO_ERROR(parse_envelope(cat({kMagic, bytes({0x80})}), EnvelopeKind::UserData), CryptoError::InvalidFormat);
}

TEST(Decryptor, TwoSendersSamePasswordDifferentKeys) {
    auto key = key_of(1);
    auto a = make_encryptor(key);
    auto b = make_encryptor(key);
    Buf ma = seal_message(a, text("same"));
    Buf mb = seal_message(b, text("same"));
    // Two encryptors on one key draw separate salts, so equal plaintexts seal differently.
    EXPECT_NE(ma, mb);
    Decryptor d(key);
    // Each sender is registered under its own peer id by its own user data.
    ASSERT_TRUE(open_user_data(d, 1, seal_user_data(a, {})).ok());
    ASSERT_TRUE(open_user_data(d, 2, seal_user_data(b, {})).ok());
    EXPECT_EQ(*open_message(d, 1, ma), text("same"));
    EXPECT_EQ(*open_message(d, 2, mb), text("same"));
    // Each sender's items open only under its own key.
    EXPECT_CRYPTO_ERROR(open_message(d, 1, seal_message(b, text("x"))), CryptoError::AuthenticationFailed);
}

TEST(Decryptor, MessagesFollowThePeerState) {
    auto key = key_of(1);
    auto sender = make_encryptor(key);
    for (bool local_password : {false, true}) {
        // Each pass runs once without a local password and once with one.
        Decryptor d(local_password ? key : nullptr);
        // Sender 0 passes unchanged, even an envelope.
        Buf env = seal_message(sender, text("x"));
        EXPECT_EQ(*open_message(d, 0, env), env);
        // Unknown peers: nothing passes.
        EXPECT_CRYPTO_ERROR(open_message(d, kPeer, text("plain")), CryptoError::MissingPeerKey);
        // After plain user data, plain messages pass with or without a local password.
        auto ud = open_user_data(d, kPeer, text("plain profile"));
        // With a local password the plain user data is rejected, yet the peer is still recorded as
        // plain, so the plain message on the next line opens either way.
        EXPECT_EQ(ud.ok(), !local_password);
        EXPECT_EQ(*open_message(d, kPeer, text("plain")), text("plain"));
        // A peer recorded as plain has no cipher, so an envelope claiming to come from it cannot
        // be opened.
        EXPECT_CRYPTO_ERROR(open_message(d, kPeer, env), CryptoError::MissingPeerKey);
        EXPECT_EQ(d.peer_status(kPeer), local_password ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted);
    }
}

TEST(Decryptor, PlainPeerInEncryptedRoom) {
    Decryptor d(key_of(1));
    EXPECT_CRYPTO_ERROR(open_user_data(d, kPeer, text("plain")), CryptoError::UnencryptedDataInEncryptedRoom);
    EXPECT_EQ(d.peer_status(kPeer), PeerStatus::PasswordMismatch);
    // A plain datagram from this peer is rejected like its plain user data.
    EXPECT_CRYPTO_ERROR(open_datagram(d, kPeer, bytes({0x92, 0x01, 0x91, 0x07})),
                        CryptoError::UnencryptedDataInEncryptedRoom);
    // A plain message, unlike the datagram, still opens after the mismatch.
    EXPECT_TRUE(open_message(d, kPeer, text("hello")).ok());
}

TEST(Decryptor, EncryptedPeerInPlainRoom) {
    auto sender = make_encryptor(key_of(1));
    Decryptor d(nullptr);
    EXPECT_CRYPTO_ERROR(open_user_data(d, kPeer, seal_user_data(sender, text("u"))),
                        CryptoError::EncryptedDataInUnencryptedRoom);
    EXPECT_EQ(d.peer_status(kPeer), PeerStatus::PasswordMismatch);
    auto dg = seal_datagram(sender, bytes({0x92, 0x01, 0x91, 0x07}));
    ASSERT_TRUE(dg.ok());
    // With no local password an encrypted datagram reports MissingPeerKey, not the room mismatch
    // the user data gave.
    EXPECT_CRYPTO_ERROR(open_datagram(d, kPeer, *dg), CryptoError::MissingPeerKey);
    // Plain datagrams pass unchanged.
    const Buf plain = bytes({0x93, 0x01, 0x91, 0x07, 0xc0});
    // A 3-array datagram that is not marked encrypted is returned byte for byte.
    EXPECT_EQ(*open_datagram(d, kPeer, plain), plain);
}

TEST(Decryptor, UserDataReplayAndSaltChanges) {
    Pair p;
    Buf ud = seal_user_data(p.sender, text("v2"));
    ASSERT_TRUE(open_user_data(p.receiver, kPeer, ud).ok());
    // Opening the same user data twice fails and, as the next line checks, marks the peer
    // mismatched.
    EXPECT_CRYPTO_ERROR(open_user_data(p.receiver, kPeer, ud), CryptoError::Replayed);
    EXPECT_EQ(p.receiver.peer_status(kPeer), PeerStatus::PasswordMismatch);
    // The next user data recovers the peer (a new cipher, so its datagrams restart cleanly).
    ASSERT_TRUE(open_user_data(p.receiver, kPeer, seal_user_data(p.sender, text("v3"))).ok());
    EXPECT_EQ(p.receiver.peer_status(kPeer), PeerStatus::Encrypted);

    // Same salt, higher counter: the peer's cipher and datagram window are kept.
    auto dg1 = seal_datagram(p.sender, bytes({0x92, 0x01, 0x91, 0x07}));
    ASSERT_TRUE(dg1.ok());
    ASSERT_TRUE(open_datagram(p.receiver, kPeer, *dg1).ok());
    ASSERT_TRUE(open_user_data(p.receiver, kPeer, seal_user_data(p.sender, text("v4"))).ok());
    // User data with the same salt and a higher counter keeps the datagram window, so dg1 still
    // counts as replayed.
    EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, kPeer, *dg1), CryptoError::Replayed);

    // A new salt: a new cipher, and the restarted counters are accepted.
    ASSERT_TRUE(p.sender.set_master_key(p.key).ok());
    ASSERT_TRUE(open_user_data(p.receiver, kPeer, seal_user_data(p.sender, text("v5"))).ok());
    auto again = seal_datagram(p.sender, bytes({0x92, 0x01, 0x91, 0x07}));
    ASSERT_TRUE(again.ok());
    // The datagram counter under the new salt is back to 1.
    EXPECT_EQ((*again)[4], 0x01);
    EXPECT_TRUE(open_datagram(p.receiver, kPeer, *again).ok());
    // The old salt's items no longer open.
    EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, kPeer, *dg1), CryptoError::AuthenticationFailed);
}

TEST(Decryptor, UnreadableSaltLeavesTheEntryAlone) {
    Decryptor d(key_of(1));
    // The salt bin claims 40 bytes with 20 left.
    Buf bad = cat({kMagic, bytes({0x93, 0xc4, 40}), Buf(20, 0x11)});
    // The parse fails, yet the line after shows the peer now has an entry, recorded as
    // Unencrypted.
    EXPECT_CRYPTO_ERROR(open_user_data(d, kPeer, bad), CryptoError::UnexpectedEndOfData);
    ASSERT_EQ(d.peers().count(kPeer), 1u);
    EXPECT_EQ(d.peers().at(kPeer).kind, PeerState::Kind::Unencrypted);
    // A string where the salt bin should be, and a 2-array in place of the 3-array, are both
    // malformed and leave that entry as it was.
    EXPECT_CRYPTO_ERROR(open_user_data(d, kPeer, cat({kMagic, bytes({0x93, 0xa1, 'x'})})), CryptoError::InvalidFormat);
    EXPECT_CRYPTO_ERROR(open_user_data(d, kPeer, cat({kMagic, bytes({0x92})})), CryptoError::InvalidFormat);
    EXPECT_EQ(d.peers().at(kPeer).kind, PeerState::Kind::Unencrypted);

    // An encrypted peer stays encrypted through unreadable user data.
    Pair p;
    EXPECT_CRYPTO_ERROR(open_user_data(p.receiver, kPeer, bad), CryptoError::UnexpectedEndOfData);
    // The Encrypted peer keeps its status after the unreadable salt.
    EXPECT_EQ(p.receiver.peer_status(kPeer), PeerStatus::Encrypted);
}

TEST(Decryptor, DatagramHeaderRules) {
    Pair p;
    // Each fails while its header is read, before any decryption, down to an encrypted kind with
    // media ids but no counter.
    const std::vector<std::pair<const char*, Buf>> malformed = {
        {"kind 0xc1 as uint 8", bytes({0x94, 0xcc, 0xc1, 0x91, 0x07, 0x01, 0xc4, 0x10})},
        {"single element", bytes({0x91, 0x41})},
        {"not an array", bytes({0xc0})},
        {"empty", {}},
        {"encrypted media ids unreadable", bytes({0x94, 0x41, 0x91, 0xa1})},
        {"encrypted, no counter", bytes({0x94, 0x41, 0x91, 0x07})},
    };
    for (const auto& [name, dg] : malformed) {
        SCOPED_TRACE(name);
        // SCOPED_TRACE attaches each case's name to any failure reported inside this loop.
        EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, kPeer, dg), CryptoError::InvalidFormat);
    }
    // Decrypted bytes that end inside a value cannot be recounted.
    auto cut = seal_datagram(p.sender, bytes({0x93, 0x01, 0x91, 0x07, 0xc4, 0x05, 0x01}));
    ASSERT_TRUE(cut.ok());
    EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, kPeer, *cut), CryptoError::InvalidFormat);
    // An unknown sender has no key.
    auto good = seal_datagram(p.sender, bytes({0x92, 0x01, 0x91, 0x07}));
    ASSERT_TRUE(good.ok());
    // Peer 99 has never sent user data, so the receiver holds no cipher for it.
    EXPECT_CRYPTO_ERROR(open_datagram(p.receiver, 99, *good), CryptoError::MissingPeerKey);
    // Too small an output buffer.
    EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return p.receiver.decrypt_datagram(kPeer, i, o); }, *good, 3),
                        CryptoError::UnexpectedEndOfData);
}

TEST(Decryptor, RemovedPeersAreForgotten) {
    Pair p;
    Buf msg = seal_message(p.sender, text("m"));
    p.receiver.remove_peer(kPeer);
    // An id that was never seen can be removed as well.
    p.receiver.remove_peer(12345);
    EXPECT_EQ(p.receiver.peer_status(kPeer), PeerStatus::Unknown);
    EXPECT_CRYPTO_ERROR(open_message(p.receiver, kPeer, msg), CryptoError::MissingPeerKey);
    ASSERT_TRUE(open_user_data(p.receiver, kPeer, seal_user_data(p.sender, text("back"))).ok());
    // The new user data gives the peer a fresh replay window, so msg, sealed before the removal,
    // opens.
    EXPECT_TRUE(open_message(p.receiver, kPeer, msg).ok());
    p.receiver.clear_peers();
    EXPECT_TRUE(p.receiver.peers().empty());
}

TEST(Decryptor, PasswordChangeJudgesPeersAgain) {
    auto key_a = key_of(1);
    auto key_b = key_of(2);
    auto peer_b = make_encryptor(key_b);  // peer 7 uses password B
    auto peer_a = make_encryptor(key_a);  // peer 8 uses password A
    Decryptor d(key_a);
    // Peer 7 fails under key A, peer 8 opens, and peer 9's plain user data is rejected in an
    // encrypted room.
    EXPECT_FALSE(open_user_data(d, 7, seal_user_data(peer_b, text("bob"))).ok());
    EXPECT_TRUE(open_user_data(d, 8, seal_user_data(peer_a, text("alice"))).ok());
    EXPECT_FALSE(open_user_data(d, 9, text("plain carol")).ok());
    EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);

    std::map<std::uint64_t, Buf> reports;
    auto report = [&](std::uint64_t peer, std::span<const std::uint8_t> data) {
        reports[peer] = Buf(data.begin(), data.end());
    };
    // The new key tries the stored user data of mismatched peers again and reports each one that
    // now opens, with its plaintext.
    d.set_master_key(key_b, report);
    EXPECT_EQ(reports, (std::map<std::uint64_t, Buf>{{7, text("bob")}}));
    EXPECT_EQ(d.peer_status(7), PeerStatus::Encrypted);
    EXPECT_EQ(d.peer_status(8), PeerStatus::PasswordMismatch);  // not tried again in the same pass
    EXPECT_EQ(d.peer_status(9), PeerStatus::PasswordMismatch);
    // Peer 9 shows as PasswordMismatch while its entry is still of kind Unencrypted: a plain peer
    // under a local password reads as mismatched.
    EXPECT_EQ(d.peers().at(9).kind, PeerState::Kind::Unencrypted);
    // The stored counter was not recorded: peer 7's next user data and messages open.
    EXPECT_TRUE(open_message(d, 7, seal_message(peer_b, text("hi"))).ok());

    // The same key again changes nothing and reports nothing.
    reports.clear();
    // A distinct object holding an equal key is judged as the same key.
    d.set_master_key(key_of(2), report);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(d.peer_status(7), PeerStatus::Encrypted);

    // No password: encrypted peers read as mismatched, the plain one as unencrypted.
    d.set_master_key(nullptr, report);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
    EXPECT_EQ(d.peer_status(9), PeerStatus::Unencrypted);

    // Back to A: peer 8's stored user data opens again.
    d.set_master_key(key_a, report);
    // Only peer 8 is reported; peer 7, keyed under B, now fails again.
    EXPECT_EQ(reports, (std::map<std::uint64_t, Buf>{{8, text("alice")}}));

    // Opening stored user data needs a key.
    EXPECT_CRYPTO_ERROR(uxo::crypto::PeerCipher::from_stored_user_data(d.peers().at(7).stored, nullptr),
                        CryptoError::MissingMasterKey);
}

TEST(Keys, MasterKeyDerivation) {
    // The derivation label is a fixed 22 bytes.
    EXPECT_EQ(uxo::crypto::kMasterKeyLabel.size(), 22u);
    auto from_text = uxo::crypto::derive_master_key(std::string_view("pässword"));
    const Buf utf8 = text("pässword");
    auto from_bytes = uxo::crypto::derive_master_key(std::span<const std::uint8_t>(utf8));
    // A string_view and its UTF-8 bytes derive the same key.
    EXPECT_TRUE(uxo::crypto::same_master_key(from_text, from_bytes));
    auto empty = uxo::crypto::derive_master_key(std::string_view(""));
    // An empty password still derives a key, and that key differs both from another password's and
    // from no key at all.
    EXPECT_FALSE(uxo::crypto::same_master_key(from_text, empty));
    EXPECT_FALSE(uxo::crypto::same_master_key(empty, nullptr));
    // Two absent keys count as the same.
    EXPECT_TRUE(uxo::crypto::same_master_key(nullptr, nullptr));
}

// One peer's status through every kind of user data, with and without a local password: each row is the user
// data that arrives, the result of opening it and the status afterwards.
TEST(Decryptor, PeerStatusTransitions) {
    using uxo::crypto::CryptoError;
    auto key = key_of(1);
    auto sender = make_encryptor(key);
    auto stranger = make_encryptor(key_of(2));  // another password
    // The salt bin claims 40 bytes with only 20 following, so reading the salt fails.
    const Buf unreadable = cat({kMagic, bytes({0x93, 0xc4, 40}), Buf(20, 0x11)});
    // Kept so the same item can be replayed later in the table.
    const Buf first = seal_user_data(sender, text("a"));

    struct Row {
        const char* event;
        Buf user_data;
        std::optional<CryptoError::Code> error;
        PeerStatus status;
    };
    // Rows run in order on one decryptor, so each row's status depends on the rows before it.
    const std::vector<Row> with_password = {
        {"own password", first, std::nullopt, PeerStatus::Encrypted},
        {"unreadable salt keeps the state", unreadable, CryptoError::UnexpectedEndOfData, PeerStatus::Encrypted},
        {"plain", text("plain"), CryptoError::UnencryptedDataInEncryptedRoom, PeerStatus::PasswordMismatch},
        {"own password again", seal_user_data(sender, text("b")), std::nullopt, PeerStatus::Encrypted},
        {"replayed", first, CryptoError::Replayed, PeerStatus::PasswordMismatch},
        {"own password, next counter", seal_user_data(sender, text("c")), std::nullopt, PeerStatus::Encrypted},
        {"another password", seal_user_data(stranger, text("d")), CryptoError::AuthenticationFailed,
         PeerStatus::PasswordMismatch},
        {"unreadable salt keeps the mismatch", unreadable, CryptoError::UnexpectedEndOfData,
         PeerStatus::PasswordMismatch},
    };
    const std::vector<Row> without_password = {
        {"unreadable salt on a new peer", unreadable, CryptoError::UnexpectedEndOfData, PeerStatus::Unencrypted},
        {"plain", text("plain"), std::nullopt, PeerStatus::Unencrypted},
        {"envelope", seal_user_data(sender, text("e")), CryptoError::EncryptedDataInUnencryptedRoom,
         PeerStatus::PasswordMismatch},
        {"plain again", text("plain"), std::nullopt, PeerStatus::Unencrypted},
    };
    // A new decryptor for each pass, so the two tables never share state.
    for (bool local_password : {true, false}) {
        Decryptor d(local_password ? key : nullptr);
        EXPECT_EQ(d.peer_status(kPeer), PeerStatus::Unknown);
        for (const Row& row : local_password ? with_password : without_password) {
            auto r = open_user_data(d, kPeer, row.user_data);
            // A row with no error expects the open to succeed.
            EXPECT_EQ(r.ok(), !row.error) << row.event;
            if (row.error && !r.ok()) {
                EXPECT_EQ(r.error().code(), *row.error) << row.event << ": " << r.error().fmt();
            }
            EXPECT_EQ(d.peer_status(kPeer), row.status) << row.event;
        }
        // Removing the peer returns it to Unknown, the status it started from.
        d.remove_peer(kPeer);
        EXPECT_EQ(d.peer_status(kPeer), PeerStatus::Unknown);
    }
}
