#include "uxo/crypto/room/cipher_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>
#include <thread>

#include "tests/cpp/support/room_test_util.h"

using namespace room_test;
using crypto_test::key_of;
using crypto_test::text;
using uxo::crypto::CipherError;
using uxo::crypto::CipherState;
using uxo::crypto::CryptoError;
using uxo::crypto::PeerStatus;
using uxo::crypto::RoomCrypto;

TEST(CipherBinding, OneRoomForLife) {
    CipherState cipher(key_of(1));
    EXPECT_EQ(cipher.peer_status(9), PeerStatus::Unknown);
    ASSERT_TRUE(cipher.reserve_binding().ok());
    EXPECT_TRUE(cipher.reserved());
    EXPECT_EQ(cipher.reserve_binding().error(), CipherError::already_bound());

    auto bound = cipher.bind_room(5);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ((*bound)->room_ref(), 5u);
    EXPECT_EQ(cipher.bound_room(), 5u);
    EXPECT_FALSE(cipher.reserved());
    // The join and the room's first frame find the same record.
    EXPECT_EQ(cipher.room_crypto_for_frame(5)->get(), bound->get());
    EXPECT_EQ(cipher.bind_room(5)->get(), bound->get());

    EXPECT_EQ(cipher.bind_room(6).error(), CipherError::already_bound());
    EXPECT_EQ(cipher.room_crypto_for_frame(6).error(), CipherError::already_bound());
    // Bound is final: a failed later join neither reserves nor unbinds it.
    cipher.release_binding();
    EXPECT_EQ(cipher.bound_room(), 5u);
    EXPECT_EQ(cipher.reserve_binding().error(), CipherError::already_bound());
}

TEST(CipherBinding, FailedJoinLeavesTheCipherUsable) {
    auto cipher = std::make_shared<CipherState>(key_of(1));
    ASSERT_TRUE(cipher->reserve_binding().ok());
    cipher->release_binding();
    EXPECT_FALSE(cipher->reserved());
    EXPECT_FALSE(cipher->bound_room());

    // The room of the failed join may still run a frame through its filter: it must not take the cipher.
    EXPECT_EQ(cipher->room_crypto_for_frame(3).error(), CipherError::already_bound());
    EXPECT_FALSE(cipher->bound_room());
    uxo::crypto::CipherTransforms stale(cipher, 3);
    EXPECT_EQ(stale.outgoing(view_of(frame_of(update_peer(text("me"))))).verdict(), Verdict::Rejected);

    // The next join succeeds, and its room's first frame may come before the join's own binding.
    ASSERT_TRUE(cipher->reserve_binding().ok());
    uxo::crypto::CipherTransforms filter(cipher, 4);
    EXPECT_EQ(filter.outgoing(view_of(frame_of(update_peer(text("me"))))).verdict(), Verdict::Replaced);
    EXPECT_EQ(cipher->bound_room(), 4u);
    EXPECT_TRUE(cipher->bind_room(4).ok());
}

TEST(CipherBinding, ErrorTexts) {
    EXPECT_EQ(CipherError::already_bound().fmt(), "cipher is already bound to another room");
    EXPECT_EQ(CipherError::already_bound().code(), 10);
    const auto random = CipherError::crypto(CryptoError::RandomFailed);
    EXPECT_EQ(random.fmt(), "failed to get randomized value");
    EXPECT_EQ(random.code(), 3);
}

TEST(CipherPassword, KeyOfAnUnboundCipherServesTheLaterRoom) {
    CipherState cipher(nullptr);
    cipher.set_master_key(key_of(2));
    ASSERT_TRUE(cipher.reserve_binding().ok());
    auto room = cipher.bind_room(1);
    ASSERT_TRUE(room.ok());
    (*room)->with_lock([](RoomCrypto::State& s) {
        EXPECT_TRUE(s.encryptor.keyed());
        EXPECT_TRUE(uxo::crypto::same_master_key(s.decryptor.master_key(), key_of(2)));
        EXPECT_TRUE(uxo::crypto::same_master_key(s.master_key, key_of(2)));
    });
}

TEST(CipherPassword, DerivedKeys) {
    EXPECT_EQ(uxo::crypto::derive_password_key(std::nullopt), nullptr);
    const Buf utf8 = text("p\xc3\xa4ss");
    auto a = uxo::crypto::derive_password_key(std::span<const std::uint8_t>(utf8));
    auto b = uxo::crypto::derive_master_key(std::string_view("p\xc3\xa4ss"));
    auto empty = uxo::crypto::derive_password_key(std::span<const std::uint8_t>());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(uxo::crypto::same_master_key(a, b));
    EXPECT_FALSE(uxo::crypto::same_master_key(a, empty));
}

