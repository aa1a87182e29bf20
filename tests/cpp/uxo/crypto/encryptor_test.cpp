/*
 * Exercises Encryptor, which seals messages, user data and datagrams into envelopes under a random
 * per-key salt with a separate counter for each channel, and checks CryptoError's codes and texts.
 * Tests read counters and salts at fixed offsets of the sealed output. A null master key puts the
 * encryptor in pass-through mode, while set_master_key draws a new salt and restarts counters and
 * the sealed-item count. A failed random draw leaves the encryptor unkeyed, so later seals fail
 * with RandomFailed instead of emitting plaintext. Failed seals leave counters and sealed_items
 * unchanged.
 */
#include "uxo/crypto/encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/cpp/support/crypto_test_util.h"
#include "uxo/crypto/utils.h"

using namespace crypto_test;
using uxo::crypto::CryptoChannel;
using uxo::crypto::Encryptor;
using uxo::crypto::EncryptorTestAccess;
using uxo::crypto::kEnvelopeMagic;

namespace {

const Buf kMagic(kEnvelopeMagic.begin(), kEnvelopeMagic.end());

// A random source that always reports failure, given to create and set_master_key.
bool failing_random(std::span<std::uint8_t>) { return false; }

}  // namespace

TEST(CryptoError, TextsAndCodes) {
    const std::vector<std::pair<CryptoError, std::string>> table = {
        {CryptoError::InvalidFormat, "invalid format"},
        {CryptoError::UnexpectedEndOfData, "unexpected end of data"},
        {CryptoError(CryptoError::ApiFailed, -3), "kavo api failed with -3"},
        {CryptoError::RandomFailed, "failed to get randomized value"},
        {CryptoError::AuthenticationFailed, "data authentication failed"},
        {CryptoError::Replayed, "data has been replayed, or is outside of the replay window"},
        {CryptoError::UnencryptedDataInEncryptedRoom, "received unecrypted data in an encrypted room"},
        {CryptoError::EncryptedDataInUnencryptedRoom, "received encrypted data in an unencrypted room"},
        {CryptoError::MissingMasterKey, "missing master key to decrypt data"},
        {CryptoError::MissingPeerKey, "missing peer key to decrypt data"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Each code's numeric value equals its row index, so the table order pins the numbering.
        EXPECT_EQ(static_cast<std::size_t>(table[i].first.code()), i);
        EXPECT_EQ(table[i].first.fmt(), table[i].second);
    }
}

TEST(Encryptor, EmptyItemsHaveTheirMinimalSizes) {
    auto e = make_encryptor(key_of(1));
    Buf msg = seal_message(e, {});
    // 28 = 8 magic + 1 array header + 1 counter + 2 bin header + 16 tag, with no ciphertext.
    ASSERT_EQ(msg.size(), 28u);
    EXPECT_EQ(Buf(msg.begin(), msg.begin() + 12), cat({kMagic, bytes({0x92, 0x01, 0xc4, 0x10})}));

    Buf ud = seal_user_data(e, {});
    // 62 = 8 magic + 1 array header + 2 bin header + 32 salt + 1 counter + 2 bin header + 16 tag.
    ASSERT_EQ(ud.size(), 62u);
    ASSERT_TRUE(e.salt().has_value());
    Buf salt(e.salt()->begin(), e.salt()->end());
    EXPECT_EQ(Buf(ud.begin(), ud.begin() + 46), cat({kMagic, bytes({0x93, 0xc4, 0x20}), salt, bytes({0x01, 0xc4, 0x10})}));
    // Both seals count as items even though their plaintexts are empty.
    EXPECT_EQ(e.sealed_items(), 2u);
    EXPECT_EQ(e.sealed_bytes(), 32u);
}

TEST(Encryptor, ChannelsCountIndependentlyFromOne) {
    auto e = make_encryptor(key_of(1));
    // The message counter sits at offset 9, the user data counter at 43 behind the salt, and the
    // datagram counter at 3 behind the 0x94 0x41 0x90 header.
    EXPECT_EQ(seal_message(e, text("a"))[9], 0x01);
    EXPECT_EQ(seal_user_data(e, text("u"))[43], 0x01);
    auto dg = seal_datagram(e, bytes({0x92, 0x01, 0x90}));
    ASSERT_TRUE(dg.ok());
    EXPECT_EQ((*dg)[3], 0x01);
    // The second message gets 2 while the other channels stay at 1.
    EXPECT_EQ(seal_message(e, text("b"))[9], 0x02);
    EXPECT_EQ(e.counter(CryptoChannel::Message), 2u);
    EXPECT_EQ(e.counter(CryptoChannel::UserData), 1u);
    EXPECT_EQ(e.counter(CryptoChannel::Datagram), 1u);
}

TEST(Encryptor, NewKeyAlwaysMeansNewSaltAndFreshCounters) {
    auto key = key_of(1);
    auto e = make_encryptor(key);
    Buf first = seal_user_data(e, text("x"));
    seal_message(e, text("m"));
    ASSERT_TRUE(e.set_master_key(key).ok());
    Buf second = seal_user_data(e, text("x"));
    // Bytes 11 to 42 are the salt, which differs after the key is set again.
    EXPECT_NE(Buf(first.begin() + 11, first.begin() + 43), Buf(second.begin() + 11, second.begin() + 43));
    EXPECT_EQ(second[43], 0x01);
    EXPECT_EQ(seal_message(e, text("m"))[9], 0x01);
    // Two seals before the reset and two after, yet the count is 2: setting the key restarts it.
    EXPECT_EQ(e.sealed_items(), 2u);

    ASSERT_TRUE(e.set_master_key(nullptr).ok());
    EXPECT_FALSE(e.keyed());
    EXPECT_FALSE(e.salt().has_value());
    EXPECT_EQ(e.counter(CryptoChannel::Message), 0u);
}

TEST(Encryptor, PlaintextModePassesEverythingThrough) {
    auto r = Encryptor::create(nullptr);
    ASSERT_TRUE(r.ok());
    Encryptor e = std::move(r).value();
    // Bytes that start with the magic and bytes that are no valid datagram are passed through
    // unchanged as well.
    const std::vector<Buf> inputs = {{}, text("hello"), cat({kMagic, bytes({0x92, 0x01})}), bytes({0x94, 0x41, 0x91, 0x07}),
                                     bytes({0xc1, 0xff})};
    for (const auto& in : inputs) {
        EXPECT_EQ(seal_message(e, in), in);
        EXPECT_EQ(seal_user_data(e, in), in);
        auto dg = seal_datagram(e, in);
        ASSERT_TRUE(dg.ok());
        EXPECT_EQ(*dg, in);
    }
    // A short buffer takes what fits.
    auto cut = run([&](auto i, auto o) { return e.encrypt_message(i, o); }, text("hello"), 3);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(*cut, text("hel"));
    // Passed-through items are not counted.
    EXPECT_EQ(e.sealed_items(), 0u);
}

TEST(Encryptor, DatagramHeaderRules) {
    struct Case {
        const char* name;
        Buf input;
        bool ok;
        Buf prefix;  // expected first bytes of the output
    };
    const std::vector<Case> cases = {
        {"kind already encrypted", bytes({0x92, 0x41, 0x90}), false, {}},
        {"kind 0x80", bytes({0x92, 0xcc, 0x80, 0x90}), false, {}},
        {"kind 0x40", bytes({0x92, 0x40, 0x90}), false, {}},
        {"kind above a byte", bytes({0x92, 0xcd, 0x01, 0x00, 0x90}), false, {}},
        {"negative kind", bytes({0x92, 0xff, 0x90}), false, {}},
        {"kind not an integer", bytes({0x92, 0xc0, 0x90}), false, {}},
        {"single element", bytes({0x91, 0x01}), false, {}},
        {"not an array", bytes({0x81, 0x01, 0x90}), false, {}},
        {"media ids not an array", bytes({0x92, 0x01, 0x07}), false, {}},
        {"media id negative", bytes({0x92, 0x01, 0x91, 0xff}), false, {}},
        {"media ids cut short", bytes({0x92, 0x01, 0x92, 0x07}), false, {}},
        {"empty input", {}, false, {}},
        {"kind as uint 8", bytes({0x92, 0xcc, 0x01, 0x90}), true, bytes({0x94, 0x41, 0x90})},
        {"two elements seal nothing", bytes({0x92, 0x01, 0x90}), true, bytes({0x94, 0x41, 0x90, 0x01, 0xc4, 0x10})},
        {"ids rewritten shortest", bytes({0xdc, 0x00, 0x02, 0x01, 0xdc, 0x00, 0x02, 0xcd, 0x00, 0x07, 0xcc, 0x90, 0xc0}),
         true, bytes({0x94, 0x41, 0x92, 0x07, 0xcc, 0x90})},
        {"voice datagram", bytes({0x96, 0x01, 0x91, 0x07, 0x05, 0x06, 0xc0, 0xc4, 0x01, 0xaa}), true,
         bytes({0x94, 0x41, 0x91, 0x07, 0x01, 0xc4, 0x16})},
    };
    for (const auto& c : cases) {
        // A fresh encryptor per case, so every expected prefix ends in counter 1.
        auto e = make_encryptor(key_of(1));  // each case seals with counter 1
        auto r = seal_datagram(e, c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().code(), CryptoError::InvalidFormat) << c.name;
            // A rejected header does not use up a datagram counter.
            EXPECT_EQ(e.counter(CryptoChannel::Datagram), 0u) << c.name;
            continue;
        }
        ASSERT_GE(r->size(), c.prefix.size()) << c.name;
        Buf head(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(c.prefix.size()));
        EXPECT_EQ(head, c.prefix) << c.name;
    }
}

