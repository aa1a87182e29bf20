// The bindings' room registry: the state a room's RPCs report, the queues every event ends in, datagrams opened
// with the room's crypto, and the inbox's bound and hand-back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavo_voice/routing/room_registry.h"
#include "tests/cpp/support/room_test_util.h"
#include "vask/common/log.h"
#include "uxo/audio/datagram.h"

namespace {

using kavo_voice::routing::DatagramInbox;
using kavo_voice::routing::DatagramRecord;
using kavo_voice::routing::RoomClosed;
using kavo_voice::routing::RoomJoined;
using kavo_voice::routing::RoomJoining;
using kavo_voice::routing::RoomRegistry;
using kavo_voice::routing::RoomState;
using kavo_voice::routing::RpcInbox;
using crypto_test::Buf;
using room_test::frame_of;
using vask::common::Bytes;
namespace proto = vask::common::protocol;

// Holds the receiving ends of a room's two queues: add_room hands the sending ends to the
// registry, and the test drains these to see what was routed.
struct Room {
    std::shared_ptr<DatagramInbox> datagrams;
    std::shared_ptr<RpcInbox> rpcs;
};

// Builds both inbox pairs and moves the senders and the optional crypto into an Entry registered
// under ref. With a null crypto, datagrams are passed through unopened, as the
// DatagramsWithoutCipher test shows.
Room add_room(RoomRegistry& registry, std::uint64_t ref, std::shared_ptr<uxo::crypto::RoomCrypto> crypto = nullptr) {
    auto [datagram_sender, datagrams] = kavo_voice::routing::make_datagram_inbox();
    auto [rpc_sender, rpcs] = kavo_voice::routing::make_rpc_inbox();
    RoomRegistry::Entry entry;
    entry.datagrams = std::move(datagram_sender);
    entry.rpcs = std::move(rpc_sender);
    entry.crypto = std::move(crypto);
    registry.register_room(ref, std::move(entry));
    return Room{datagrams, rpcs};
}

template <class T>
std::vector<T> drain(kavo_voice::routing::Inbox<T>& inbox) {
    std::vector<T> out;
    std::optional<T> item;
    while (inbox.try_recv(item) == kavo_voice::routing::Inbox<T>::Poll::Item) out.push_back(std::move(*item));
    return out;
}

Bytes status(proto::RoomStatus s, std::optional<std::string> message = std::nullopt) {
    return frame_of(proto::RoomStatusChanged{s, std::move(message)});
}

// Reads the current state through a fresh subscription; it is only called for registered refs,
// because subscribe_state is empty for others.
RoomState state_of(RoomRegistry& registry, std::uint64_t ref) { return registry.subscribe_state(ref)->borrow(); }

// The state moves to joined only through a room update's Joined entry, and away from it through
// status reports.
TEST(RoomRegistry, StateFollowsStatusReportsAndTheFirstJoinedUpdate) {
    RoomRegistry registry;
    Room room = add_room(registry, 5);
    EXPECT_EQ(state_of(registry, 5), RoomState(RoomJoining{}));

    // "Joined" as a status report changes nothing: only the server's join report does.
    registry.route_rpc(5, status(proto::RoomStatus::Joined));
    EXPECT_EQ(state_of(registry, 5), RoomState(RoomJoining{}));
    EXPECT_FALSE(registry.joined_info(5));

    // A PeerJoined, then two Joined updates: the first Joined counts.
    auto first = room_test::joined({}, 11);
    auto second = room_test::joined({}, 12);
    registry.route_rpc(5, frame_of(room_test::room_updated(
                              {room_test::peer_joined(room_test::peer(3, {})), first, second})));
    auto info = registry.joined_info(5);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (RoomJoined{"room", "customer", {7}, 11}));

    // A Joining status clears the joined info: status reports can leave the joined state, just not
    // enter it.
    registry.route_rpc(5, status(proto::RoomStatus::Joining));
    EXPECT_FALSE(registry.joined_info(5));
    // Closed with no message takes the text "room closed"; with a message, the message itself
    // becomes the reason.
    registry.route_rpc(5, status(proto::RoomStatus::Closed));
    EXPECT_EQ(state_of(registry, 5), RoomState(RoomClosed{"room closed"}));
    registry.route_rpc(5, status(proto::RoomStatus::Closed, "joining the room failed (refused)"));
    EXPECT_EQ(state_of(registry, 5), RoomState(RoomClosed{"joining the room failed (refused)"}));

