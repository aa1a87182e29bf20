// CipherState: the shared state behind one cipher object, behind the cipher lock: the master key of its
// password, and its binding to the one room it ever serves (with the reservation a join makes first).
//
// Binding states: Unbound (no room, not reserved), Reserved (a join is under way), Bound (the room's crypto
// record exists). Bound is final: the cipher never serves another room, also after its room has ended.
//
// Passwords: derive_password_key is slow (600000 PBKDF2 iterations, about 0.2 s) and takes no lock; its result
// is then installed with the constructor or set_master_key, which hold the locks only briefly. Password changes
// take effect in the order they were asked for, not the order their derivations end: a change takes a ticket
// when it starts, and its key is installed only if no change asked for later has installed one already. A
// change that fails before installing leaves the others as if it had never been asked for, so the latest
// change whose key is installed is the one in force.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "uxo/crypto/decryption.h"
#include "uxo/crypto/keys.h"
#include "uxo/crypto/room/cipher_error.h"
#include "uxo/crypto/room/poisoning_mutex.h"
#include "uxo/crypto/room/room_crypto.h"

namespace uxo::crypto {

// The master key of a password, or none without a password (an empty password is a password). Takes no lock.
MasterKey derive_password_key(std::optional<std::span<const std::uint8_t>> password);

class CipherState {
public:
    // An unbound cipher with the given master key (null: no password).
    explicit CipherState(MasterKey master_key = nullptr);

    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;

    // ---- binding (the join, on the caller's thread) ----

    // Unbound -> Reserved, at the start of a join; AlreadyBound when bound or reserved already.
    CipherResult<void> reserve_binding();
    // The room's crypto record for the new room's reference, made (and the cipher bound) by whichever comes
    // first, this call or the room's first filter call. AlreadyBound for another room; a CryptoError when the
    // room's Encryptor cannot be built (nothing changes then).
    CipherResult<std::shared_ptr<RoomCrypto>> bind_room(std::uint64_t room_ref);
    // After a failed join: Reserved -> Unbound. A cipher already bound stays bound.
    void release_binding();

    // ---- the room's filter (the pool thread) ----

    // The crypto record for a frame of the room `room_ref`: the bound room's record, or, while a join is
    // reserved, a new one that binds the cipher. AlreadyBound for another room, and for a cipher that is neither
    // bound nor reserved (a failed join's room never takes the cipher).
    CipherResult<std::shared_ptr<RoomCrypto>> room_crypto_for_frame(std::uint64_t room_ref);

    // ---- the cipher object's methods (the caller's thread) ----

    // Unknown until bound; then the bound room's Decryptor says (cipher lock, then room lock).
    PeerStatus peer_status(std::uint64_t peer);

    // The place of a password change among the cipher's others, taken when the change starts (before its key is
    // derived). Later tickets are greater.
    enum class KeyTicket : std::uint64_t {};
    KeyTicket take_key_ticket();

    // Installs the key of the change holding `ticket` (a key from derive_password_key), unless a change with a
    // later ticket has installed its key already: then nothing changes and the result is false. Installing: for
    // a bound cipher, under the cipher lock and the room lock in turn, the own sending gets a fresh salt (always,
    // also for an unchanged key); every known peer is judged again, and each peer whose stored user data now
    // opens is reported to the room's RPC queue as a "PeerUpdated" notification (kind "UserDataChanged", the
    // opened user data); the new key is kept for key rotation; the room is asked to send its user data again.
    // Then the key becomes the cipher's own, which a later first binding builds from.
    bool set_master_key(KeyTicket ticket, MasterKey master_key);
    // A change whose key is at hand: a ticket, then its key installed at once.
    void set_master_key(MasterKey master_key);
    // A ticket, derive_password_key, then set_master_key with the ticket; the derivation holds no lock. False
    // when a change started later had installed its key first.
    bool set_password(std::optional<std::span<const std::uint8_t>> password);

    // ---- inspection ----
    std::optional<std::uint64_t> bound_room();
    bool reserved();
    std::shared_ptr<RoomCrypto> room_crypto();
    MasterKey master_key();

private:
    enum class Bind { Always, OnlyReserved };
    CipherResult<std::shared_ptr<RoomCrypto>> room_crypto_locked(std::uint64_t room_ref, Bind bind);

    PoisoningMutex mutex_;  // the cipher lock
    std::optional<std::uint64_t> bound_room_;
    MasterKey master_key_;
    std::shared_ptr<RoomCrypto> room_crypto_;
    bool reserved_ = false;
    std::uint64_t tickets_taken_ = 0;     // the last ticket handed out (the constructor's key holds 0)
    std::uint64_t installed_ticket_ = 0;  // the ticket of the key in force
};

}  // namespace uxo::crypto
