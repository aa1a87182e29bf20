// Envelope recognition and opening on untrusted bytes: messages, user data and voice datagrams from a peer
// whose key is known (so that inputs reach the authentication and rebuilding steps), the same from unknown
// and plain peers, the encryptor's datagram header reading, and value skipping. Sealed round trips check that
// whatever is sealed opens to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uxo/crypto/decryption.h"
#include "uxo/crypto/encryption.h"
#include "uxo/crypto/utils.h"

using namespace uxo::crypto;

namespace {

constexpr std::uint64_t kKnownPeer = 1;
constexpr std::uint64_t kUserDataPeer = 2;
constexpr std::uint64_t kPlainPeer = 3;

MasterKey fixed_key() {
    std::array<std::uint8_t, kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return master_key_from_bytes(raw);
}

struct World {
    MasterKey key = fixed_key();
    Encryptor sender = std::move(Encryptor::create(key)).value();
    Decryptor keyed{key};
    Decryptor plain{nullptr};

    World() {
        std::vector<std::uint8_t> ud(kUserDataOverhead + 4), out(ud.size());
        const std::uint8_t profile[4] = {'f', 'u', 'z', 'z'};
        auto n = sender.encrypt_user_data(profile, ud);
        if (!n) std::abort();
        ud.resize(*n);
        if (!keyed.decrypt_user_data(kKnownPeer, ud, out)) std::abort();
        const std::uint8_t plain_profile[1] = {'p'};
        (void)plain.decrypt_user_data(kPlainPeer, plain_profile, out);
    }
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> in(data + 1, size - 1);
    std::vector<std::uint8_t> out(in.size());

    switch (mode % 8) {
        case 0: {
            // A datagram from the known peer: its rebuilt header must be readable as a whole.
            auto n = world.keyed.decrypt_datagram(kKnownPeer, in, out);
            if (n) {
                check(*n <= out.size());
                check(utils::skip_values(std::span<const std::uint8_t>(out.data() + 3, *n - 3)).has_value());
            }
            (void)world.plain.decrypt_datagram(kPlainPeer, in, out);
            break;
        }
        case 1:
            (void)world.keyed.decrypt_message(kKnownPeer, in, out);
            (void)world.keyed.decrypt_message(kPlainPeer, in, out);
            (void)world.plain.decrypt_message(kPlainPeer, in, out);
            break;
        case 2:
            // User data changes the peer's state; a separate peer keeps the known one intact. A new salt costs a
            // key derivation, which is fine at fuzzing rates.
            (void)world.keyed.decrypt_user_data(kUserDataPeer, in, out);
            (void)world.plain.decrypt_user_data(kUserDataPeer, in, out);
            (void)world.keyed.peer_status(kUserDataPeer);
            break;
        case 3: {
            (void)decryption::parse_envelope(in, decryption::EnvelopeKind::Message);
            (void)decryption::parse_envelope(in, decryption::EnvelopeKind::UserData);
            auto count = utils::skip_values(in);
            if (count) check(*count <= in.size());
            break;
        }
        case 4: {
            // The encryptor's datagram reading, then the receiver opens what it sealed.
            std::vector<std::uint8_t> sealed(in.size() + kDatagramOverhead);
            auto n = world.sender.encrypt_datagram(in, sealed);
            if (!n) break;
            sealed.resize(*n);
            std::vector<std::uint8_t> opened(sealed.size());
            auto m = world.keyed.decrypt_datagram(kKnownPeer, sealed, opened);
            // The plain elements behind the media ids may be any bytes; only complete values rebuild.
            if (m) check(*m <= opened.size() && opened[0] == 0xdc);
            break;
        }
        case 5: {
            // Round trip of a message through a real envelope.
            std::vector<std::uint8_t> sealed(in.size() + kMessageOverhead);
            auto n = world.sender.encrypt_message(in, sealed);
            check(n.ok());
            sealed.resize(*n);
            std::vector<std::uint8_t> opened(sealed.size());
            auto m = world.keyed.decrypt_message(kKnownPeer, sealed, opened);
            check(m.ok() && *m == in.size() && (in.empty() || std::memcmp(opened.data(), in.data(), in.size()) == 0));
            break;
        }
        case 6: {
            // A real message envelope with one byte of the fuzz input xored in: never opens changed.
            if (in.size() < 3) break;
            std::vector<std::uint8_t> sealed(in.size() + kMessageOverhead);
            auto n = world.sender.encrypt_message(in.subspan(2), sealed);
            check(n.ok());
            sealed.resize(*n);
            const std::size_t at = in[0] % sealed.size();
            const std::uint8_t flip = in[1] == 0 ? 1 : in[1];
            sealed[at] ^= flip;
            std::vector<std::uint8_t> opened(sealed.size());
            check(!world.keyed.decrypt_message(kKnownPeer, sealed, opened).ok());
            break;
        }
        case 7: {
            // Opening from an arbitrary position, on every channel, without and with the replay check.
            PeerCipher cipher(peer_cipher_init(*world.key, in.first(in.size() < 4 ? in.size() : 4)));
            const std::size_t pos = in.empty() ? 0 : in[0] % (in.size() + 1);
            for (std::uint8_t c = 0; c < 3; ++c) {
                (void)open_and_check_replay(cipher, in, pos, out, static_cast<CryptoChannel>(c), c == 0);
            }
            break;
        }
    }
    return 0;
}
