// link: kavo_voice_routing vask_client_lib uxo_crypto_room uxo_crypto vask_common_voice vask_common_msgpack
// The way of an incoming voice datagram, driven by a script of operations: the connection's media-source table
// that rooms register media ids in, the routing of each datagram by its header's media ids to the live rooms, and
// the bindings' room registry, which opens each datagram with its room's crypto and queues it. Of the four rooms,
// 0 and 1 are joined with a cipher; the target seals datagrams itself, as a peer those rooms know, so that valid
// ciphertexts reach the opening (and tampered, replayed and unsealed ones are refused there).
//
// The script: operations one after another, each an opcode byte (modulo 8) and its arguments, at most 64; it ends
// where its bytes end.
//   0 map        media, room, peer: media id `media` goes to room `room % 4` (while the client holds it), sent by
//                the sealing peer (odd `peer`) or by a peer no room knows (even)
//   1 handle     room: the client's handle of the room released, or a new one taken (the media ids registered
//                with an earlier one stay dead)
//   2 register   room: the room unregistered from the registry, or registered again with new queues
//   3 forget     room: a "RoomStatusChanged" notification through the registry (the room's crypto forgets peers)
//   4 introduce  room: a room that has forgotten the sealing peer learns its key again from a "PeerJoined"
//                through its filter
//   5 sealed     kind, count, ids[count % 5], flags, [position (2 bytes), mask: when flags & 1], length,
//                payload[length]: a voice datagram sealed by the sealing peer and routed. flags & 1: the sealed
//                byte at `position` (modulo the size) xor `mask` first; flags & 2: a copy of it routed again after
//                (a replay); flags & 4: the payload bytes themselves after the media ids, instead of one binary
//   6 plain      the same datagram, routed unsealed
//   7 raw        length (2 bytes), bytes: the bytes as they stand
// Checked at every routing: the deliveries are exactly the listed ids with a live source, in order, each with the
// whole datagram and its source's room and peer; a registered room without a cipher queues the datagram itself;
// a room with one queues only what opens, which is the datagram as it was sealed: a fresh untampered one from the
// sealing peer opens while the room knows the peer (its copies for other media ids too), and nothing else opens.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kavo_voice/routing/event_sink.h"
#include "kavo_voice/routing/room_registry.h"
#include "uxo/crypto/room/cipher_state.h"
#include "uxo/crypto/room/cipher_transforms.h"
#include "uxo/crypto/room/room_crypto.h"
#include "vask/client_lib/connection/datagrams.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room_handle.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/voice/datagram_header.h"

using namespace vask::client_lib;
using kavo_voice::routing::DatagramInbox;
using kavo_voice::routing::DatagramRecord;
using kavo_voice::routing::RoomRegistry;
using vask::common::Bytes;
namespace proto = vask::common::protocol;
namespace voice = vask::common::voice;
namespace crypto = uxo::crypto;

namespace {

constexpr std::size_t kRooms = 4;
constexpr std::size_t kCipherRooms = 2;  // rooms 0 and 1
constexpr std::uint64_t kSealingPeer = 10;
constexpr std::uint64_t kStranger = 11;
constexpr std::size_t kMaxOperations = 64;

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint64_t room_ref(std::size_t room) { return room + 1; }

template <class Body>
Bytes frame_of(const Body& body) {
    auto frame = proto::msgpack::encode_rpc(std::nullopt, body);
    check(frame.ok());
    return std::move(*frame);
}

crypto::MasterKey fixed_key() {
    std::array<std::uint8_t, crypto::kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 3 + 7);
    return crypto::master_key_from_bytes(raw);
}

// One side of a cipher: the cipher bound to a room, its transforms and the room's crypto record.
struct CipherSide {
    std::shared_ptr<crypto::CipherState> cipher;
    crypto::CipherTransforms transforms;
    std::shared_ptr<crypto::RoomCrypto> crypto;

    explicit CipherSide(std::uint64_t ref)
        : cipher(std::make_shared<crypto::CipherState>(fixed_key())), transforms(cipher, ref) {
        check(cipher->reserve_binding().ok());
        auto bound = cipher->bind_room(ref);
        check(bound.ok());
        crypto = std::move(*bound);
    }
};

// The ciphers live for the whole run (binding makes keys): the sealing peer's and the two rooms' own.
struct Ciphers {
    CipherSide sealer{100};
    std::array<CipherSide, kCipherRooms> rooms{CipherSide(room_ref(0)), CipherSide(room_ref(1))};
    Bytes peer_joined;  // the sealing peer joining, with the user data that carries its key

