// A local HTTP/1.1 server for the HTTP client's tests, on a thread of its own.
//
// Every request (a GET or HEAD: bodies are not read) gets the whole response the test's `reply` gives for its
// target; the connection then stays open for the next request until the client closes it. With `tls` it speaks
// TLS with a certificate of its own for 127.0.0.1, which `ca_file()` holds (PEM) for the client to trust. With
// `hold`, no reply goes out before that many requests wait for one, each on a connection of its own (or a
// hang guard gives up waiting), so a burst of requests takes that many connections. With `delay`, each reply
// goes out that long after its request came in.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kavo_http_test {

// A self-signed certificate for 127.0.0.1 and its key, PEM.
struct Certificate {
    std::string cert;
    std::string key;

    static Certificate for_loopback() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        if (key == nullptr || x == nullptr) throw std::runtime_error("cannot make a test certificate");
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kavo test"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, key, EVP_sha256());
        Certificate out;
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        out.cert = drain(bio);
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        out.key = drain(bio);
        BIO_free(bio);
        X509_free(x);
        EVP_PKEY_free(key);
        return out;
    }

private:
    static std::string drain(BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        (void)BIO_reset(bio);
        return out;
    }
};

struct ServerOptions {
    bool tls = false;
    std::size_t hold = 0;
    std::chrono::milliseconds delay{0};
};

class ReplyServer {
public:
    using Reply = std::function<std::string(std::string_view target)>;

    explicit ReplyServer(Reply reply, ServerOptions options = {})
        : reply_(std::move(reply)), options_(options), tls_(asio::ssl::context::tls_server) {
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
        port_ = acceptor.local_endpoint().port();
        if (options_.tls) {
            const auto certificate = Certificate::for_loopback();
            tls_.use_certificate_chain(asio::buffer(certificate.cert));
            tls_.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
            ca_file_ = (std::filesystem::temp_directory_path() /
                        ("kavo-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".pem"))
                           .string();
            std::ofstream(ca_file_) << certificate.cert;
        }
        release_ = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(20));  // the hang guard
        asio::co_spawn(io_, accept(std::move(acceptor)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~ReplyServer() {
        io_.stop();
        thread_.join();
        release_.reset();  // the sessions' copies go with the context
        if (!ca_file_.empty()) std::filesystem::remove(ca_file_);
    }

    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               std::string(path);
    }
    const std::string& ca_file() const { return ca_file_; }
    std::size_t requests() const { return requests_.load(); }
    // Connections the server holds open now (the client has not closed them).
    std::size_t open_connections() const { return open_.load(); }
    // Connections the client has opened so far.
    std::size_t opened_connections() const { return opened_.load(); }

    // Whether `done` holds within `limit` (a hang guard: polled every few milliseconds).
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    asio::awaitable<void> accept(asio::ip::tcp::acceptor acceptor) {
        for (;;) {
            std::error_code ec;
            asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (options_.tls) {
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
        std::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await serve(std::move(stream));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        ++open_;
        ++opened_;
        asio::steady_timer delay(co_await asio::this_coro::executor);
        std::string buffer;
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            const std::string head = buffer.substr(0, n);
            buffer.erase(0, n);
            const auto start = head.find(' ') + 1;
            const std::string target = head.substr(start, head.find(' ', start) - start);
            if (const std::size_t seen = ++requests_; seen < options_.hold) {
                auto release = release_;
                co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            } else if (seen == options_.hold) {
                release_->cancel();
            }
            if (options_.delay.count() > 0) {
                delay.expires_after(options_.delay);
                co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            const std::string response = reply_(target);
            co_await asio::async_write(stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        --open_;
    }

    Reply reply_;
    ServerOptions options_;
    asio::ssl::context tls_;
    std::string ca_file_;
    unsigned short port_ = 0;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> opened_{0};
    std::shared_ptr<asio::steady_timer> release_;
    std::thread thread_;
    // Last, so that it goes first: with it go the sessions, which use the members above.
    asio::io_context io_;
};

// A complete response with status `status`, `headers` (each line ending in CRLF) and `body`.
inline std::string response(int status, std::string_view body = "", std::string_view headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(headers) + "\r\n" + std::string(body);
}

}  // namespace kavo_http_test
