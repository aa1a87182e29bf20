// Drives the room protocol codec from a line protocol on stdin, so that tests in other languages can check our
// readers and writers against an independent MessagePack implementation. One command per line, one answer line
// per command:
//   <Body> <bytes>           -> ok <bytes of the body written again> | err <decode error text>
//       Body: RoomUpdated, PeerUpdated, MessageReceived, SendMessage, SetPeerPosition, UpdatePeer,
//             RoomStatusChanged, JoinRoomResponse
//   request <bytes>          -> ok <id | -> <UpdatePeer body written again> | err <text>   (a whole "UpdatePeer" frame)
//   frame <Body> <id | -> <bytes>  -> ok <the frame that encode_rpc writes around the body read from the bytes>
// Bytes are lower-case hex; "." stands for no bytes.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/protocol/records.h"
#include "tests/tools/hex_words.h"

namespace protocol = vask::common::protocol;
using vask::common::BytesMut;
using Buf = std::vector<std::uint8_t>;

namespace {

using kavo_test::from_hex;
using kavo_test::to_hex;

template <class Body>
std::string round_trip(const Buf& in) {
    auto body = Body::decode(in);
    if (!body) return "err " + body.error().text;
    BytesMut out;
    body->encode(out);
    return "ok " + to_hex(out);
}

template <class Body>
std::string frame(std::optional<std::uint32_t> id, const Buf& in) {
    auto body = Body::decode(in);
    if (!body) return "err " + body.error().text;
    auto f = protocol::msgpack::encode_rpc(id, *body);
    if (!f) return "err " + f.error().text;
    return "ok " + to_hex(f->span());
}

std::optional<std::string> by_body(const std::string& name, const Buf& in) {
    if (name == "RoomUpdated") return round_trip<protocol::RoomUpdated>(in);
    if (name == "PeerUpdated") return round_trip<protocol::PeerUpdated>(in);
    if (name == "MessageReceived") return round_trip<protocol::MessageReceived>(in);
    if (name == "SendMessage") return round_trip<protocol::SendMessage>(in);
    if (name == "SetPeerPosition") return round_trip<protocol::SetPeerPosition>(in);
    if (name == "UpdatePeer") return round_trip<protocol::UpdatePeer>(in);
    if (name == "RoomStatusChanged") return round_trip<protocol::RoomStatusChanged>(in);
    if (name == "JoinRoomResponse") return round_trip<protocol::JoinRoomResponse>(in);
    return std::nullopt;
}

std::string handle(const std::string& line) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    Buf in;
    if (cmd == "request") {
        std::string hex;
        words >> hex;
        if (!from_hex(hex, in)) return "err bad hex";
        auto r = protocol::msgpack::decode_request<protocol::UpdatePeer>(in);
        if (!r) return "err " + r.error().text;
        BytesMut out;
        r->body.encode(out);
        return "ok " + (r->id ? std::to_string(*r->id) : std::string("-")) + " " + to_hex(out);
    }
    if (cmd == "frame") {
        std::string name, id_word, hex;
        words >> name >> id_word >> hex;
        if (!from_hex(hex, in)) return "err bad hex";
        std::optional<std::uint32_t> id;
        if (id_word != "-") id = static_cast<std::uint32_t>(std::stoul(id_word));
        if (name == "UpdatePeer") return frame<protocol::UpdatePeer>(id, in);
        if (name == "RoomStatusChanged") return frame<protocol::RoomStatusChanged>(id, in);
        return "err unknown body " + name;
    }
    std::string hex;
    words >> hex;
    if (!from_hex(hex, in)) return "err bad hex";
    if (auto answer = by_body(cmd, in)) return *answer;
    return "err unknown command " + cmd;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << handle(line) << std::endl;
    }
    return 0;
}
