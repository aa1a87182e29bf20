// The join of a room on the caller's thread.
#include "kavo_voice/rooms/join.h"

#include <utility>

#include "kavo_voice/routing/cipher_filter.h"
#include "vask/common/auth/token.h"
#include "vask/common/url/url.h"

namespace kavo_voice {

using vask::common::fail;
using vask::common::Result;
namespace token = vask::common::auth;

namespace {

Result<vask::common::url::Url, VoiceError> gateway_url(const std::string& text) {
    // An address without a scheme is an HTTPS address.
    const std::string absolute = text.find("://") != std::string::npos ? text : "https://" + text;
    auto parsed = vask::common::url::Url::parse(absolute);
    if (!parsed) return fail(VoiceError{VoiceError::Kind::InvalidGatewayUrl, parsed.error().reason()});
    return std::move(*parsed);
}

// What the join core does after the reservation; on failure the caller undoes the reservation.
Result<RoomRecord, VoiceError> join_core(const vask::client_lib::ConnectionPool& pool,
                                         const std::shared_ptr<routing::RoomRegistry>& registry,
                                         JoinArguments& arguments) {
    auto gateway = gateway_url(arguments.gateway);
    if (!gateway) return fail(std::move(gateway).error());

    // The token's form only: no signature, time or audience check here.
    auto parsed = token::verify(std::move(arguments.token));
    if (!parsed) return fail(VoiceError{VoiceError::Kind::Token, parsed.error().to_string()});
    auto room_id = parsed->claims.find_room(arguments.room_name);
    if (!room_id) return fail(VoiceError{VoiceError::Kind::RoomNotInToken, {}});
    auto shared_token = std::make_shared<const token::ParsedToken>(std::move(*parsed));

    vask::client_lib::PersistentState state{std::move(*room_id), std::move(arguments.user_data), arguments.x,
                                            arguments.y};
    auto [datagram_sender, datagrams] = routing::make_datagram_inbox();
    auto [rpc_sender, rpcs] = routing::make_rpc_inbox();

    // The pool draws the room's reference and asks for the room's filter before it hands the room task over:
    // the room is bound to the cipher and registered there, so that no report of the task comes before it.
    std::uint64_t room_ref = 0;
    std::shared_ptr<uxo::crypto::RoomCrypto> crypto;
    std::optional<uxo::crypto::CipherError> bind_failure;
    const std::shared_ptr<uxo::crypto::CipherState>& cipher = arguments.cipher;
    auto filter_for_room = [&, &datagram_sender = datagram_sender, &rpc_sender = rpc_sender](
                               std::uint64_t ref) -> std::shared_ptr<vask::client_lib::RoomFilter> {
        room_ref = ref;
        std::shared_ptr<vask::client_lib::RoomFilter> filter;
        if (cipher) {
            auto bound = cipher->bind_room(ref);
            if (bound) {
                crypto = std::move(*bound);
            } else {
                bind_failure = bound.error();
            }
            // Also when binding failed: the cipher's transforms then refuse every frame of this room, so nothing
            // leaves it in plain before it is closed.
            filter = std::make_shared<routing::CipherFilter>(cipher, ref);
        }
        if (!bind_failure) {
            routing::RoomRegistry::Entry entry;
            entry.datagrams = datagram_sender;
            entry.rpcs = rpc_sender;
            entry.crypto = crypto;
            registry->register_room(ref, std::move(entry));
        }
        return filter;
    };
    vask::client_lib::RoomHandle handle =
        pool.join_room(std::move(*gateway), std::move(shared_token), std::move(state), filter_for_room);

    if (bind_failure) {
        // Releasing the only handle closes the room that was handed over.
        if (bind_failure->kind() == uxo::crypto::CipherError::Kind::AlreadyBound) {
            return fail(VoiceError{VoiceError::Kind::CipherAlreadyBound, {}});
        }
        return fail(VoiceError{VoiceError::Kind::Crypto, bind_failure->fmt()});
    }
    // A room task that never started (the pool thread is gone) would leave the room Joining for good.
    if (handle.downgrade().is_closed()) registry->close_unstarted(room_ref, "connection pool worker lost");

    std::shared_ptr<routing::RoomLink> link;
    if (crypto) {
        link = std::make_shared<routing::RoomLink>(handle, rpcs->another_sender());
        crypto->attach_link(link);
    }
    return RoomRecord(std::move(handle), registry, std::move(datagrams), std::move(rpcs), std::move(crypto),
                      std::move(link));
}

}  // namespace

Result<RoomRecord, VoiceError> join_room(const vask::client_lib::ConnectionPool& pool,
                                         const std::shared_ptr<routing::RoomRegistry>& registry,
                                         JoinArguments arguments) {
    if (arguments.cipher) {
        auto reserved = arguments.cipher->reserve_binding();
        if (!reserved) {
            if (reserved.error().kind() == uxo::crypto::CipherError::Kind::AlreadyBound) {
                return fail(VoiceError{VoiceError::Kind::CipherAlreadyBound, {}});
            }
            return fail(VoiceError{VoiceError::Kind::Crypto, reserved.error().fmt()});
        }
    }
    auto record = join_core(pool, registry, arguments);
    // Only this join's own reservation is undone; a cipher that its room's task has bound meanwhile stays bound.
    if (!record && arguments.cipher) arguments.cipher->release_binding();
    return record;
}

}  // namespace kavo_voice
