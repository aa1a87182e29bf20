// Command-line driver that lets the Python tests reach the token, access-key and HTTP client code.
//   kavo_test_tool token generate
//   kavo_test_tool token info <access-key>                 -> {"key_id","public_key","public_key_hex"}
//   kavo_test_tool token sign <access-key> <payload>
//   kavo_test_tool token sign-unsigned <payload>
//   kavo_test_tool token verify <public-key-b64url> <kid> <token>   -> claims summary or the error text
//   kavo_test_tool http [--method M] [--header "Name: value"]... [--body B] [--proxy P] [--no-verify]
//                       [--ignore-hostname] [--user-agent UA] [--repeat N] <url>
// Log events of every level go to stderr as "LEVEL target: message".
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vask/common/auth/access_key.h"
#include "vask/common/wire/base64.h"
#include "vask/common/net/http/http.h"
#include "vask/common/log.h"
#include "vask/common/auth/token.h"

namespace token = vask::common::auth;
namespace http = vask::common::http;
namespace b64 = vask::common::base64;
namespace log_ = vask::common::log;

namespace {

// Reports Trace as its lowest level, so events of every level reach write; each event becomes one
// stderr line, flushed by endl.
class StderrSink : public log_::Sink {
public:
    log_::Level min_level() const override { return log_::Level::Trace; }
    void write(log_::Level level, std::string_view target, std::string_view message) override {
        std::cerr << log_::level_name(level) << " " << target << ": " << message << std::endl;
    }
};

// Two lower-case hex digits per byte with no separator, so bytes {0x0a, 0xff} give "0aff"; the
// three-byte buffer holds the two digits and the terminator snprintf writes.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

// Exit code 2 marks a bad command line, apart from code 1, which the token commands use for a
// rejected key or token.
int usage() {
    std::cerr << "usage: kavo_test_tool token|http ..." << std::endl;
    return 2;
}

// Takes the words after "token". It exits 0 on success, 1 when the access key or the token is
// rejected, and 2 on a wrong word count or a public key that does not decode to 32 bytes.
int token_command(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& cmd = args[0];
    if (cmd == "generate") {
        std::cout << token::generate_access_key() << std::endl;
        return 0;
    }
    // info and sign share the key parsing; the word count is checked per command, so "sign" with
    // only a key falls through to usage.
    if ((cmd == "info" && args.size() == 2) || (cmd == "sign" && args.size() == 3)) {
        auto key = token::parse_access_key(args[1]);
        if (!key) {
            std::cout << "invalid access key: " << key.error().to_string() << std::endl;
            return 1;
        }
        if (cmd == "sign") {
            // The payload text is signed as given, under the parsed key's id and key.
            std::cout << token::sign(key->key_id, key->key, args[2]) << std::endl;
            return 0;
        }
        // The public key is printed twice: as Base64url, the form the verify command takes as its
        // first word, and as hex.
        nlohmann::json out = {{"key_id", key->key_id},
                              {"public_key", b64::encode_url(key->key.public_key())},
                              {"public_key_hex", hex(key->key.public_key())}};
        std::cout << out.dump() << std::endl;
        return 0;
    }
    if (cmd == "sign-unsigned" && args.size() == 2) {
        // An unsigned token is written with no key id and the empty signing key.
        std::cout << token::sign(std::nullopt, token::SigningKey::none(), args[1]) << std::endl;
        return 0;
    }
    if (cmd == "verify" && args.size() == 4) {
        // The public key must decode from Base64url to exactly 32 bytes before it is read as an
        // Ed25519 key.
        auto raw = b64::decode_url(args[1]);
        if (!raw || raw->size() != 32) {
            std::cout << "bad public key" << std::endl;
            return 2;
        }
        auto key = token::SigningKey::ed25519_from_public(std::span<const std::uint8_t, 32>(raw->data(), 32));
        // The key set holds just this one key, under the kid given on the command line, so a token
        // naming any other kid cannot match it.
        token::KeySet keys{{args[2], *key}};
        token::VerifyOptions opts;
        opts.signature = token::SignatureCheck{&keys, false};
        // Only the signature check is set on opts; no validation and no time are passed.
        auto parsed = token::verify(args[3], opts);
        if (!parsed) {
            std::cout << parsed.error().to_string() << std::endl;
            return 1;
        }
        // A missing kid prints as an empty string; room and exp are added only when the claims
        // carry them.
        nlohmann::json out = {{"uid", parsed->claims.uid}, {"kid", parsed->kid.value_or("")}};
        auto room = parsed->claims.find_room(std::nullopt);
        if (room) out["room"] = *room;
        if (parsed->claims.exp) out["exp"] = parsed->claims.exp->secs;
        std::cout << out.dump() << std::endl;
        return 0;
    }
    return usage();
}

// Reads the flags in one pass; any word that is not a known flag is taken as the URL, so the last
// such word wins.
int http_command(const std::vector<std::string>& args) {
    http::HttpClientOptions options;
    http::Request request;
    std::string user_agent = "kavo-test-tool/1.0";
    int repeat = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next word; at the end of the arguments it returns an empty string without
        // moving i, so a trailing flag gets "".
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "--method") request.method = next();
        else if (a == "--header") {
            // The header is split at its first colon and one leading space is dropped: "Accept:
            // a:b" gives name "Accept" and value "a:b"; with no colon the whole text is the name
            // and the value is empty.
            const std::string h = next();
            const auto colon = h.find(':');
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            request.headers.push_back({h.substr(0, colon), value});
        } else if (a == "--body") request.body = next();
        else if (a == "--proxy") options.proxy = next();
        else if (a == "--no-verify") options.no_verify = true;
        else if (a == "--ignore-hostname") options.ignore_hostname = true;
        else if (a == "--user-agent") user_agent = next();
        else if (a == "--repeat") repeat = std::stoi(next());
        else request.url = a;
    }
    // Every request gets the same fixed 20-second timeout.
    request.timeout = std::chrono::seconds(20);
    // The client is built from the options first; a build error is printed as {"build_error": ...}
    // with exit 1.
    if (auto built = http::build_client(options, user_agent); !built) {
        std::cout << nlohmann::json{{"build_error", built.error().message}}.dump() << std::endl;
        return 1;
    }
    // Exit 3 when no shared client exists even after a successful build.
    auto client = http::shared_client();
    if (!client) return 3;

    // Through the asynchronous path, as the room client uses it.
    asio::io_context io;
    nlohmann::json results = nlohmann::json::array();
    // The coroutine sends the requests one after another and appends each outcome, response or
    // error, in order; io.run returns once it ends, so the array is complete when printed. A
    // repeat of 0 or less prints "[]", and failed requests still exit 0.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int k = 0; k < repeat; ++k) {
                auto r = co_await http::async_request(client, request, asio::use_awaitable);
                if (r) {
                    nlohmann::json headers = nlohmann::json::object();
                    // Headers become a JSON object, so a repeated name keeps only its last value.
                    for (const auto& h : r->headers) headers[h.name] = h.value;
                    results.push_back({{"status", r->status}, {"body", r->body}, {"headers", headers}});
                } else {
                    results.push_back({{"error", r.error().message}, {"kind", static_cast<int>(r.error().kind)}});
                }
            }
        },
        asio::detached);
    io.run();
    std::cout << results.dump() << std::endl;
    return 0;
}

}  // namespace

// The sink is installed before any command runs, so log events of all of them reach stderr.
int main(int argc, char** argv) {
    log_::set_sink(std::make_shared<StderrSink>());
    if (argc < 2) return usage();
    const std::string area = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (area == "token") return token_command(args);
    if (area == "http") return http_command(args);
    return usage();
}
