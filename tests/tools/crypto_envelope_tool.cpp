// Drives the encryption core from a line protocol on stdin, so that tests in other languages can check our
// envelopes against an independent implementation. One command per line, one answer line per command:
//   derive <password>            -> ok <master key>
//   key <master key | ->         -> ok <own salt | ->     (new Encryptor and Decryptor)
//   set_key <master key | ->     -> ok <peer>:<user data>,...   (password change: peers that now open)
//   seal_message|seal_user_data|seal_datagram <bytes>          -> ok <bytes> | err <code> <text>
//   open_message|open_user_data|open_datagram <peer> <bytes>   -> ok <bytes> | err <code> <text>
//   status <peer>                -> ok <-1 | 0 | 1 | 2>
// Bytes are lower-case hex; "." stands for no bytes.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "uxo/crypto/decryption.h"
#include "uxo/crypto/encryption.h"
#include "uxo/crypto/keys.h"
#include "tests/tools/hex_words.h"

using namespace uxo::crypto;
using Buf = std::vector<std::uint8_t>;

namespace {

using kavo_test::from_hex;
using kavo_test::to_hex;

MasterKey parse_key(const std::string& arg) {
    Buf raw;
    if (arg == "-" || !from_hex(arg, raw) || raw.size() != kKeyLen) return nullptr;
    return master_key_from_bytes(std::span<const std::uint8_t, kKeyLen>(raw.data(), kKeyLen));
}

template <class Op>
std::string answer(Op op, const Buf& in, std::size_t capacity) {
    Buf out(capacity);
    CryptoResult<std::size_t> n = op(std::span<const std::uint8_t>(in), std::span<std::uint8_t>(out));
    if (!n) return "err " + std::to_string(static_cast<int>(n.error().code())) + " " + n.error().fmt();
    return "ok " + to_hex(std::span<const std::uint8_t>(out.data(), *n));
}

}  // namespace

int main() {
    std::optional<Encryptor> enc;
    Decryptor dec;
    auto own_salt = [&] { return enc && enc->salt() ? to_hex(*enc->salt()) : std::string("-"); };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd, a, b;
        words >> cmd >> a >> b;
        Buf data;
        std::string reply;
        if (cmd == "derive" && from_hex(a, data)) {
            reply = "ok " + to_hex(derive_master_key(std::span<const std::uint8_t>(data))->bytes);
        } else if (cmd == "key") {
            MasterKey key = parse_key(a);
            auto e = Encryptor::create(key);
            if (!e) {
                reply = "err " + e.error().fmt();
            } else {
                enc.emplace(std::move(e).value());
                dec = Decryptor(key);
                reply = "ok " + own_salt();
            }
        } else if (cmd == "set_key" && enc) {
            MasterKey key = parse_key(a);
            std::string reports;
            dec.set_master_key(key, [&](std::uint64_t peer, std::span<const std::uint8_t> ud) {
                if (!reports.empty()) reports += ",";
                reports += std::to_string(peer) + ":" + to_hex(ud);
            });
            (void)enc->set_master_key(key);
            reply = "ok " + (reports.empty() ? std::string(".") : reports);
        } else if (cmd == "seal_message" && enc && from_hex(a, data)) {
            reply = answer([&](auto i, auto o) { return enc->encrypt_message(i, o); }, data, data.size() + kMessageOverhead);
        } else if (cmd == "seal_user_data" && enc && from_hex(a, data)) {
            reply = answer([&](auto i, auto o) { return enc->encrypt_user_data(i, o); }, data,
                           data.size() + kUserDataOverhead);
        } else if (cmd == "seal_datagram" && enc && from_hex(a, data)) {
            reply = answer([&](auto i, auto o) { return enc->encrypt_datagram(i, o); }, data,
                           data.size() + kDatagramOverhead);
        } else if ((cmd == "open_message" || cmd == "open_user_data" || cmd == "open_datagram") && from_hex(b, data)) {
            std::uint64_t peer = std::stoull(a);
            if (cmd == "open_message") {
                reply = answer([&](auto i, auto o) { return dec.decrypt_message(peer, i, o); }, data, data.size());
            } else if (cmd == "open_user_data") {
                reply = answer([&](auto i, auto o) { return dec.decrypt_user_data(peer, i, o); }, data, data.size());
            } else {
                reply = answer([&](auto i, auto o) { return dec.decrypt_datagram(peer, i, o); }, data, data.size());
            }
        } else if (cmd == "status") {
            reply = "ok " + std::to_string(static_cast<int>(dec.peer_status(std::stoull(a))));
        } else {
            reply = "bad command";
        }
        std::cout << reply << std::endl;
    }
    return 0;
}