// Two password changes of one bound cipher, asked for in turn, whose keys (2, then 3) are installed in the order
// their derivations end; a change whose derivation fails installs nothing. The key in force is the one of the
// latest change asked for that installed its key, seen by which peer's user data and messages open: peer 21 is
// under key 2, peer 31 under key 3, peer 11 under the cipher's first key 1.
TEST(CipherPassword, LatestChangeAskedForWinsWhateverOrderItsDerivationEnds) {
    struct Install {
        int change;  // 0: the first asked for, 1: the second
        int key;
        bool installed;
    };
    struct Case {
        const char* name;
        std::vector<Install> finished;  // in the order the derivations end
        int key_in_force;
    };
    const Case cases[] = {
        {"the first ends last", {{1, 3, true}, {0, 2, false}}, 3},
        {"in order", {{0, 2, true}, {1, 3, true}}, 3},
        {"the second fails", {{0, 2, true}}, 2},
        {"the first fails", {{1, 3, true}}, 3},
        {"both fail", {}, 1},
    };
    const std::map<int, std::uint64_t> peer_under_key{{1, 11}, {2, 21}, {3, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client a(10, key_of(1));
        std::map<std::uint64_t, std::unique_ptr<Client>> peers;
        for (const auto& [key, id] : peer_under_key) {
            peers[id] = std::make_unique<Client>(id, key_of(key));
            introduce(*peers[id], a, text("peer"));
        }
        const CipherState::KeyTicket tickets[] = {a.cipher->take_key_ticket(), a.cipher->take_key_ticket()};
        for (const Install& install : c.finished) {
            EXPECT_EQ(a.cipher->set_master_key(tickets[install.change], key_of(install.key)), install.installed)
                << "change " << install.change;
        }

        const std::uint64_t opens = peer_under_key.at(c.key_in_force);
        for (const auto& [id, peer] : peers) {
            EXPECT_EQ(a.status(id), id == opens ? PeerStatus::Encrypted : PeerStatus::PasswordMismatch) << id;
        }
        const Client& sender = *peers.at(opens);
        const Bytes sent = sender.send(frame_of(send_message(text("under the key in force"))));
        EXPECT_EQ(body_of<proto::MessageReceived>(a.receive(Relay::as_message_received(sender, sent))).message,
                  text("under the key in force"));
        // Only installed keys touched the room: one refresh of its user data each.
        int installed = 0;
        for (const Install& install : c.finished) installed += install.installed ? 1 : 0;
        EXPECT_EQ(a.room->refreshes, installed);

        // A change asked for afterwards installs as usual.
        EXPECT_TRUE(a.cipher->set_master_key(a.cipher->take_key_ticket(), key_of(2)));
        EXPECT_EQ(a.status(21), PeerStatus::Encrypted);
    }
}

// An unbound cipher: set_password of a later call ends first, then the first call's derivation ends. A room
// bound afterwards is keyed by the later password: a peer under it opens, one under the earlier does not.
TEST(CipherPassword, EarlierChangeEndingLastIsDroppedBeforeBinding) {
    const Buf stale = text("stale"), current = text("current");
    const auto key_of_password = [](const Buf& password) {
        return uxo::crypto::derive_password_key(std::span<const std::uint8_t>(password));
    };
    auto cipher = std::make_shared<CipherState>(nullptr);
    const CipherState::KeyTicket first = cipher->take_key_ticket();
    EXPECT_TRUE(cipher->set_password(std::span<const std::uint8_t>(current)));
    EXPECT_FALSE(cipher->set_master_key(first, key_of_password(stale)));

    ASSERT_TRUE(cipher->reserve_binding().ok());
    uxo::crypto::CipherTransforms filter(cipher, 1);
    const Client under_current(20, key_of_password(current)), under_stale(30, key_of_password(stale));
    for (const Client* peer : {&under_current, &under_stale}) {
        EXPECT_EQ(filter.incoming(view_of(Relay::as_peer_joined(*peer, peer->publish(text("p"))))).verdict(),
                  Verdict::Replaced);
    }
    EXPECT_EQ(cipher->peer_status(20), PeerStatus::Encrypted);
    EXPECT_EQ(cipher->peer_status(30), PeerStatus::PasswordMismatch);
}

namespace {

struct ThrowingRoom : FakeRoom {
    void refresh_user_data() override { throw std::runtime_error("queue failed"); }
};

}  // namespace

// A failure that escapes while the locks are held leaves the state unusable rather than half changed.
TEST(CipherPassword, FailureUnderTheLocksPoisonsThem) {
    auto cipher = std::make_shared<CipherState>(key_of(1));
    ASSERT_TRUE(cipher->reserve_binding().ok());
    auto room = *cipher->bind_room(1);
    auto link = std::make_shared<ThrowingRoom>();
    room->attach_link(link);
    EXPECT_THROW(cipher->set_master_key(key_of(2)), std::runtime_error);
    EXPECT_THROW(cipher->peer_status(1), uxo::crypto::LockPoisoned);
    EXPECT_THROW((void)room->seal_datagram(crypto_test::bytes({0x00, 0x92, 0x01, 0x90})), uxo::crypto::LockPoisoned);
}

// Password changes from several threads at once, installed out of the order they were asked for. In each round
// every thread takes its ticket, all at once; when all are taken, the change holding the last ticket installs its
// key first, and then all the others install theirs at once. Those come too late and change nothing: the key in
// force is the one of the change that took the last ticket.
TEST(CipherThreads, ConcurrentPasswordChangesEndWithTheLastOneStarted) {
    constexpr int kThreads = 6, kRounds = 40;
    Client a(10, key_of(1));
    std::vector<std::unique_ptr<Client>> peers;  // peer 100 + k is under key 10 + k, the key of thread k
    for (int k = 0; k < kThreads; ++k) {
        peers.push_back(std::make_unique<Client>(100 + k, key_of(static_cast<std::uint8_t>(10 + k))));
        introduce(*peers.back(), a, text("peer"));
    }
    std::vector<CipherState::KeyTicket> tickets(kThreads);
    std::vector<std::uint8_t> installed(kThreads);  // what each thread's set_master_key answered this round
    int last = -1;                                   // the thread holding the round's last ticket
    int round = 0, step = 0;
    CipherState::KeyTicket previous_last{0};
    // Runs on one thread once all have arrived, between the steps of a round.
    auto between_steps = [&]() noexcept {
        switch (step++ % 3) {
            case 0: {  // every ticket of the round is taken: all distinct, all later than the last round's
                last = static_cast<int>(std::max_element(tickets.begin(), tickets.end()) - tickets.begin());
                std::vector<CipherState::KeyTicket> sorted = tickets;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "round " << round;
                EXPECT_GT(sorted.front(), previous_last) << "round " << round;
                previous_last = sorted.back();
                break;
            }
            case 1:  // the last ticket's key is installed
                break;
            case 2:  // the others have tried theirs
                for (int k = 0; k < kThreads; ++k) {
                    EXPECT_EQ(installed[k] != 0, k == last) << "round " << round << ", thread " << k;
                    EXPECT_EQ(a.status(100 + k), k == last ? PeerStatus::Encrypted : PeerStatus::PasswordMismatch)
                        << "round " << round << ", peer of thread " << k;
                }
                ++round;
                break;
        }
    };
    std::barrier sync(kThreads, between_steps);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            const auto install = [&] {
                installed[k] = a.cipher->set_master_key(tickets[k], key_of(static_cast<std::uint8_t>(10 + k)));
            };
            for (int i = 0; i < kRounds; ++i) {
                tickets[k] = a.cipher->take_key_ticket();
                sync.arrive_and_wait();
                if (k == last) install();
                sync.arrive_and_wait();
                if (k != last) install();
                sync.arrive_and_wait();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(round, kRounds);
    EXPECT_EQ(a.room->refreshes, kRounds);  // one installed key a round
}

// The caller's thread (datagram sealing, password changes, peer status) and the networking thread (frame
// transforms, datagram opening, peer tracking) use one cipher at once; nothing may deadlock or fail.
TEST(CipherThreads, CallerAndNetworkThreadsTogether) {
    Client a(10, key_of(1)), b(20, key_of(1));
    introduce(b, a, text("b"));
    const Buf datagram = crypto_test::bytes({0x00, 0x94, 0x01, 0x91, 0x07, 0x01, 0xc4, 0x01, 0x00});
    constexpr int kRounds = 200;

    std::thread caller([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(a.crypto->seal_datagram(datagram).ok());
            (void)a.status(20);
            if (i % 20 == 0) a.cipher->set_master_key(key_of(i % 40 == 0 ? 1 : 2));
        }
    });
    std::thread network([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_NE(a.outgoing(frame_of(send_message(text("m")))).verdict(), Verdict::Rejected);
            (void)a.incoming(Relay::as_message_received(b, b.send(frame_of(send_message(text("n"))))));
            (void)a.incoming(Relay::as_peer_updated(b, b.publish(text("b"))));
            auto sealed = b.crypto->seal_datagram(datagram);
            ASSERT_TRUE(sealed.ok());
            (void)a.crypto->open_datagram(20, Bytes(std::move(*sealed)));
            a.crypto->apply_room_rpc(frame_of(room_updated({peer_left(99)})));
        }
    });
    caller.join();
    network.join();
    EXPECT_EQ(a.room->refreshes, kRounds / 20);
}
