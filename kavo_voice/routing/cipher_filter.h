// CipherFilter: a cipher's frame transforms as a room's RPC filter. The room client defines the filter and the
// cipher its transforms; neither knows the other, and this adapter, where both are visible, translates the
// frame views and the verdicts.
#pragma once

#include <cstdint>
#include <memory>

#include "uxo/crypto/room/cipher_transforms.h"
#include "vask/client_lib/room/filter.h"

namespace kavo_voice::routing {

class CipherFilter final : public vask::client_lib::RoomFilter {
public:
    // For the room `room_ref` that a join with this cipher makes.
    CipherFilter(std::shared_ptr<uxo::crypto::CipherState> cipher, std::uint64_t room_ref)
        : transforms_(std::move(cipher), room_ref) {}

    vask::client_lib::FilterVerdict incoming(const vask::client_lib::RpcView& view) override;
    vask::client_lib::FilterVerdict outgoing(const vask::client_lib::RpcView& view) override;

private:
    uxo::crypto::CipherTransforms transforms_;
};

}  // namespace kavo_voice::routing