    Ciphers() {
        auto update = frame_of(proto::UpdatePeer{{'f', 'u', 'z', 'z'}});
        auto published = sealer.transforms.outgoing(*crypto::FrameView::decode(update));
        check(published.verdict() == crypto::TransformResult::Verdict::Replaced);
        auto body = proto::msgpack::decode_request<proto::UpdatePeer>(published.frame());
        check(body.ok());
        proto::Peer peer;
        peer.id = kSealingPeer;
        peer.user_data = body->body.user_data;
        proto::RoomUpdated joined;
        joined.updates.push_back(proto::RoomUpdate{proto::RoomUpdate::PeerJoined{peer}});
        peer_joined = frame_of(joined);
        for (std::size_t r = 0; r < kCipherRooms; ++r) introduce(r);
    }

    void introduce(std::size_t room) {
        auto result = rooms[room].transforms.incoming(*crypto::FrameView::decode(peer_joined));
        check(result.verdict() == crypto::TransformResult::Verdict::Replaced);
        check(rooms[room].crypto->peer_status(kSealingPeer) == crypto::PeerStatus::Encrypted);
    }
    bool knows(std::size_t room) {
        return rooms[room].crypto->peer_status(kSealingPeer) == crypto::PeerStatus::Encrypted;
    }
};

// Reads the script; bytes past its end read as 0, and `done` tells that the end was passed.
class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint8_t u8() {
        if (at_ >= bytes_.size()) {
            over_ = true;
            return 0;
        }
        return bytes_[at_++];
    }
    std::uint16_t u16() {
        const std::uint8_t high = u8();
        return static_cast<std::uint16_t>(high << 8 | u8());
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, bytes_.size() - at_);
        auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    bool done() const { return over_ || at_ >= bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool over_ = false;
};

// A voice datagram as the target builds it: its header's parts and the bytes after the media ids.
struct Built {
    std::uint8_t kind = 0;
    voice::MediaIds ids;
    std::vector<std::uint8_t> rest;
    bool rest_is_one_value = true;
    std::vector<std::uint8_t> bytes;
};

Built build_datagram(Script& script, std::uint8_t& flags, std::uint16_t& tamper_at, std::uint8_t& tamper_mask) {
    Built b;
    b.kind = script.u8();
    const std::size_t count = script.u8() % 5;
    for (std::size_t i = 0; i < count; ++i) b.ids.push_back(script.u8());
    flags = script.u8();
    if (flags & 1) {
        tamper_at = script.u16();
        tamper_mask = script.u8();
    }
    auto payload = script.take(script.u8());
    b.rest_is_one_value = (flags & 4) == 0;
    if (b.rest_is_one_value) {
        std::vector<std::uint8_t> head(8);
        vask::common::msgpack::FixedWriter w(head);
        vask::common::msgpack::write_bin_header(w, payload.size());
        check(w.ok());
        b.rest.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(w.position()));
    }
    b.rest.insert(b.rest.end(), payload.begin(), payload.end());
    b.bytes.resize(32 + b.rest.size());
    vask::common::msgpack::FixedWriter w(b.bytes);
    voice::write_header(w, 0, 3, b.kind, b.ids.span());
    w.put(b.rest);
    check(w.ok());
    b.bytes.resize(w.position());
    return b;
}

struct RoomModel {
    std::optional<RoomHandle> handle;  // none once the client released it
    std::uint32_t generation = 0;  // of the handle; media sources name the one they were made with
    bool registered = true;
    std::shared_ptr<DatagramInbox> datagrams;
};

struct Source {
    std::size_t room = 0;
    std::uint32_t generation = 0;
    std::uint64_t peer = 0;
};

// What one routing should have queued for one delivery.
enum class Expect { Nothing, Itself, Opened, OpenedIfItOpens };

struct Run {
    Ciphers& ciphers;
    ConnectionShared shared{{"https://fuzz/", "fuzz", std::nullopt}, {}, {}};
    std::shared_ptr<RoomRegistry> registry = std::make_shared<RoomRegistry>();
    std::shared_ptr<DownstreamSink> registry_sink = kavo_voice::routing::make_event_sink(registry);
    std::array<RoomModel, kRooms> rooms;
    std::array<bool, kCipherRooms> knows{true, true};
    std::map<std::uint16_t, Source> sources;

    explicit Run(Ciphers& c) : ciphers(c) {
        for (std::size_t r = 0; r < kRooms; ++r) {
            rooms[r].handle.emplace(room::make_detached(room_ref(r)));
            register_room(r);
        }
    }

