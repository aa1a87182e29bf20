/*
 * Every CipherState method works inside mutex_.run, the cipher lock; only set_password's key
 * derivation runs outside it. For binding, reserve_binding marks a join, room_crypto_locked builds
 * the RoomCrypto once and fixes bound_room_, and release_binding undoes only a reservation that
 * has no record yet. Key changes are ordered by tickets: take_key_ticket hands out increasing
 * numbers, and set_master_key installs only a ticket above the installed one.
 */
#include "uxo/crypto/room/cipher_state.h"

#include "uxo/crypto/room/password_change.h"

namespace uxo::crypto {

using vask::common::fail;

MasterKey derive_password_key(std::optional<std::span<const std::uint8_t>> password) {
    if (!password) return nullptr;
    return derive_master_key(*password);
}

CipherState::CipherState(MasterKey master_key) : master_key_(std::move(master_key)) {}

CipherResult<void> CipherState::reserve_binding() {
    return mutex_.run([&]() -> CipherResult<void> {
        if (bound_room_ || reserved_) return fail(CipherError::already_bound());
        reserved_ = true;
        return {};
    });
}

CipherResult<std::shared_ptr<RoomCrypto>> CipherState::room_crypto_locked(std::uint64_t room_ref, Bind bind) {
    // Binding to another room is refused before any record is reused.
    if (bound_room_ && *bound_room_ != room_ref) return fail(CipherError::already_bound());
    // A record exists only together with bound_room_, so it is returned in both Bind modes.
    if (room_crypto_) return room_crypto_;
    // A frame can bind only under a reservation; after release_binding, room_crypto_for_frame
    // fails.
    if (bind == Bind::OnlyReserved && !reserved_) return fail(CipherError::already_bound());
    // The record is built from the current master_key_. On failure, nothing changes and the
    // reservation stays.
    auto made = RoomCrypto::create(room_ref, master_key_);
    if (!made) return fail(CipherError::crypto(made.error()));
    room_crypto_ = std::move(*made);
    bound_room_ = room_ref;
    reserved_ = false;
    return room_crypto_;
}

CipherResult<std::shared_ptr<RoomCrypto>> CipherState::bind_room(std::uint64_t room_ref) {
    return mutex_.run([&] { return room_crypto_locked(room_ref, Bind::Always); });
}

void CipherState::release_binding() {
    mutex_.run([&] {
        if (reserved_ && !room_crypto_) {
            reserved_ = false;
            bound_room_.reset();
        }
    });
}

CipherResult<std::shared_ptr<RoomCrypto>> CipherState::room_crypto_for_frame(std::uint64_t room_ref) {
    return mutex_.run([&] { return room_crypto_locked(room_ref, Bind::OnlyReserved); });
}

PeerStatus CipherState::peer_status(std::uint64_t peer) {
    return mutex_.run([&] {
        if (!room_crypto_) return PeerStatus::Unknown;
        return room_crypto_->peer_status(peer);
    });
}

CipherState::KeyTicket CipherState::take_key_ticket() {
    // The first ticket is 1, above the constructor key's 0.
    return mutex_.run([&] { return KeyTicket{++tickets_taken_}; });
}

bool CipherState::set_master_key(KeyTicket ticket, MasterKey master_key) {
    return mutex_.run([&] {
        const auto order = static_cast<std::uint64_t>(ticket);
        // For example, with tickets 1 and 2 taken and 2 installed first, ticket 1 finds 1 <= 2 and
        // is dropped.
        if (order <= installed_ticket_) return false;
        if (room_crypto_) {
            // The bound room gets the key under its own lock, nested inside the cipher lock,
            // before the cipher keeps it.
            room_crypto_->with_lock([&](RoomCrypto::State& room) { change_room_password(room, master_key); });
        }
        master_key_ = std::move(master_key);
        installed_ticket_ = order;
        return true;
    });
}

void CipherState::set_master_key(MasterKey master_key) {
    (void)set_master_key(take_key_ticket(), std::move(master_key));
}

bool CipherState::set_password(std::optional<std::span<const std::uint8_t>> password) {
    // The ticket is taken before the slow derivation, so order follows when each change started.
    const KeyTicket ticket = take_key_ticket();
    return set_master_key(ticket, derive_password_key(password));
}

std::optional<std::uint64_t> CipherState::bound_room() {
    return mutex_.run([&] { return bound_room_; });
}

bool CipherState::reserved() {
    return mutex_.run([&] { return reserved_; });
}

std::shared_ptr<RoomCrypto> CipherState::room_crypto() {
    return mutex_.run([&] { return room_crypto_; });
}

MasterKey CipherState::master_key() {
    return mutex_.run([&] { return master_key_; });
}

}  // namespace uxo::crypto
