// RoomCrypto: the crypto record of the one room a cipher is bound to, behind its own lock (the room lock): the
// room's Decryptor (peers and their keys), its Encryptor (own salt, key and counters), a copy of the master key
// for key rotation, and a weak link to the room. The cipher's state, the room object, the bindings' routing
// entry and every filter call share it.
//
// Lock order: the cipher lock (CipherState) is taken before the room lock, never while the room lock is held.
// Sealing outgoing datagrams, opening incoming ones and peer tracking take the room lock alone. Nothing waits
// for another thread while the room lock is held: the RoomLink requests are non-blocking queue operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "uxo/crypto/crypto_error.h"
#include "uxo/crypto/decryption.h"
#include "uxo/crypto/encryption.h"
#include "uxo/crypto/keys.h"
#include "uxo/crypto/room/poisoning_mutex.h"
#include "uxo/crypto/room/room_link.h"
#include "vask/common/bytes.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/voice/datagram_header.h"

namespace uxo::crypto {

// Under one own salt, a new salt is asked for once this many items have been sealed (all channels together),
// or once this many bytes of ciphertext and tag have been.
inline constexpr std::uint64_t kRotationItems = 1000000;
inline constexpr std::uint64_t kRotationBytes = std::uint64_t{1} << 31;

class RoomCrypto {
public:
    // What the room lock guards. Reached only through RoomCrypto::with_lock.
    class State {
    public:
        State(std::uint64_t room_ref, MasterKey master_key, Encryptor encryptor);

        const std::uint64_t room_ref;
        Decryptor decryptor;
        MasterKey master_key;  // for a fresh Encryptor at key rotation
        Encryptor encryptor;
        bool rotate_pending = false;  // a new salt has been asked for and not yet made
        std::weak_ptr<RoomLink> link;

        // The room, while its owner holds it.
        std::shared_ptr<RoomLink> live_link() const { return link.lock(); }

        // A whole outgoing voice datagram (session-id integer first) sealed; the session id stays in front,
        // outside the envelope. Runs the rotation check whether or not sealing succeeded. Without a password the
        // datagram comes back unchanged. "invalid format" for a datagram without a complete session id.
        CryptoResult<vask::common::BytesMut> seal_datagram(std::span<const std::uint8_t> datagram);
        // A whole received voice datagram opened for its sender, the session id kept in front; always opens
        // (each call consults the replay window).
        CryptoResult<vask::common::Bytes> open_datagram(std::uint64_t sender, std::span<const std::uint8_t> datagram);
        // The same for a datagram whose header has been split already (`header` points into `datagram`).
        CryptoResult<vask::common::Bytes> open_datagram(std::uint64_t sender, std::span<const std::uint8_t> datagram,
                                                        const vask::common::voice::DatagramHeader& header);
        // A peer's user data opened; records the peer's state in the Decryptor.
        CryptoResult<vask::common::BytesMut> open_user_data(std::uint64_t peer, std::span<const std::uint8_t> data);
        // After every seal attempt: once the sealing statistics reach the rotation limits, marks the rotation
        // pending and asks the room (once) to send its user data again; the outgoing "UpdatePeer" then
        // replaces the Encryptor.
        void check_rotation();

    private:
        friend class RoomCrypto;
        friend struct RoomCryptoTestAccess;

        // The last datagram opened through RoomCrypto::open_datagram. Holding the input keeps its buffer alive,
        // so no other datagram can show up at the same address while it is remembered.
        struct LastOpened {
            vask::common::Bytes input;
            std::uint64_t sender = 0;
            std::optional<CryptoResult<vask::common::Bytes>> result;
        };
        LastOpened last_opened_;
        std::uint64_t rotation_items_ = kRotationItems;
        std::uint64_t rotation_bytes_ = kRotationBytes;
    };

    // A record keyed from the master key (a fresh own salt) or without password; fails only when the random
    // source fails.
    static CryptoResult<std::shared_ptr<RoomCrypto>> create(std::uint64_t room_ref, const MasterKey& master_key);

    std::uint64_t room_ref() const { return room_ref_; }

    // Runs f(State&) under the room lock. Throws LockPoisoned when an earlier holder left by an exception.
    template <class F>
    decltype(auto) with_lock(F&& f) {
        return mutex_.run([&]() -> decltype(auto) { return f(state_); });
    }

    // ---- operations that take the room lock alone ----

    // State::seal_datagram under the lock (the caller's thread, for each outgoing voice datagram).
    CryptoResult<vask::common::BytesMut> seal_datagram(std::span<const std::uint8_t> datagram);

    // A received voice datagram opened once for all its copies: a datagram whose header names several media ids
    // is handed on once per media id, every copy sharing one buffer. The first call for a buffer opens it; calls
    // for the same buffer (same bytes object or a copy of it) and the same sender that follow directly get the
    // same result, plaintext or error, without opening again, so the copies are not taken for replays. A
    // datagram that arrives in a buffer of its own is always opened (and a replay refused).
    CryptoResult<vask::common::Bytes> open_datagram(std::uint64_t sender, const vask::common::Bytes& datagram);
    // The same for a datagram whose header the routing has split already (`header` points into `datagram`): the
    // header is not read again.
    CryptoResult<vask::common::Bytes> open_datagram(std::uint64_t sender, const vask::common::Bytes& datagram,
                                                    const vask::common::voice::DatagramHeader& header);

    // Peer tracking for one received RPC frame (see peer_tracking.h); `decoded`, when given, is its watched body
    // as decoded on the way in.
    void apply_room_rpc(std::span<const std::uint8_t> frame,
                        const vask::common::protocol::DecodedFrame* decoded = nullptr);

    // The Decryptor's status of the peer.
    PeerStatus peer_status(std::uint64_t peer);

    // Gives the record its room: a weak reference, so that releasing the room object ends both requests.
    void attach_link(std::weak_ptr<RoomLink> link);

private:
    RoomCrypto(std::uint64_t room_ref, MasterKey master_key, Encryptor encryptor);

    // open_datagram with the last-opened memo; `open` opens one datagram under the lock.
    template <class Open>
    CryptoResult<vask::common::Bytes> open_once(std::uint64_t sender, const vask::common::Bytes& datagram, Open&& open);

    const std::uint64_t room_ref_;
    PoisoningMutex mutex_;
    State state_;
};

}  // namespace uxo::crypto