TEST(Encryptor, ShortOutputIsUnexpectedEndOfData) {
    auto e = make_encryptor(key_of(1));
    const Buf in = text("some message");
    // A message needs in.size() + 28 bytes, so in.size() + 27 is one byte short; user data, given
    // 20 bytes more, still falls short of its in.size() + 62.
    for (std::size_t cap : {std::size_t{0}, std::size_t{8}, std::size_t{12}, in.size() + 27}) {
        EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return e.encrypt_message(i, o); }, in, cap),
                            CryptoError::UnexpectedEndOfData);
        EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return e.encrypt_user_data(i, o); }, in, cap + 20),
                            CryptoError::UnexpectedEndOfData);
    }
    const Buf dg = bytes({0x93, 0x01, 0x91, 0x07, 0xa3, 'a', 'b', 'c'});
    EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return e.encrypt_datagram(i, o); }, dg, dg.size() + 10),
                        CryptoError::UnexpectedEndOfData);
    // None of the failed seals is counted.
    EXPECT_EQ(e.sealed_items(), 0u);
    // The exact sizes fit.
    EXPECT_TRUE(run([&](auto i, auto o) { return e.encrypt_message(i, o); }, in, in.size() + 28).ok());
}

// A channel that has used its top counter refuses to seal rather than reuse a nonce.
TEST(Encryptor, CounterNeverWraps) {
    auto e = make_encryptor(key_of(1));
    // Sets the last counter used, so the next seal takes UINT32_MAX.
    EncryptorTestAccess::set_counter(e, CryptoChannel::Message, UINT32_MAX - 1);
    Buf last = seal_message(e, text("x"));
    // UINT32_MAX is written as uint 32 at the counter offset.
    EXPECT_EQ(Buf(last.begin() + 9, last.begin() + 14), bytes({0xce, 0xff, 0xff, 0xff, 0xff}));
    for (int i = 0; i < 2; ++i) {
        // Every later attempt fails, and the counter stays at UINT32_MAX.
        EXPECT_CRYPTO_ERROR(run([&](auto in, auto o) { return e.encrypt_message(in, o); }, text("x"), 64),
                            CryptoError::Replayed);
    }
    EXPECT_EQ(e.counter(CryptoChannel::Message), UINT32_MAX);
    // Only the one successful seal is counted.
    EXPECT_EQ(e.sealed_items(), 1u);
    // The other channels are not affected, and a new salt starts over.
    EXPECT_EQ(seal_user_data(e, text("u"))[43], 0x01);
    ASSERT_TRUE(e.set_master_key(key_of(1)).ok());
    EXPECT_EQ(seal_message(e, text("x"))[9], 0x01);
}

