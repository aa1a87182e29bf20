#include "vask/common/session/request.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/net/h3/error_code.h"
#include "vask/common/log.h"

namespace vask::common::h3 {

namespace {

constexpr const char* target = "vask_common::h3::request";

bool forbidden_path_byte(unsigned char c) { return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

// The path-and-query of a URI: what follows the authority of "scheme://authority/...", the whole text of a
// URI that begins with "/", and "/" for a bare authority; the fragment is never part of it.
std::string path_and_query(std::string_view uri) {
    std::string_view rest;
    auto scheme_end = uri.find("://");
    if (scheme_end != std::string_view::npos) {
        rest = uri.substr(scheme_end + 3);
        auto path_start = rest.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    } else if (!uri.empty() && uri.front() == '/') {
        rest = uri;
    }
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() != '/') return "/" + std::string(rest.empty() || rest.front() != '?' ? "" : rest);
    return std::string(rest);
}

}  // namespace

std::string_view client_platform() {
#if defined(__x86_64__) || defined(_M_X64)
#define KAVO_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KAVO_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define KAVO_ARCH "x86"
#else
#define KAVO_ARCH "unknown"
#endif
#if defined(_WIN32)
#define KAVO_OS "windows"
#elif defined(__APPLE__)
#define KAVO_OS "macos"
#elif defined(__linux__)
#define KAVO_OS "linux"
#else
#define KAVO_OS "unknown"
#endif
    return KAVO_ARCH "-" KAVO_OS;
#undef KAVO_ARCH
#undef KAVO_OS
}

Result<std::string, quic::ConnectError> client_path(std::string_view uri, std::string_view version,
                                                    std::string_view uid) {
    const std::string full = path_and_query(uri);
    std::string path = full.substr(0, full.find('?'));
    path += "?version=";
    path += version;
    path += "&platform=";
    path += client_platform();
    path += "&uid=";
    path += uid;
    for (unsigned char c : path) {
        if (forbidden_path_byte(c)) return fail(quic::ConnectError::invalid_path(full));
    }
    return path;
}

PseudoHeaders session_request_headers(std::string path) {
    PseudoHeaders p;
    p.method = "CONNECT";
    p.scheme = "https";
    p.authority = ".";
    p.path = std::move(path);
    p.protocol = "webtransport";
    return p;
}

Result<void, quic::SessionError> judge_session_answer(std::optional<Result<Frame, FrameError>> answer) {
    if (!answer) {
        auto e = FrameError::incomplete(0);
        return fail(quic::SessionError::frame(e.to_string(), e.debug_string()));
    }
    if (!answer->ok()) {
        const FrameError& e = answer->error();
        return fail(quic::SessionError::frame(e.to_string(), e.debug_string()));
    }
    const Frame& frame = **answer;
    if (frame.kind != Frame::Kind::Headers) return fail(quic::SessionError::rejected(std::string("444")));
    const auto& status = frame.header->pseudo.status;
    if (status && *status == "200") return {};
    return fail(quic::SessionError::rejected(status));
}

namespace request {

asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, quic::ConnectError>> open_session(
    quic::Connection connection, std::string path, HeaderMap headers) {
    auto opened = co_await connection.open_bi();
    if (!opened.ok()) {
        co_return fail(quic::ConnectError::web_transport(quic::SessionError::connection(opened.error())));
    }
    auto [send, recv] = std::move(*opened);
    const std::uint64_t id = send.id();

    BytesMut request;
    Frame::headers(session_request_headers(std::move(path)), std::move(headers)).encode(request);
    auto written = co_await send.write(Bytes(std::move(request)));
    if (!written.ok()) {
        co_return fail(quic::ConnectError::web_transport(quic::SessionError::write(written.error())));
    }

    FrameReader reader(std::move(recv));
    auto answer = co_await read_frame(reader);
    // Once an answer frame was read, whatever it was, the rest of the stream is watched by its own task.
    if (answer) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       read_session_stream(connection, std::move(reader).into_stream()), asio::detached);
    }
    auto judged = judge_session_answer(std::move(answer));
    if (!judged.ok()) co_return fail(quic::ConnectError::web_transport(std::move(judged).error()));
    if (id != session_id) co_return fail(quic::ConnectError::wrong_session_id(id));
    co_return std::make_pair(id, std::move(send));
}

asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> handle_stream(
    quic::Connection connection, std::uint64_t session) {
    for (;;) {
        auto accepted = co_await connection.accept_bi();
        if (!accepted.ok()) co_return std::nullopt;
        auto [send, recv] = std::move(*accepted);
        FrameReader reader(std::move(recv));
        auto first = co_await read_frame(reader);

        if (!first || !first->ok()) {
            KAVO_LOG(Error, target, "failed reading a full frame in h3 request stream");
            (void)reader.stream().stop(error_code::request_incomplete);
            continue;  // the send side is released with this iteration
        }
        const Frame& frame = **first;
        if (frame.kind == Frame::Kind::WebTransport) {
            if (frame.session_id == session) {
                co_return std::make_pair(std::move(send), std::move(reader).into_stream());
            }
            KAVO_LOG(Warn, target, "webtransport request for invalid session id");
            (void)send.reset(error_code::request_rejected);
            continue;
        }
        if (frame.kind == Frame::Kind::Headers) {
            (void)co_await send_response(send, "421");
            (void)reader.stream().stop(error_code::no_error);
            continue;
        }
        KAVO_LOG(Error, target, "did not receive an initial headers frame on new request");
        (void)reader.stream().stop(error_code::request_incomplete);
    }
}

asio::awaitable<Result<void, quic::WriteError>> send_response(quic::SendStream& stream, std::string_view status,
                                                              HeaderMap headers) {
    PseudoHeaders p;
    p.status = std::string(status);
    BytesMut out;
    Frame::headers(std::move(p), std::move(headers)).encode(out);
    co_return co_await stream.write(Bytes(std::move(out)));
}

asio::awaitable<void> read_session_stream(quic::Connection connection, quic::RecvStream stream) {
    for (;;) {
        auto chunk = co_await stream.read(65536);
        if (!chunk.ok() || !chunk->has_value()) break;
        KAVO_LOG(Error, target, "received additional data on web transport session stream");
    }
    connection.close(error_code::no_error, "webtransport session was closed");
}

}  // namespace request
}  // namespace vask::common::h3
