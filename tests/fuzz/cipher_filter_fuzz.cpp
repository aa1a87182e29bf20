// link: uxo_crypto_room uxo_crypto vask_common_protocol vask_common_rpc vask_common_msgpack vask_common
// The cipher's handling of untrusted room traffic: the incoming and outgoing frame transforms on any frame,
// the peer tracking's reading of room RPCs, and the opening of whole voice datagrams with their session id.
// Whatever a transform writes must be a frame of the same kind and method, and a message sealed by one client
// must open to the same bytes at another client of the same password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "uxo/crypto/room/cipher_state.h"
#include "uxo/crypto/room/cipher_transforms.h"
#include "uxo/crypto/room/peer_tracking.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/voice/datagram_header.h"

using namespace uxo::crypto;
namespace proto = vask::common::protocol;
using vask::common::Bytes;

namespace {

constexpr std::uint64_t kSenderPeer = 10;

void check(bool condition) {
    if (!condition) std::abort();
}

MasterKey fixed_key() {
    std::array<std::uint8_t, kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return master_key_from_bytes(raw);
}

struct Side {
    std::shared_ptr<CipherState> cipher;
    CipherTransforms transforms;
    std::shared_ptr<RoomCrypto> crypto;

    explicit Side(std::uint64_t room_ref)
        : cipher(std::make_shared<CipherState>(fixed_key())), transforms(cipher, room_ref) {
        check(cipher->reserve_binding().ok());
        crypto = std::move(cipher->bind_room(room_ref)).value();
    }
};

template <class Body>
Bytes frame_of(const Body& body) {
    return std::move(proto::msgpack::encode_rpc(std::nullopt, body)).value();
}

template <class Body>
Body body_of(const Bytes& frame) {
    auto decoded = proto::msgpack::decode_request<Body>(frame);
    check(decoded.ok());
    return std::move(decoded->body);
}

// A sender whose user data the receiver has opened, so that frames from it reach the opening steps.
struct World {
    Side sender{1};
    Side receiver{2};

    World() { introduce(); }

    // The receiver learns the sender's current user data as a peer that joins.
    void introduce() {
        auto published = sender.transforms.outgoing(*FrameView::decode(frame_of(proto::UpdatePeer{{'f', 'u', 'z'}})));
        check(published.verdict() == TransformResult::Verdict::Replaced);
        proto::RoomUpdated joined;
        proto::Peer peer;
        peer.id = kSenderPeer;
        peer.user_data = body_of<proto::UpdatePeer>(published.frame()).user_data;
        joined.updates.push_back(proto::RoomUpdate{proto::RoomUpdate::PeerJoined{peer}});
        check(receiver.transforms.incoming(*FrameView::decode(frame_of(joined))).verdict() ==
              TransformResult::Verdict::Replaced);
        check(receiver.cipher->peer_status(kSenderPeer) == PeerStatus::Encrypted);
    }

    // Forgets every peer a fuzz input introduced and restores the sender's entry if an input changed it.
    void reset() {
        receiver.crypto->with_lock([](RoomCrypto::State& s) {
            std::vector<std::uint64_t> strangers;
            for (const auto& [id, state] : s.decryptor.peers()) {
                if (id != kSenderPeer) strangers.push_back(id);
            }
            for (auto id : strangers) s.decryptor.remove_peer(id);
        });
        if (receiver.cipher->peer_status(kSenderPeer) != PeerStatus::Encrypted) introduce();
    }
};

// A replacement keeps the frame's kind, id and method.
void check_replacement(const FrameView& in, const TransformResult& result) {
    if (result.verdict() != TransformResult::Verdict::Replaced) return;
    auto out = FrameView::decode(result.frame());
    check(out.has_value());
    check(out->kind == in.kind && out->id == in.id && out->method == in.method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> in(data + 1, size - 1);

    switch (mode % 5) {
        case 0: {
            auto view = FrameView::decode(in);
            if (!view) break;
            check_replacement(*view, world.receiver.transforms.incoming(*view));
            break;
        }
        case 1: {
            auto view = FrameView::decode(in);
            if (!view) break;
            check_replacement(*view, world.sender.transforms.outgoing(*view));
            break;
        }
        case 2: {
            const auto events = read_peer_events(in);
            for (const PeerEvent& e : events) check(e.kind == PeerEvent::Kind::PeerLeft || e.peer_id == 0);
            // The body decoded once on the way in gives the same events as the frame read on its own.
            if (auto message = vask::common::rpc::frame::decode_message(in); message && message->request()) {
                auto decoded = proto::DecodedFrame::decode(message->request()->method, message->request()->params);
                if (decoded) check(read_peer_events(in, decoded.get()) == events);
            }
            Decryptor scratch(nullptr);
            apply_room_rpc(scratch, in);
            break;
        }
        case 3: {
            // The same buffer twice, as the copies for two media ids arrive: both get one result.
            // The first is opened from the header as the routing splits it, when it splits.
            const Bytes datagram = Bytes::copy_from(in);
            auto header = vask::common::voice::split_datagram(datagram.span());
            auto first = header ? world.receiver.crypto->open_datagram(kSenderPeer, datagram, *header)
                                : world.receiver.crypto->open_datagram(kSenderPeer, datagram);
            auto second = world.receiver.crypto->open_datagram(kSenderPeer, datagram);
            check(first.ok() == second.ok());
            if (first.ok()) check(*first == *second && first->size() <= datagram.size());
            break;
        }
        case 4: {
            // A message through both transforms opens to what was sent.
            proto::SendMessage body;
            body.message.assign(in.begin(), in.end());
            auto sent = world.sender.transforms.outgoing(*FrameView::decode(frame_of(body)));
            check(sent.verdict() == TransformResult::Verdict::Replaced);
            proto::MessageReceived received;
            received.sender_peer_id = kSenderPeer;
            received.message = body_of<proto::SendMessage>(sent.frame()).message;
            auto opened = world.receiver.transforms.incoming(*FrameView::decode(frame_of(received)));
            check(opened.verdict() == TransformResult::Verdict::Replaced);
            check(body_of<proto::MessageReceived>(opened.frame()).message == body.message);
            break;
        }
    }
    world.reset();
    return 0;
}
