// IncomingStreams: the bidirectional streams the server opens on a connection, filed by stream id until a join
// claims them, and the dispatcher task that files them. A join whose answer names a stream that has not arrived
// waits for it in the table; both waits are bounded:
// - a stream that no join claims within the unclaimed-stream limit is closed and forgotten;
// - a claim whose stream does not arrive within its limit fails and leaves the table; should that stream come
//   later, it is closed on arrival.
// Closing the table (the connection ended) fails every waiting claim with the connection's reason at once and
// closes every stream still filed. One mutex, held for one scan or edit and never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "vask/client_lib/connection/join_error.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"
#include "vask/common/rpc/io_error.h"

namespace vask::client_lib {

// Both halves of a server-opened stream, positioned after its stream signal.
struct IncomingStream {
    std::uint64_t id = 0;
    vask::common::quic::SendStream send;
    vask::common::quic::RecvStream recv;
};

class IncomingStreams : public std::enable_shared_from_this<IncomingStreams> {
public:
    IncomingStreams(asio::any_io_executor executor, std::chrono::milliseconds unclaimed_limit);

    // Files a stream the server opened: hands it to the join waiting for its id, or keeps it (a second stream
    // with the id of one already kept is dropped). Dropped at once once the table is closed.
    void deliver(IncomingStream stream);

    // Claims the stream with this id, waiting up to `limit` for it to arrive. Fails with Message "stream is
    // already being awaited" when another join waits for it (that join stays), with Io and the connection's
    // reason once the table is closed, and with Io "room stream <id> did not arrive within <n> ms" when the
    // limit passes.
    asio::awaitable<vask::common::Result<IncomingStream, JoinError>> take(std::uint64_t id,
                                                                          std::chrono::milliseconds limit);

    // Fails every waiting claim with `reason`, closes every kept stream, and refuses all later streams and claims.
    void close(vask::common::rpc::IoError reason);

    // Counts for tests: streams kept, claims waiting.
    std::size_t arrived_count() const;
    std::size_t awaited_count() const;

private:
    struct Arrived {
        IncomingStream stream;
        std::unique_ptr<asio::steady_timer> expiry;  // destroyed (and so cancelled) with the entry
    };
    struct Awaited {
        vask::common::OneshotSender<IncomingStream> waiter;
    };
    struct Entry {
        std::uint64_t id = 0;
        std::uint64_t serial = 0;  // tells a later entry under the same id from this one
        std::variant<Arrived, Awaited> slot;
    };

    // The position of the entry with `id` (a linear scan), or none. Under the mutex.
    std::optional<std::size_t> find(std::uint64_t id) const;
    // Removes the entry at `index` by moving the last one into its place and returns it. Under the mutex.
    Entry remove_at(std::size_t index);
    void expire(std::uint64_t id, std::uint64_t serial);

    asio::any_io_executor executor_;
    const std::chrono::milliseconds unclaimed_limit_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_serial_ = 1;
    std::optional<vask::common::rpc::IoError> closed_;
    // Ids whose claims gave up waiting, the oldest forgotten beyond the bound.
    static constexpr std::size_t kMaxAbandoned = 1024;
    std::vector<std::uint64_t> abandoned_;
};

namespace worker {

// Accepts the streams the server opens for the session until the connection accepts no more, and files each in
// the table.
asio::awaitable<void> dispatch_incoming_streams(vask::common::quic::Connection connection,
                                                std::shared_ptr<IncomingStreams> incoming);

}  // namespace worker
}  // namespace vask::client_lib