    // A join report sent as a request counts too; a body that does not decode changes nothing.
    registry.route_rpc(5, frame_of(room_test::room_updated({second}), 9));
    EXPECT_EQ(registry.joined_info(5)->own_peer_id, 12u);
    // Only the first 3 bytes of a valid status frame, so the body cannot be decoded.
    const Bytes bad_body = Bytes::copy_from(std::span<const std::uint8_t>(
        room_test::buf(frame_of(proto::RoomStatusChanged{proto::RoomStatus::Closed, {}})).data(), 3));
    registry.route_rpc(5, bad_body);
    EXPECT_EQ(registry.joined_info(5)->own_peer_id, 12u);

    // Every frame reached the RPC queue unchanged, in order, the unreadable one included.
    auto frames = drain(*room.rpcs);
    // Seven route_rpc calls above, seven frames queued: routing to the queue does not depend on
    // the frame decoding.
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0], status(proto::RoomStatus::Joined));
    EXPECT_EQ(frames[6], bad_body);
}

// Events for an unknown ref are dropped silently, and once unregistered, a ref is unknown too.
TEST(RoomRegistry, EventsOfRoomsNotRegisteredAreDropped) {
    RoomRegistry registry;
    Room room = add_room(registry, 1);
    registry.route_rpc(2, status(proto::RoomStatus::Closed));
    registry.route_datagram(2, 7, 3, Bytes::copy_from("x"));
    EXPECT_TRUE(drain(*room.rpcs).empty());
    EXPECT_TRUE(drain(*room.datagrams).empty());
    EXPECT_FALSE(registry.subscribe_state(2));

    // Unregistering drops the entry's senders, so the inbox ends, and the later route to ref 1
    // adds nothing.
    registry.unregister(1);
    registry.route_rpc(1, status(proto::RoomStatus::Closed));
    EXPECT_EQ(registry.size(), 0u);
    std::optional<Bytes> item;
    EXPECT_EQ(room.rpcs->try_recv(item), RpcInbox::Poll::Ended);
}

TEST(RoomRegistry, UnregisteringClosesTheStateAndEndsTheQueuesAfterTheirItems) {
    RoomRegistry registry;
    Room room = add_room(registry, 4);
    auto reader = registry.subscribe_state(4);
    registry.route_rpc(4, status(proto::RoomStatus::Joining));
    // The arguments after the ref are the media id and then the peer id, as the record checks
    // below show.
    registry.route_datagram(4, 7, 3, Bytes::copy_from("d"));
    registry.unregister(4);
    EXPECT_TRUE(reader->is_closed());
    std::optional<Bytes> frame;
    // Items queued before unregister are still delivered, and only then does the queue report
    // Ended.
    EXPECT_EQ(room.rpcs->try_recv(frame), RpcInbox::Poll::Item);
    EXPECT_EQ(room.rpcs->try_recv(frame), RpcInbox::Poll::Ended);
    std::optional<DatagramRecord> record;
    EXPECT_EQ(room.datagrams->try_recv(record), DatagramInbox::Poll::Item);
    EXPECT_EQ(record->room_ref, 4u);
    EXPECT_EQ(record->peer_id, 3u);
    EXPECT_EQ(record->media_id, 7u);
    EXPECT_EQ(room.datagrams->try_recv(record), DatagramInbox::Poll::Ended);
}

TEST(RoomRegistry, DatagramsWithoutCipherShareTheReceivedBuffer) {
    RoomRegistry registry;
    Room room = add_room(registry, 1);
    const Bytes data = Bytes::copy_from("voice");
    registry.route_datagram(1, 7, 3, data);
    registry.route_datagram(1, 8, 3, data);  // one datagram naming two media ids: one record each
    auto records = drain(*room.datagrams);
    ASSERT_EQ(records.size(), 2u);
    // With no crypto, the record shares the caller's buffer rather than a copy. Each
    // route_datagram call gives its own record, even for the same bytes.
    EXPECT_EQ(records[0].data.data(), data.data());
    EXPECT_EQ(records[1].media_id, 8u);
}

