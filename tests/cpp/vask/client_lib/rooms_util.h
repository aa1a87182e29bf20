// Small helpers of the rooms-side tests: room tokens from a claims object, and RPC frames built from JSON-like
// descriptions.
#pragma once

#include <memory>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "vask/client_lib/credentials.h"
#include "vask/common/auth/token.h"
#include "vask/common/bytes.h"

namespace kavo_test {

// An unsigned room token with these claims ("uid" and "rid" filled in when absent).
inline std::string token_text(nlohmann::ordered_json claims) {
    namespace token = vask::common::auth;
    // Only absent keys are filled in, so caller-given "uid" and "rid" are kept; new keys go after
    // the caller's own in the dumped text.
    if (!claims.contains("uid")) claims["uid"] = "user";
    if (!claims.contains("rid")) claims["rid"] = "room";
    // The claims go in as their compact JSON text.
    return token::sign(std::nullopt, token::SigningKey::none(), claims.dump());
}

// The same token decoded as the room client holds it.
inline vask::client_lib::SharedToken make_token(const nlohmann::ordered_json& claims) {
    namespace token = vask::common::auth;
    auto text = token_text(claims);
    // The text goes back through the real verifier, so the test holds a token in the same parsed
    // form a received one takes.
    auto parsed = token::verify(std::move(text));
    // A claims object that does not decode fails the test where it is built, with the decoder's
    // reason in the message.
    if (!parsed.ok()) throw std::runtime_error("test token does not decode: " + parsed.error().to_string());
    return std::make_shared<const token::ParsedToken>(std::move(*parsed));
}

// Seconds since the epoch, now plus `offset`.
inline long long epoch_in(long long offset) {
    // A negative offset gives a time in the past: epoch_in(-60) is one minute ago.
    return static_cast<long long>(vask::common::auth::UtcTime::now().secs) + offset;
}

// MessagePack bytes of a JSON value, with strings starting "bin:" written as byte strings of the rest.
inline void write_msgpack(const nlohmann::ordered_json& v, vask::common::BytesMut& out);

// write_msgpack is declared above, so this can call it before its definition.
inline vask::common::Bytes msgpack_of(const nlohmann::ordered_json& v) {
    vask::common::BytesMut out;
    write_msgpack(v, out);
    return vask::common::Bytes(std::move(out));
}

inline void write_msgpack(const nlohmann::ordered_json& v, vask::common::BytesMut& out) {
    // Writes the low n bytes of x, most significant first: be(0x0102, 4) gives 00 00 01 02.
    auto be = [&](std::uint64_t x, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: out.push_back(0xc0); break;
        case nlohmann::ordered_json::value_t::boolean: out.push_back(v.get<bool>() ? 0xc3 : 0xc2); break;
        case nlohmann::ordered_json::value_t::number_unsigned:
        case nlohmann::ordered_json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            // Positive fixint: 5 is the single byte 0x05.
            if (i >= 0 && i < 128) {
                out.push_back(static_cast<std::uint8_t>(i));
            } else if (i < 0 && i >= -32) {
                out.push_back(static_cast<std::uint8_t>(i));
            } else {
                // Any other integer, such as 128 or -33, takes int64 form: 0xd3 and then eight
                // big-endian bytes, so 200 gives d3 00 00 00 00 00 00 00 c8.
                out.push_back(0xd3);
                be(static_cast<std::uint64_t>(i), 8);
            }
            break;
        }
        case nlohmann::ordered_json::value_t::number_float: {
            // Doubles are narrowed to float32, so the receiver sees the float nearest the JSON
            // number.
            out.push_back(0xca);
            const float f = v.get<float>();
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            be(bits, 4);
            break;
        }
        case nlohmann::ordered_json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // rfind with start 0 only matches a prefix.
            const bool bin = s.rfind("bin:", 0) == 0;
            const std::string body = bin ? s.substr(4) : s;
            // Strings and byte strings always use the 32-bit length forms, even when short:
            // "bin:ab" gives c6 00 00 00 02 61 62.
            out.push_back(bin ? 0xc6 : 0xdb);
            be(body.size(), 4);
            out.insert(out.end(), body.begin(), body.end());
            break;
        }
        case nlohmann::ordered_json::value_t::array:
            out.push_back(0xdd);
            // Array32 form: the count, then each element in order.
            be(v.size(), 4);
            for (const auto& e : v) write_msgpack(e, out);
            break;
        case nlohmann::ordered_json::value_t::object:
            // Map32 form; keys go through the string case, so a "bin:" key is written as bytes.
            // Pairs follow insertion order.
            out.push_back(0xdf);
            be(v.size(), 4);
            for (const auto& [k, e] : v.items()) {
                write_msgpack(k, out);
                write_msgpack(e, out);
            }
            break;
        // Binary and discarded JSON values throw.
        default: throw std::runtime_error("unsupported value");
    }
}

}  // namespace kavo_test
