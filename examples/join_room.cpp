// Joins a room through a gateway with the room client, says hello to the room, prints what the room reports for a
// few seconds and leaves. Against the local test servers:
//
//     .venv/bin/python tests/fixtures/voice_server.py        # prints "LISTENING 127.0.0.1 <voice port>"
//     .venv/bin/python tests/fixtures/test_gateway.py --voice 127.0.0.1:<voice port>   # prints "HTTP <url>"
//     build/examples/join_room <url> [room] [seconds]
//
// or all in one: scripts/run-room-example. The token is made here without a signature, with the gateway as its
// audience; a real application gets a signed token from its own service instead.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "vask/client_lib/downstream.h"
#include "vask/client_lib/pool/pool.h"
#include "vask/common/auth/token.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/frame/reader.h"

namespace client = vask::client_lib;
namespace common = vask::common;
namespace protocol = vask::common::protocol;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <gateway url> [room] [seconds]\n", argv[0]);
        return 2;
    }
    auto gateway = common::url::Url::parse(argv[1]);
    if (!gateway.ok()) {
        std::fprintf(stderr, "invalid gateway URL: %s\n", gateway.error().reason());
        return 2;
    }
    const std::string room_name = argc > 2 ? argv[2] : "lobby";
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 3;

    const std::string claims = R"({"uid":"example","cid":"example-customer","rid":")" + room_name +
                               R"(","aud":["gateway"],"exp":)" +
                               std::to_string(common::auth::UtcTime::now().secs + 3600) + "}";
    auto token = common::auth::verify(common::auth::sign(std::nullopt, common::auth::SigningKey::none(), claims));
    if (!token.ok()) return 1;

    std::mutex mutex;
    std::condition_variable changed;
    bool joined = false;
    bool closed = false;
    // Every event of the room arrives here, on the pool's thread.
    auto sink = std::make_shared<client::DownstreamSink>([&](client::DownstreamEvent event) {
        if (auto* datagram = std::get_if<client::DownstreamEvent::Datagram>(&event.value)) {
            std::printf("voice datagram of media %u from peer %llu, %zu bytes\n", datagram->media_id,
                        static_cast<unsigned long long>(datagram->peer_id), datagram->data.size());
            return;
        }
        const auto& rpc = std::get<client::DownstreamEvent::Rpc>(event.value);
        auto message = common::rpc::frame::decode_message(rpc.frame.span());
        if (!message.ok() || !message->request()) {
            std::printf("room %llu: a response of %zu bytes\n", static_cast<unsigned long long>(rpc.room.id()),
                        rpc.frame.size());
            return;
        }
        const auto* request = message->request();
        if (request->method == protocol::RoomStatusChanged::method) {
            auto status = protocol::RoomStatusChanged::decode(request->params);
            if (!status.ok()) return;
            std::printf("room %llu: %s%s%s\n", static_cast<unsigned long long>(rpc.room.id()),
                        std::string(protocol::room_status_name(status->status)).c_str(), status->message ? ": " : "",
                        status->message.value_or("").c_str());
            std::lock_guard lock(mutex);
            joined = joined || status->status == protocol::RoomStatus::Joined;
            closed = status->status == protocol::RoomStatus::Closed;
            changed.notify_all();
        } else {
            std::printf("room %llu: %s\n", static_cast<unsigned long long>(rpc.room.id()),
                        std::string(request->method).c_str());
        }
    });

    auto pool = client::ConnectionPool::create(sink);
    client::RoomHandle room = pool.join_room(*gateway, std::make_shared<const common::auth::ParsedToken>(*token),
                                             client::PersistentState{room_name, {}, 0, 0});
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return joined || closed; });
        if (!joined) {
            lock.unlock();
            pool.shutdown();
            return 1;
        }
    }
    // Tell the others in the room (a notification: no answer comes back).
    room.send_rpc(*protocol::msgpack::encode_rpc(std::nullopt, protocol::SendMessage{std::nullopt, {'h', 'e', 'l', 'l', 'o'}}));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    room.close();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
    }
    pool.shutdown();
    return 0;
}