TEST(RoomRegistry, DatagramsAreOpenedOnceForAllTheirCopiesAndDroppedWhenTheyDoNotOpen) {
    using room_test::Client;
    Client a(1, crypto_test::key_of(1), 100);
    Client b(2, crypto_test::key_of(1), 200);
    // After introduce, b's crypto can open what a seals, with a as peer 1.
    room_test::introduce(a, b, crypto_test::text("a"));

    RoomRegistry registry;
    Room room = add_room(registry, 200, b.crypto);
    const Buf plain = crypto_test::bytes({0x00, 0x96, 0x01, 0x92, 0x07, 0x08, 0x07, 0xCD, 0x07, 0x08, 0x00, 0xC4, 0x01, 0xAA});
    auto sealed = a.crypto->seal_datagram(plain);
    ASSERT_TRUE(sealed.ok());
    const Bytes wire(std::move(*sealed));

    // Two copies of one datagram (media ids 7 and 8): both arrive opened; the second is no replay.
    registry.route_datagram(200, 7, 1, wire);
    registry.route_datagram(200, 8, 1, wire);
    // The same bytes received again are a replay; bytes from a peer without key do not open.
    registry.route_datagram(200, 7, 1, Bytes::copy_from(std::span<const std::uint8_t>(wire.span())));
    registry.route_datagram(200, 7, 99, Bytes::copy_from(std::span<const std::uint8_t>(wire.span())));
    auto records = drain(*room.datagrams);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data.data(), records[1].data.data());  // one plaintext for both copies
    auto parsed = uxo::audio::VoiceDatagram::parse(records[0].data.span());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->sequence_number, 7u);
    EXPECT_EQ(parsed->payload, crypto_test::bytes({0xAA}));
    EXPECT_EQ(records[1].media_id, 8u);
}