    void register_room(std::size_t r) {
        auto [sender, inbox] = kavo_voice::routing::make_datagram_inbox();
        RoomRegistry::Entry entry;
        entry.datagrams = std::move(sender);
        entry.rpcs = kavo_voice::routing::make_rpc_inbox().first;
        if (r < kCipherRooms) entry.crypto = ciphers.rooms[r].crypto;
        registry->register_room(room_ref(r), std::move(entry));
        rooms[r].datagrams = inbox;
        rooms[r].registered = true;
    }

    bool alive(const Source& s) const { return rooms[s.room].handle && rooms[s.room].generation == s.generation; }

    // Routes the datagram and checks the deliveries and what every room queued. `sealed`: the datagram as sealed
    // by the sealing peer, fresh and untampered.
    void route(const Bytes& datagram, const Built* sealed) {
        struct Delivery {
            std::uint16_t media_id;
            std::uint64_t peer;
            std::uint64_t ref;
        };
        std::vector<Delivery> seen;
        DownstreamSink sink([&](DownstreamEvent&& e) {
            auto* d = std::get_if<DownstreamEvent::Datagram>(&e.value);
            check(d != nullptr);
            check(d->data.data() == datagram.data() && d->data.size() == datagram.size());
            check(d->header.has_value() && d->header->array.data() >= datagram.data() &&
                  d->header->array.data() + d->header->array.size() == datagram.data() + datagram.size());
            seen.push_back(Delivery{d->media_id, d->peer_id, d->room.id()});
            registry_sink->deliver(std::move(e));
        });
        const std::size_t delivered = downstream::route_datagram(sink, shared, datagram);
        check(delivered == seen.size());

        // The deliveries: every listed id with a live source, in the header's order.
        std::vector<Delivery> expected;
        std::vector<std::size_t> rooms_of;
        if (auto ids = downstream::parse_datagram_header(datagram.span())) {
            check(ids->size() <= voice::max_media_ids);
            for (std::uint16_t id : *ids) {
                auto it = sources.find(id);
                if (it == sources.end() || !alive(it->second)) continue;
                expected.push_back(Delivery{id, it->second.peer, room_ref(it->second.room)});
                rooms_of.push_back(it->second.room);
            }
        }
        check(seen.size() == expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            check(seen[i].media_id == expected[i].media_id && seen[i].peer == expected[i].peer &&
                  seen[i].ref == expected[i].ref);
        }

        // What each room queued, delivery by delivery. A room with a cipher keeps the outcome of its last opening
        // and gives it again to the next copy of the same datagram for the same sender; any other copy is opened
        // anew, and the sealed datagram opens only once (after that it is a replay).
        enum class Last { None, Opened, Failed, OtherSender };
        std::array<std::vector<std::pair<Delivery, Expect>>, kRooms> wanted;
        std::array<Last, kRooms> last{};
        std::array<bool, kRooms> counter_used{};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::size_t r = rooms_of[i];
            if (!rooms[r].registered) continue;
            Expect e = Expect::Itself;
            if (r < kCipherRooms) {
                e = Expect::Nothing;
                if (expected[i].peer != kSealingPeer) {
                    last[r] = Last::OtherSender;
                } else if (last[r] == Last::Opened || last[r] == Last::Failed) {
                    if (last[r] == Last::Opened) e = Expect::Opened;
                } else {
                    const bool opens = sealed != nullptr && knows[r] && !counter_used[r];
                    counter_used[r] = counter_used[r] || (sealed != nullptr && knows[r]);
                    last[r] = opens ? Last::Opened : Last::Failed;
                    if (opens) e = Expect::Opened;
                }
                // Bytes after the media ids that are not whole values make the opening fail after all.
                if (e == Expect::Opened && !sealed->rest_is_one_value) e = Expect::OpenedIfItOpens;
            }
            wanted[r].emplace_back(expected[i], e);
        }
        for (std::size_t r = 0; r < kRooms; ++r) {
            std::vector<DatagramRecord> queued;
            std::optional<DatagramRecord> item;
            while (rooms[r].datagrams->try_recv(item) == DatagramInbox::Poll::Item) queued.push_back(std::move(*item));
            std::size_t q = 0;
            for (const auto& [d, e] : wanted[r]) {
                if (e == Expect::Nothing) continue;
                const bool matches = q < queued.size() && queued[q].media_id == d.media_id &&
                                     queued[q].peer_id == d.peer && queued[q].room_ref == d.ref;
                if (e == Expect::OpenedIfItOpens && !matches) continue;
                check(matches);
                const Bytes& data = queued[q].data;
                if (e == Expect::Itself) {
                    check(data.data() == datagram.data() && data.size() == datagram.size());
                } else {
                    check_opened(data, datagram, *sealed);
                }
                ++q;
            }
            check(q == queued.size());
        }
    }

    // An opened datagram is the one that was sealed: its kind, media ids and the bytes after them, the session id
    // kept in front.
    static void check_opened(const Bytes& opened, const Bytes& sealed_bytes, const Built& sealed) {
        check(opened.size() <= sealed_bytes.size());
        auto header = voice::split_datagram(opened.span());
        check(header.ok());
        check(header->kind == sealed.kind);
        check(std::equal(header->media_ids.begin(), header->media_ids.end(), sealed.ids.begin(), sealed.ids.end()));
        check(std::equal(header->rest.begin(), header->rest.end(), sealed.rest.begin(), sealed.rest.end()));
        if (sealed.rest_is_one_value) check(header->elements == 3);
    }

    void sealed_datagram(Script& script, bool seal) {
        std::uint8_t flags = 0, tamper_mask = 0;
        std::uint16_t tamper_at = 0;
        Built b = build_datagram(script, flags, tamper_at, tamper_mask);
        if (!seal) {
            route(Bytes::copy_from(std::span<const std::uint8_t>(b.bytes)), nullptr);
            return;
        }
        auto sealed = ciphers.sealer.crypto->seal_datagram(b.bytes);
        // Only the encrypted-kind bit's range is refused; the kind is carried with that bit set.
        check(sealed.ok() == (b.kind < 0x40));
        if (!sealed.ok()) return;
        vask::common::BytesMut bytes = std::move(*sealed);
        const bool tampered = (flags & 1) != 0 && tamper_mask != 0;
        if (tampered) bytes[tamper_at % bytes.size()] ^= tamper_mask;
        const Bytes datagram(std::move(bytes));
        route(datagram, tampered ? nullptr : &b);
        if (flags & 2) route(Bytes::copy_from(datagram.span()), nullptr);
    }

    void run(Script& script) {
        for (std::size_t n = 0; n < kMaxOperations && !script.done(); ++n) {
            switch (script.u8() % 8) {
                case 0: {
                    const std::uint16_t media = script.u8();
                    const std::size_t r = script.u8() % kRooms;
                    const std::uint64_t peer = (script.u8() & 1) ? kSealingPeer : kStranger;
                    if (!rooms[r].handle) break;  // a released room registers nothing
                    shared.media_sources.insert(media, MediaSource{rooms[r].handle->downgrade(), peer});
                    sources[media] = Source{r, rooms[r].generation, peer};
                    break;
                }
                case 1: {
                    const std::size_t r = script.u8() % kRooms;
                    if (rooms[r].handle) {
                        rooms[r].handle.reset();
                    } else {
                        rooms[r].handle.emplace(room::make_detached(room_ref(r)));
                    }
                    ++rooms[r].generation;
                    break;
                }
                case 2: {
                    const std::size_t r = script.u8() % kRooms;
                    if (rooms[r].registered) {
                        registry->unregister(room_ref(r));
                        rooms[r].registered = false;
                        std::optional<DatagramRecord> item;
                        check(rooms[r].datagrams->try_recv(item) == DatagramInbox::Poll::Ended);
                    } else {
                        register_room(r);
                    }
                    break;
                }
                case 3: {
                    const std::size_t r = script.u8() % kRooms;
                    const Bytes status = frame_of(proto::RoomStatusChanged{proto::RoomStatus::Joining, {}});
                    registry->route_rpc(room_ref(r), status);
                    if (r < kCipherRooms && rooms[r].registered) knows[r] = false;
                    if (r < kCipherRooms) check(ciphers.knows(r) == knows[r]);
                    break;
                }
                case 4: {
                    // Only a room that has forgotten the peer: its user data again, unchanged, is a replay.
                    const std::size_t r = script.u8() % kRooms;
                    if (r < kCipherRooms && !knows[r]) {
                        ciphers.introduce(r);
                        knows[r] = true;
                    }
                    break;
                }
                case 5: sealed_datagram(script, true); break;
                case 6: sealed_datagram(script, false); break;
                case 7: {
                    auto bytes = script.take(script.u16());
                    route(Bytes::copy_from(bytes), nullptr);
                    break;
                }
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Ciphers ciphers;
    // Every script starts with both rooms of a cipher knowing the sealing peer.
    for (std::size_t r = 0; r < kCipherRooms; ++r) {
        if (!ciphers.knows(r)) ciphers.introduce(r);
    }
    Script script({data, size});
    Run run(ciphers);
    run.run(script);
    return 0;
}
