#include "vask/client_lib/connection/datagrams.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/connection/worker.h"
#include "vask/client_lib/downstream.h"
#include "vask/common/log.h"

namespace vask::client_lib::downstream {

std::optional<vask::common::voice::MediaIds> parse_datagram_header(std::span<const std::uint8_t> datagram) {
    auto header = vask::common::voice::split_datagram(datagram);
    if (!header.ok()) return std::nullopt;
    return header->media_ids;
}

std::size_t route_datagram(const DownstreamSink& sink, const ConnectionShared& shared,
                           const vask::common::Bytes& datagram) {
    // The one split of the header on the way in: it travels with the datagram to the decryption.
    auto header = vask::common::voice::split_datagram(datagram.span());
    if (!header.ok()) {
        KAVO_LOG(Warn, worker::log_target, "received datagram with invalid header fragment");
        return 0;
    }
    const vask::common::voice::MediaIds* ids = &header->media_ids;
    // Every id looked up under one taking of the table's lock; the sink is called after it is released.
    std::array<std::optional<std::pair<RoomHandle, std::uint64_t>>, 4> sources;
    shared.media_sources.find_each(ids->span(), sources);
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const std::uint16_t media_id = (*ids)[i];
        auto& source = sources[i];
        if (!source) {
            KAVO_LOG(Warn, worker::log_target, "no media source for media_id " + std::to_string(media_id));
            continue;
        }
        sink.deliver(DownstreamEvent{
            DownstreamEvent::Datagram{media_id, source->second, std::move(source->first), datagram, *header}});
        ++delivered;
    }
    return delivered;
}

asio::awaitable<void> run_datagrams(std::shared_ptr<DownstreamSink> sink, std::shared_ptr<ConnectionShared> shared,
                                    vask::common::quic::Connection connection) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t in_a_row = 0;
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram.ok()) co_return;  // the connection has ended
        route_datagram(*sink, *shared, *datagram);
        if (++in_a_row == datagram_batch) {
            in_a_row = 0;
            // Queued datagrams complete a read without waiting: let the other tasks of the thread run.
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

}  // namespace vask::client_lib::downstream