// Holds room 200's crypto lock on another thread and checks that routing for room 300 and a
// joined_info query still finish while room 200's datagram waits to be opened.
TEST(RoomRegistry, ADatagramIsOpenedOutsideTheRegistryLockWithTheHeaderAsSplitOnTheWayIn) {
    using room_test::Client;
    Client a(1, crypto_test::key_of(1), 100);
    Client b(2, crypto_test::key_of(1), 200);
    room_test::introduce(a, b, crypto_test::text("a"));

    RoomRegistry registry;
    Room room = add_room(registry, 200, b.crypto);
    Room other = add_room(registry, 300);
    const Buf plain = crypto_test::bytes({0x00, 0x96, 0x01, 0x92, 0x07, 0x08, 0x07, 0xCD, 0x07, 0x08, 0x00, 0xC4, 0x01, 0xAA});
    auto sealed = a.crypto->seal_datagram(plain);
    ASSERT_TRUE(sealed.ok());
    const Bytes wire(std::move(*sealed));
    auto header = vask::common::voice::split_datagram(wire.span());
    ASSERT_TRUE(header.ok());

    // While room 200's crypto lock is held elsewhere, its datagram waits inside the opening, and the registry
    // stays free for every other room and for the Python side.
    std::promise<void> held, release;
    // Signals held once it owns the crypto lock, then keeps the lock until release is set.
    std::thread holder([&] {
        b.crypto->with_lock([&](uxo::crypto::RoomCrypto::State&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    // Passing the header already split means the registry uses it instead of splitting the wire
    // bytes again.
    auto opening = std::async(std::launch::async, [&] { registry.route_datagram(200, 7, 1, wire, &*header); });
    auto others = std::async(std::launch::async, [&] {
        registry.route_datagram(300, 9, 4, Bytes::copy_from("voice"));
        return registry.joined_info(200).has_value();
    });
    // The wait is bounded and the lock is released either way, so a registry that blocks fails the
    // test instead of hanging it.
    const bool others_done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    // Asserts only after the holder thread has joined, so no thread is left running on failure.
    ASSERT_TRUE(others_done) << "the registry lock was held during another room's decryption";
    opening.wait();

    EXPECT_EQ(drain(*other.datagrams).size(), 1u);
    auto records = drain(*room.datagrams);
    ASSERT_EQ(records.size(), 1u);
    auto parsed = uxo::audio::VoiceDatagram::parse(records[0].data.span());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->payload, crypto_test::bytes({0xAA}));
}

// The frame's bytes say peer 9 joined, while the decoded body says own peer 11 joined and peer 1
// left. Seeing 11 and peer 1 turn Unknown proves the decoded body was used.
TEST(RoomRegistry, ARoomUpdatedDecodedOnTheWayInIsNotDecodedAgain) {
    using room_test::Client;
    Client a(1, crypto_test::key_of(1), 100);
    Client b(2, crypto_test::key_of(1), 200);
    room_test::introduce(a, b, crypto_test::text("a"));
    ASSERT_EQ(b.status(1), uxo::crypto::PeerStatus::Encrypted);

    RoomRegistry registry;
    add_room(registry, 200, b.crypto);
    // The decoded body is what counts: the state and peer tracking read it, not the frame's params (here an
    // unrelated update, so a second decoding would show).
    const Bytes frame = frame_of(room_test::room_updated({room_test::peer_joined(room_test::peer(9, {}))}));
    proto::DecodedFrame decoded;
    decoded.room_updated = room_test::room_updated({room_test::joined({}, 11), room_test::peer_left(1)});
    registry.route_rpc(200, frame, &decoded);
    auto info = registry.joined_info(200);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->own_peer_id, 11u);
    EXPECT_EQ(b.status(1), uxo::crypto::PeerStatus::Unknown);

    // A body that did not decode on the way in changes nothing, whatever the bytes hold.
    RoomRegistry second;
    add_room(second, 5);
    // A default DecodedFrame has no room_updated, which counts as "did not decode" even though the
    // bytes themselves would.
    proto::DecodedFrame undecodable;
    second.route_rpc(5, frame_of(room_test::room_updated({room_test::joined({}, 12)})), &undecodable);
    EXPECT_FALSE(second.joined_info(5));
}

// A request-form peer_left leaves peer 1 Encrypted, while the notification form resets it. Peer
// tracking differs from the joined state here, which a request does update.
TEST(RoomRegistry, PeerTrackingSeesNotificationsOnly) {
    using room_test::Client;
    Client a(1, crypto_test::key_of(1), 100);
    Client b(2, crypto_test::key_of(1), 200);
    room_test::introduce(a, b, crypto_test::text("a"));
    ASSERT_EQ(b.status(1), uxo::crypto::PeerStatus::Encrypted);

    RoomRegistry registry;
    add_room(registry, 200, b.crypto);
    registry.route_rpc(200, frame_of(room_test::room_updated({room_test::peer_left(1)}), 3));  // a request
    EXPECT_EQ(b.status(1), uxo::crypto::PeerStatus::Encrypted);
    registry.route_rpc(200, frame_of(room_test::room_updated({room_test::peer_left(1)})));
    EXPECT_EQ(b.status(1), uxo::crypto::PeerStatus::Unknown);
}

// The bound applies per media id. Queue order is 0, 1, other, 2, 3, and so on for media 7. Past
// the limit, media 7's oldest three (0, 1, 2) go, so "other" leads, then "3", and the last is
// limit+2.
TEST(Inbox, BoundedPerMediaIdDroppingTheOldest) {
    auto [sender, inbox] = kavo_voice::routing::make_datagram_inbox();
    const std::size_t limit = kavo_voice::routing::kDatagramsPerMedia;
    for (std::size_t i = 0; i < limit + 3; ++i) {
        sender.send(DatagramRecord{Bytes::copy_from(std::to_string(i)), 1, 2, 7});
        if (i == 1) sender.send(DatagramRecord{Bytes::copy_from("other"), 1, 2, 8});
    }
    EXPECT_EQ(inbox->dropped(), 3u);
    auto records = drain(*inbox);
    ASSERT_EQ(records.size(), limit + 1);
    EXPECT_EQ(records[0].data, Bytes::copy_from("other"));  // media 8 kept; media 7's three oldest went
    EXPECT_EQ(records[1].data, Bytes::copy_from("3"));
    EXPECT_EQ(records.back().data, Bytes::copy_from(std::to_string(limit + 2)));
}

// 1000 frames fit under the default byte bound, so none drop. A given-back item returns to the
// front, keeping "0" before "1".
TEST(Inbox, AnItemGivenBackComesFirstAndRpcsAreNeverDropped) {
    auto [sender, inbox] = kavo_voice::routing::make_rpc_inbox();
    for (int i = 0; i < 1000; ++i) sender.send(Bytes::copy_from(std::to_string(i)));
    std::optional<Bytes> first;
    ASSERT_EQ(inbox->try_recv(first), RpcInbox::Poll::Item);
    inbox->give_back(std::move(*first));
    EXPECT_EQ(inbox->dropped(), 0u);
    auto items = drain(*inbox);
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items[0], Bytes::copy_from("0"));
    EXPECT_EQ(items[1], Bytes::copy_from("1"));
}

// another_sender adds a second sender, so dropping the first leaves the inbox Empty rather than
// Ended.
TEST(Inbox, EndsOnlyWhenTheLastSenderGoes) {
    auto [sender, inbox] = kavo_voice::routing::make_rpc_inbox();
    auto second = inbox->another_sender();
    std::optional<Bytes> item;
    { auto dropped = std::move(sender); }
    EXPECT_EQ(inbox->try_recv(item), RpcInbox::Poll::Empty);
    second.send(Bytes::copy_from("late"));
    { auto dropped = std::move(second); }
    // The item sent before the last sender left is still delivered before Ended, and once ended,
    // no new sender can be made.
    EXPECT_EQ(inbox->try_recv(item), RpcInbox::Poll::Item);
    EXPECT_EQ(inbox->try_recv(item), RpcInbox::Poll::Ended);
    EXPECT_FALSE(inbox->another_sender());
}

}  // namespace

