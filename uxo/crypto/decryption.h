// Decryptor: the receiving side of one client in one room. It learns each peer's salt from the peer's user
// data, keeps one PeerCipher (key and replay windows) per peer whose user data opened under the local master
// key, opens the messages and voice datagrams that peers send, and tells for each peer whether it uses the
// same password.
//
// Every operation writes into a buffer that the caller provides (the input length always suffices) and returns
// the number of bytes written. No lock of its own: the owner serialises all calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <variant>

#include "uxo/crypto/aes_gcm.h"
#include "uxo/crypto/anti_replay.h"
#include "uxo/crypto/crypto_error.h"
#include "uxo/crypto/encryption.h"
#include "uxo/crypto/keys.h"
#include "uxo/crypto/utils.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"

namespace uxo::crypto {

// What a peer entry keeps of the peer's last user-data envelope, so that it can be opened again after a
// password change.
struct StoredUserData {
    vask::common::Bytes data;       // the whole envelope as received, magic included
    vask::common::Bytes salt;       // view into data
    std::size_t counter_offset = 0;  // offset in data just behind the salt
};

// The key and the replay windows of one sender salt.
class PeerCipher {
public:
    // Keyed for the stored salt, with fresh windows (32 slots for datagrams, none for user data and messages).
    PeerCipher(const StoredUserData& stored, const SecretKey& master_key);
    PeerCipher(Aes256Gcm cipher);

    struct Opened;
    // Opens the stored envelope without recording its counter in any window. Fails with "missing master key to
    // decrypt data" without a key, or with the opening's error.
    static CryptoResult<Opened> from_stored_user_data(const StoredUserData& stored, const MasterKey& master_key);

    Aes256Gcm& cipher() { return cipher_; }
    ReplayWindow& window(CryptoChannel channel) { return windows_[static_cast<std::size_t>(channel)]; }

private:
    Aes256Gcm cipher_;
    std::array<ReplayWindow, kCryptoChannelCount> windows_{ReplayWindow(32), ReplayWindow(0), ReplayWindow(0)};
};

struct PeerCipher::Opened {
    std::unique_ptr<PeerCipher> cipher;
    vask::common::BytesMut user_data;
};

// Opens one sealed item. `item` holds the item from its first byte (the associated data starts there) and
// `pos` stands just behind the form's leading fields, at the counter. Writes the plaintext to `out` and
// returns its length. The replay window of the channel is consulted only when asked, and only after the item
// authenticated.
CryptoResult<std::size_t> open_and_check_replay(PeerCipher& peer, std::span<const std::uint8_t> item, std::size_t pos,
                                                std::span<std::uint8_t> out, CryptoChannel channel,
                                                bool check_replay);

namespace decryption {

enum class EnvelopeKind { Message, UserData };

struct PlainData {};
// Where reading goes on: just behind the envelope's array header.
struct EnvelopeAt {
    std::size_t pos;
};
using ParsedEnvelope = std::variant<PlainData, EnvelopeAt>;

// Plain data (shorter than the magic, or other first bytes), an envelope, or "invalid format" when the array
// header behind the magic is unreadable or has the wrong count (2 for a message, 3 for user data).
CryptoResult<ParsedEnvelope> parse_envelope(std::span<const std::uint8_t> value, EnvelopeKind kind);

}  // namespace decryption

// Peer status, with the numbers the application sees.
enum class PeerStatus : std::int8_t {
    PasswordMismatch = -1,
    Unknown = 0,
    Unencrypted = 1,
    Encrypted = 2,
};

struct PeerState {
    enum class Kind { Unencrypted, Encrypted, PasswordMismatch };
    Kind kind = Kind::Unencrypted;
    std::unique_ptr<PeerCipher> cipher;  // Encrypted only
    StoredUserData stored;               // Encrypted and PasswordMismatch
};

class Decryptor {
public:
    explicit Decryptor(MasterKey master_key = nullptr) : master_key_(std::move(master_key)) {}

    // A message from a peer. Sender 0 passes unchanged; plain messages pass only from a peer known to be
    // unencrypted; envelopes open only for a peer whose user data opened.
    CryptoResult<std::size_t> decrypt_message(std::uint64_t sender, std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> out);
    // A voice datagram's MessagePack array without its session-id integer. An encrypted one is rebuilt as a
    // plain datagram with an array 16 header.
    CryptoResult<std::size_t> decrypt_datagram(std::uint64_t sender, std::span<const std::uint8_t> input,
                                               std::span<std::uint8_t> out);
    // The same for a datagram whose header has been split already (its array is the input).
    CryptoResult<std::size_t> decrypt_datagram(std::uint64_t sender, const vask::common::voice::DatagramHeader& header,
                                               std::span<std::uint8_t> out);
    // A peer's user data; settles the peer's state (and learns its salt).
    CryptoResult<std::size_t> decrypt_user_data(std::uint64_t peer, std::span<const std::uint8_t> input,
                                                std::span<std::uint8_t> out);

    PeerStatus peer_status(std::uint64_t peer) const;
    void remove_peer(std::uint64_t peer) { peers_.erase(peer); }
    void clear_peers() { peers_.clear(); }

    // Called for each peer whose stored user data opens under a new master key, with the opened user data,
    // before the peer's state changes.
    using OpenedPeerReport = std::function<void(std::uint64_t peer, std::span<const std::uint8_t> user_data)>;

    // Changes the master key and judges every known peer again: encrypted peers turn to password mismatch,
    // peers in password mismatch whose stored user data now opens turn encrypted (and are reported). Nothing
    // happens when the key does not change.
    void set_master_key(const MasterKey& master_key, const OpenedPeerReport& report = {});

    const MasterKey& master_key() const { return master_key_; }
    const std::unordered_map<std::uint64_t, PeerState>& peers() const { return peers_; }

private:
    std::unordered_map<std::uint64_t, PeerState> peers_;
    MasterKey master_key_;
};

}  // namespace uxo::crypto