TEST(Encryptor, RandomFailureNeverFallsBackToPlaintextOrOldCounters) {
    auto failed = Encryptor::create(key_of(1), failing_random);
    // create reports the failed random draw instead of returning an encryptor.
    EXPECT_CRYPTO_ERROR(failed, CryptoError::RandomFailed);

    auto e = make_encryptor(key_of(1));
    seal_message(e, text("one"));
    EXPECT_CRYPTO_ERROR(e.set_master_key(key_of(2), failing_random), CryptoError::RandomFailed);
    // The failed key change leaves the encryptor unkeyed rather than keeping the old salt and
    // counters.
    EXPECT_FALSE(e.keyed());
    const Buf secret = text("secret");
    EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return e.encrypt_message(i, o); }, secret, 64),
                        CryptoError::RandomFailed);
    EXPECT_CRYPTO_ERROR(run([&](auto i, auto o) { return e.encrypt_user_data(i, o); }, secret, 128),
                        CryptoError::RandomFailed);
    // A datagram fails the same way instead of going out unsealed.
    EXPECT_CRYPTO_ERROR(seal_datagram(e, bytes({0x92, 0x01, 0x90})), CryptoError::RandomFailed);

    ASSERT_TRUE(e.set_master_key(key_of(2)).ok());
    // A successful key change recovers, with the message counter starting again at 1.
    EXPECT_EQ(seal_message(e, text("two"))[9], 0x01);
    // Switching to no password needs no randomness and clears the failure.
    EXPECT_CRYPTO_ERROR(e.set_master_key(key_of(3), failing_random), CryptoError::RandomFailed);
    ASSERT_TRUE(e.set_master_key(nullptr, failing_random).ok());
    // Without a password the message is passed through unchanged.
    EXPECT_EQ(seal_message(e, secret), secret);
}