// A log sink that keeps warning-level lines as "target: message"; the mutex guards the vector
// against writes from several threads.
struct WarnCapture : vask::common::log::Sink {
    std::mutex mutex;
    std::vector<std::string> warnings;
    vask::common::log::Level min_level() const override { return vask::common::log::Level::Warn; }
    void write(vask::common::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        if (level == vask::common::log::Level::Warn) warnings.push_back(std::string(target) + ": " + std::string(message));
    }
};

// Bound 1000 with 100-byte frames: of 25 sent, 10 fit, so frames 0 to 14 are dropped.
TEST(Inbox, UnreadRpcFramesAreBoundedInBytesWithOneWarningPerOverflow) {
    auto capture = std::make_shared<WarnCapture>();
    vask::common::log::set_sink(capture);
    auto [sender, inbox] = kavo_voice::routing::make_rpc_inbox(1000);
    auto frame = [](int i) { return Bytes::copy_from(std::to_string(i) + std::string(100 - std::to_string(i).size(), '.')); };
    for (int i = 0; i < 25; ++i) sender.send(frame(i));  // 100 bytes each: the oldest 15 go
    EXPECT_EQ(inbox->dropped(), 15u);
    EXPECT_EQ(inbox->size(), 10u);
    // Read below half the bound, then overflow again: a second warning. Items given back are kept.
    std::optional<Bytes> item;
    // Six reads take frames 15 to 20, leaving 21 to 24 (400 bytes, under half the bound); giving
    // back 20 makes five.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(inbox->try_recv(item), RpcInbox::Poll::Item);
    EXPECT_EQ(*item, frame(20));
    inbox->give_back(*item);
    // Eight more frames make 13, so the three oldest (20, 21, 22) go, for 18 dropped in all,
    // leaving 23 to 32.
    for (int i = 25; i < 33; ++i) sender.send(frame(i));
    EXPECT_EQ(inbox->dropped(), 18u);
    auto left = drain(*inbox);
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), frame(23));
    EXPECT_EQ(left.back(), frame(32));
    // One frame larger than the bound is kept (the newest is never dropped).
    sender.send(Bytes::copy_from(std::string(5000, 'x')));
    EXPECT_EQ(drain(*inbox).size(), 1u);
    // The sink is cleared before checking, so no later log lands in the capture.
    vask::common::log::set_sink(nullptr);
    ASSERT_EQ(capture->warnings.size(), 2u);
    EXPECT_NE(capture->warnings[0].find("kavo_voice::routing: a room's unread RPC frames passed 1000 bytes"), std::string::npos)
        << capture->warnings[0];
}

