// link: vask_common_protocol vask_common_rpc vask_common
// Every room protocol body decoder, the buffered value and dynamic value readers and the frame reader of
// "UpdatePeer" on untrusted bytes. Whatever decodes must encode to a canonical form that decodes again and encodes
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/buffered_value.h"
#include "vask/common/protocol/msgpack.h"

using vask::common::BytesMut;
using namespace vask::common::protocol;

namespace {

template <class Body>
void round_trip(std::span<const std::uint8_t> data) {
    auto first = Body::decode(data);
    if (!first) {
        if (first.error().text.empty()) std::abort();
        return;
    }
    BytesMut canonical;
    first->encode(canonical);
    auto second = Body::decode(canonical);
    if (!second) std::abort();
    // Values are compared through their bytes: a position may hold NaN, which never equals itself.
    BytesMut again;
    second->encode(again);
    if (again != canonical) std::abort();
}

// DynamicValue holds non-finite floats as null, so equality of values is exact.
void dynamic_round_trip(std::span<const std::uint8_t> data) {
    auto v = BufferedValue::decode(data);
    if (!v) return;
    auto d = DynamicValue::from_buffered(*v);
    if (!d) return;
    BytesMut out;
    d->encode(out);
    auto v2 = BufferedValue::decode(out);
    if (!v2) std::abort();
    auto d2 = DynamicValue::from_buffered(*v2);
    if (!d2 || !(*d2 == *d)) std::abort();
    if (v2->encoded().size() != out.size()) std::abort();
}

// "RoomUpdated" is read in one pass when it has the usual form: the result must be the full reader's.
void room_updated_agrees(std::span<const std::uint8_t> data) {
    for (std::size_t budget : {std::size_t{1024}, std::size_t{10}}) {
        auto one_pass = RoomUpdated::decode(data, DecodeOptions{budget});
        auto full = RoomUpdated::decode_general(data, DecodeOptions{budget});
        if (one_pass.ok() != full.ok()) std::abort();
        if (!full.ok()) {
            if (one_pass.error().text != full.error().text) std::abort();
            continue;
        }
        // Compared through their bytes, as above: NaN never equals itself.
        BytesMut a, b;
        one_pass->encode(a);
        full->encode(b);
        if (a != b) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::span<const std::uint8_t> data(bytes, size);
    round_trip<UpdatePeer>(data);
    round_trip<RoomStatusChanged>(data);
    round_trip<RoomUpdated>(data);
    room_updated_agrees(data);
    round_trip<PeerUpdated>(data);
    round_trip<MessageReceived>(data);
    round_trip<SendMessage>(data);
    round_trip<SetPeerPosition>(data);
    round_trip<JoinRoomResponse>(data);
    (void)Hello::decode_reply(data);
    (void)RequestReconnectToken::decode_reply(data);
    (void)Position::decode(data);
    (void)msgpack::decode_request<UpdatePeer>(data);
    dynamic_round_trip(data);
    // The reader's parameters: a small budget, and no budget with 0xC1 as invalid data.
    (void)BufferedValue::decode(data, DecodeOptions{8});
    auto unlimited = BufferedValue::decode(data, DecodeOptions{kNoDepthLimit, ReservedMarker::InvalidData});
    if (unlimited && unlimited->encoded().size() > size) std::abort();
    return 0;
}
