// The client's control stream and the server's unidirectional streams: each server stream's type is read by a
// task of its own within its limit, and the number of server streams over the connection's life is bounded.
#include "vask/common/session/uni_streams.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/net/h3/error_code.h"
#include "vask/common/text.h"
#include "vask/common/wire/varint.h"

namespace vask::common::session::uni_streams {

namespace {

constexpr auto target = log_target("vask_common::h3::uni_streams");

// The types take_peer_stream dispatches on; the server stream of any other type is stopped with
// stream_creation_error. The control type is also the varint that control_stream_preface writes
// first.
constexpr std::uint64_t control_stream_type = 0x00;
constexpr std::uint64_t encoder_stream_type = 0x02;
constexpr std::uint64_t decoder_stream_type = 0x03;

// Reads a stream type byte-exactly: one byte, then as many more as its two high bits announce.
asio::awaitable<Result<std::uint64_t, quic::ReadExactError>> read_stream_type(quic::RecvStream& stream) {
    // Only one byte is read first, because the varint's length is known only from its two high
    // bits; reading more could take bytes that belong to the stream's handler. For example, a
    // first byte of 0x40 announces two bytes, so one more is read.
    auto first = co_await stream.read_exact(1);
    if (!first.ok()) co_return fail(std::move(first).error());
    // Eight bytes is the longest varint; only the first `length` are filled and decoded.
    std::uint8_t bytes[8] = {(*first)[0]};
    const std::size_t length = vask::common::varint::length_of(bytes[0]);
    if (length > 1) {
        auto rest = co_await stream.read_exact(length - 1);
        if (!rest.ok()) co_return fail(std::move(rest).error());
        std::copy(rest->begin(), rest->end(), bytes + 1);
    }
    std::size_t position = 0;
    // The span holds exactly the bytes length_of announced, so the decode reads one whole varint.
    co_return *vask::common::varint::read(std::span<const std::uint8_t>(bytes, length), position);
}

// read_stream_type for `timeout`, which needs a default-constructible result; the reading task shares the stream,
// so it may outlive a caller that is cancelled meanwhile.
asio::awaitable<std::optional<Result<std::uint64_t, quic::ReadExactError>>> read_stream_type_of(
    std::shared_ptr<quic::RecvStream> stream) {
    // Awaiting through the shared pointer keeps the stream alive in this frame even after the
    // caller's timeout has given up on it.
    co_return co_await read_stream_type(*stream);
}

// What the tasks of one connection's server streams share (they run on one executor).
struct PeerStreams {
    // Set by the first stream of control type; a later one closes the connection.
    bool control_accepted = false;
};

// Reads the type of one server stream within the limit, then hands the stream to its handler.
asio::awaitable<void> take_peer_stream(quic::RecvStream received, quic::Connection connection,
                                       std::shared_ptr<PeerStreams> shared, std::chrono::milliseconds limit) {
    auto reading = std::make_shared<quic::RecvStream>(std::move(received));
    // The result nests three layers: timeout's optional (empty once the limit passes),
    // read_stream_type_of's optional, then the Result of the read.
    auto type = co_await timeout(limit, read_stream_type_of(reading));
    quic::RecvStream stream = std::move(*reading);
    if (!type || !**type) {
        // A timeout is reported with a TimedOut connection error's text, so both causes are logged
        // and stopped the same way.
        const std::string why = type ? (**type).error().text()
                                     : quic::ConnectionError{quic::ConnectionError::Kind::TimedOut, 0, ""}.text();
        KAVO_LOG(Error, target, "failed reading stream type: " + why);
        (void)stream.stop(h3::error_code::stream_creation_error);
        co_return;
    }
    switch (***type) {
        case control_stream_type:
            // A second control stream closes the whole connection, not just this stream.
            if (shared->control_accepted) {
                connection.close(h3::error_code::stream_creation_error, "multiple control streams per connection");
                co_return;
            }
            shared->control_accepted = true;
            // This task stays in read_peer_control until the control stream ends, since the
            // FrameReader now owns the stream.
            co_await read_peer_control(h3::FrameReader(std::move(stream)), connection);
            co_return;
        case encoder_stream_type:
        case decoder_stream_type:
            // QPACK encoder and decoder streams are not stopped but held open by drain_kept_open.
            co_await drain_kept_open(std::move(stream));
            co_return;
        default:
            KAVO_LOG(Error, target, "client opened unexpected unidirectional stream");
            (void)stream.stop(h3::error_code::stream_creation_error);
            co_return;
    }
}

}  // namespace

h3::Settings client_settings() {
    h3::Settings s;
    s.enable_connect_protocol = 1;
    s.h3_datagram = 1;
    s.h3_datagram_draft4 = 1;
    s.enable_webtransport_draft4 = 1;
    s.webtransport_max_sessions = 1;
    return s;
}

BytesMut control_stream_preface() {
    BytesMut out;
    // The stream type goes first as a varint, the same form read_stream_type decodes on the
    // server's streams.
    vask::common::varint::write(h3::varint(control_stream_type), out);
    h3::Frame::settings_frame(client_settings()).encode(out);
    return out;
}

asio::awaitable<void> run_control(quic::Connection connection, Limits limits) {
    auto opened = co_await connection.open_uni();
    if (!opened.ok()) {
        // Without a control stream the client cannot send its SETTINGS, so the connection is
        // closed.
        connection.close(h3::error_code::stream_creation_error, "unable to create control stream");
        co_return;
    }
    quic::SendStream control = std::move(*opened);
    auto written = co_await control.write(Bytes(control_stream_preface()));
    if (!written.ok()) {
        connection.close(h3::error_code::general_protocol_error, "unable to send settings over control");
        co_return;
    }

    // The per-stream tasks are spawned on this task's executor, the one executor PeerStreams
    // relies on.
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<PeerStreams>();
    // Counts every accepted stream, including those whose type never arrives, and is never reset.
    std::uint64_t opened_by_peer = 0;
    for (;;) {
        auto accepted = co_await connection.accept_uni();
        if (!accepted.ok()) break;  // the connection is gone, whoever closed it
        // The count is raised before the comparison: with the default limit of 1000, the 1001st
        // stream closes the connection.
        if (++opened_by_peer > limits.streams_per_connection) {
            KAVO_LOG(Error, target,
                     "server opened more than " + std::to_string(limits.streams_per_connection) +
                         " unidirectional streams");
            connection.close(h3::error_code::excessive_load, "too many unidirectional streams");
            continue;  // the next accept fails
        }
        // Each stream gets a detached task of its own, so accepting continues while a type is
        // still being read.
        asio::co_spawn(executor, take_peer_stream(std::move(*accepted), connection, shared, limits.stream_type),
                       asio::detached);
    }
    // The control send stream is released here, with the task.
}

asio::awaitable<void> read_peer_control(h3::FrameReader stream, quic::Connection connection) {
    // Each ending releases the stream before the connection is closed.
    auto close = [&](std::uint64_t code, const char* reason) {
        { quic::RecvStream released = std::move(stream).into_stream(); }
        connection.close(code, reason);
    };

    auto first = co_await h3::read_frame(stream);
    // An ended stream, a frame that could not be read and a first frame of another kind all close
    // with settings_error.
    if (!first || !first->ok() || (*first)->kind != h3::Frame::Kind::Settings) {
        close(h3::error_code::settings_error, "first frame must be a valid settings frame");
        co_return;
    }
    const h3::Settings& settings = (*first)->settings;
    KAVO_LOG(Debug, target, "received " + settings.debug_string());
    // Either datagram setting set to 1 is enough; only when neither is does the connection close.
    if (settings.h3_datagram != 1 && settings.h3_datagram_draft4 != 1) {
        KAVO_LOG(Error, target, std::string("rejected connection because of invalid settings: ") +
                                    "datagrams must be enabled");
        close(h3::error_code::missing_settings, "datagrams must be enabled");
        co_return;
    }

    for (;;) {
        auto frame = co_await h3::read_frame(stream);
        // An empty result means the stream ended; the server's control stream must stay open.
        if (!frame) {
            close(h3::error_code::closed_critical_stream, "control stream closed");
            co_return;
        }
        if (!frame->ok()) {
            const h3::FrameError& e = frame->error();
            if (e.kind == h3::FrameError::Kind::UnknownFrame) {
                KAVO_LOG(Error, target,
                         "received unknown frame of type " + text::hex(e.value, 2) + " in control stream");
                close(h3::error_code::frame_unexpected, "received unknown frame in control stream");
            } else {
                KAVO_LOG(Error, target, "unexpected error in control: " + e.debug_string());
                close(h3::error_code::frame_error, "unexpected error");
            }
            co_return;
        }
        // Reserved frames are skipped; any other frame after SETTINGS closes the connection.
        if ((*frame)->kind == h3::Frame::Kind::Reserved) continue;
        KAVO_LOG(Error, target, "received unexpected " + (*frame)->debug_string() + " in control stream");
        close(h3::error_code::frame_unexpected, "received forbidden frame in control stream");
        co_return;
    }
}

asio::awaitable<void> drain_kept_open(quic::RecvStream stream) {
    // One read of up to 65536 bytes returns on data, on the stream's end (an empty value) or on
    // failure; only data stops the stream, with internal_error.
    auto chunk = co_await stream.read(65536);
    if (chunk.ok() && chunk->has_value()) {
        KAVO_LOG(Error, target, "received data on a stream, that was only kept open");
        (void)stream.stop(h3::error_code::internal_error);
    }
}

}  // namespace vask::common::session::uni_streams
