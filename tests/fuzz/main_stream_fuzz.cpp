// link: vask_client_lib
// What the main stream's reader does with the server's bytes, cut into chunks by the input itself: frames split
// off the stream, responses routed to the waiting requests by id, the requests' answers read as a join answer and
// as a reconnect token, and the join's judgement of its answer (a stream id it may claim, or a JoinError). Checks
// that a claimed id is one a server-opened bidirectional stream can have, and that nothing reads out of range.
#include <cstdint>
#include <cstdlib>

#include "vask/client_lib/connection/main_stream.h"
#include "vask/common/async/queue.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/rpc/async_rpc.h"
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/frame/writer.h"
#include "vask/common/rpc/stream.h"

using namespace vask::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the chunk size (1..64 bytes), the rest is what the server sent.
    const std::size_t chunk = (data[0] & 0x3f) + 1;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);

    auto [tx, rx] = make_queue<rpc::stream_detail::WriterItem>();
    rpc::RpcStream stream(quic::RecvStream{}, rpc::RpcSender(std::move(tx)));
    rpc::PendingMap pending;
    std::vector<OneshotReceiver<rpc::RpcResponse>> waiting;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto [slot, receiver] = make_oneshot<rpc::RpcResponse>();
        pending.insert(id, std::move(slot));
        waiting.push_back(std::move(receiver));
    }

    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        rpc::stream::add_chunk(stream, Bytes::copy_from(bytes.subspan(at, n)));
        for (;;) {
            auto frame = rpc::stream::take_buffered_message(stream);
            if (!frame.ok() || !frame->has_value()) break;
            const Bytes f = std::move(**frame);
            auto header = rpc::frame::decode_header(f.span());
            if (!header.ok()) return 0;  // the reader ends here
            if (header->length > f.size()) std::abort();
            if (const auto* response = std::get_if<rpc::frame::ResponseHeader>(&header->kind)) {
                auto slot = pending.take(response->id);
                if (!slot) continue;
                // As the reader hands a response over: its result or error text a view into the frame.
                auto value = rpc::frame::params_slice(f.span(), header->length);
                if (!value.ok()) return 0;
                rpc::RpcResponse decoded{f, response->id, {}, std::nullopt};
                if (response->error) {
                    const auto* text = reinterpret_cast<const std::uint8_t*>(response->error->data());
                    decoded.error = f.slice_ref(std::span(text, response->error->size()));
                } else {
                    decoded.result = f.slice_ref(*value);
                }
                (void)rpc::complete(*slot, std::move(decoded));
                continue;
            }
            const auto& request = std::get<rpc::frame::RequestHeader>(header->kind);
            if (request.id) (void)rpc::frame::encode_error_response(*request.id, "method not implemented");
        }
    }
    pending.close();

    // What each waiting request makes of its answer.
    for (auto& receiver : waiting) {
        auto response = receiver.try_recv();
        if (!response) continue;
        using Answer = Result<protocol::JoinRoomResponse, rpc::RpcError>;
        Answer answer = response->is_error()
                            ? Answer(fail(rpc::RpcError::remote_error(std::string(response->error_text()))))
                            : [&]() -> Answer {
            auto decoded = protocol::JoinRoomResponse::decode(response->result.span());
            if (!decoded.ok()) return fail(rpc::RpcError::decode_error(std::move(decoded).error()));
            return std::move(*decoded);
        }();
        auto judged = vask::client_lib::main_stream::judge_join_answer(answer);
        if (judged.ok() && ((*judged & 0x3) != 0x1 || *judged >= (std::uint64_t{1} << 62))) std::abort();
        using Kind = vask::client_lib::JoinError::Kind;
        if (!judged.ok() && judged.error().text().empty() && judged.error().kind != Kind::Message) std::abort();
        if (!response->is_error()) (void)protocol::RequestReconnectToken::decode_reply(response->result.span());
    }
    return 0;
}