TEST(RoomRegistry, FramesDroppedUnreadStillReachTheStateAndPeerTracking) {
    using room_test::Client;
    Client a(1, crypto_test::key_of(1), 100);
    Client b(2, crypto_test::key_of(1), 200);
    room_test::introduce(a, b, crypto_test::text("a"));
    ASSERT_EQ(b.status(1), uxo::crypto::PeerStatus::Encrypted);

    RoomRegistry registry;
    auto [datagram_sender, datagrams] = kavo_voice::routing::make_datagram_inbox();
    // A 1-byte bound keeps only the newest frame, so the first two are dropped from the queue. The
    // registry has already applied them, as own peer id 11 and peer 1's reset show.
    auto [rpc_sender, rpcs] = kavo_voice::routing::make_rpc_inbox(1);  // keeps only the newest frame
    RoomRegistry::Entry entry;
    entry.datagrams = std::move(datagram_sender);
    entry.rpcs = std::move(rpc_sender);
    entry.crypto = b.crypto;
    registry.register_room(200, std::move(entry));
    registry.route_rpc(200, frame_of(room_test::room_updated({room_test::joined({}, 11)})));
    registry.route_rpc(200, frame_of(room_test::room_updated({room_test::peer_left(1)})));
    registry.route_rpc(200, status(proto::RoomStatus::Joined));
    EXPECT_EQ(rpcs->dropped(), 2u);
    EXPECT_EQ(registry.joined_info(200)->own_peer_id, 11u);
    EXPECT_EQ(b.status(1), uxo::crypto::PeerStatus::Unknown);
    EXPECT_EQ(drain(*rpcs), std::vector<Bytes>{status(proto::RoomStatus::Joined)});
}

// A reader that parks on an RPC inbox and records what it was handed.
struct Reader : RpcInbox::Parked {
    // When set, the reader acts as one that has gone: accept returns false and the inbox moves on
    // to the next parked reader.
    bool refuse = false;
    std::vector<Bytes> taken;
    // One entry per wake, true when the inbox had ended.
    std::vector<bool> wakes;  // ended, per wake
    bool accept(const Bytes& item, const std::shared_ptr<RpcInbox>&) override {
        if (refuse) return false;
        taken.push_back(item);
        return true;
    }
    void woken(bool ended) override { wakes.push_back(ended); }
};

// Parked readers are served in parking order, each taking one item and waking with false; gone was
// refused, so it is skipped and never woken.
TEST(Inbox, ParkedReadersAreHandedItemsDirectlyInOrderAndWokenAtTheEnd) {
    auto [sender, inbox] = kavo_voice::routing::make_rpc_inbox();
    auto first = std::make_shared<Reader>(), gone = std::make_shared<Reader>(), second = std::make_shared<Reader>();
    gone->refuse = true;
    EXPECT_EQ(inbox->park(first), RpcInbox::Handed::Parked);
    EXPECT_EQ(inbox->park(gone), RpcInbox::Handed::Parked);
    EXPECT_EQ(inbox->park(second), RpcInbox::Handed::Parked);
    sender.send(Bytes::copy_from("a"));  // to the first
    inbox->give_back(Bytes::copy_from("b"));  // a given-back item too; the reader that has gone is passed over
    EXPECT_EQ(first->taken, std::vector<Bytes>{Bytes::copy_from("a")});
    EXPECT_EQ(second->taken, std::vector<Bytes>{Bytes::copy_from("b")});
    EXPECT_EQ(first->wakes, std::vector<bool>{false});
    EXPECT_EQ(second->wakes, std::vector<bool>{false});
    EXPECT_TRUE(gone->wakes.empty());
    EXPECT_EQ(inbox->size(), 0u);

    // With no reader parked, items queue; a reader that comes then takes the first without parking.
    sender.send(Bytes::copy_from("c"));
    auto third = std::make_shared<Reader>();
    // An item is already queued, so park hands it over at once and returns Item instead of
    // parking, with no wake.
    EXPECT_EQ(inbox->park(third), RpcInbox::Handed::Item);
    EXPECT_EQ(third->taken, std::vector<Bytes>{Bytes::copy_from("c")});
    EXPECT_TRUE(third->wakes.empty());

    // A reader that stopped waiting is not handed anything; the end wakes those still parked.
    auto stopped = std::make_shared<Reader>(), last = std::make_shared<Reader>();
    inbox->park(stopped);
    inbox->park(last);
    // An unparked reader is neither handed items nor woken.
    inbox->unpark(stopped.get());
    // Assigning an empty Sender drops the last sender, which ends the inbox and wakes last with
    // true. Any later park returns Ended.
    sender = RpcInbox::Sender();
    EXPECT_TRUE(stopped->wakes.empty());
    EXPECT_EQ(last->wakes, std::vector<bool>{true});
    EXPECT_EQ(inbox->park(std::make_shared<Reader>()), RpcInbox::Handed::Ended);
}
