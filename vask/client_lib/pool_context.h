// PoolContext: the shared part of one connection pool: its command queue, the application's DownstreamSink and
// the pool's id. The ConnectionPool holds the only long-lived strong reference; the pool loop, every room task and
// every Connection hold it weakly and upgrade it for one operation at a time (a failed upgrade means the pool is
// gone). Releasing the last strong reference queues PoolCommand::Shutdown and closes the queue's last sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "vask/common/async/queue.h"
#include "vask/common/async/watch.h"

namespace vask::client_lib {

class DownstreamSink;  // downstream.h
struct PoolCommand;    // pool_command.h

class PoolContext {
public:
    PoolContext(common::Sender<PoolCommand> commands, std::shared_ptr<DownstreamSink> sink, std::uint64_t id,
                common::WatchReceiver<bool> closing, std::chrono::milliseconds gateway_limit);
    ~PoolContext();
    PoolContext(const PoolContext&) = delete;
    PoolContext& operator=(const PoolContext&) = delete;

    // Queues a command for the pool loop; false (the command dropped) once the loop's queue is closed.
    bool send(PoolCommand command) const;
    const std::shared_ptr<DownstreamSink>& sink() const { return sink_; }
    std::uint64_t id() const { return id_; }
    // True (or closed) once the pool has begun to shut down: rooms still connecting give up then.
    const common::WatchReceiver<bool>& closing() const { return closing_; }
    // How long a room's gateway exchange may take.
    std::chrono::milliseconds gateway_limit() const { return gateway_limit_; }

private:
    common::Sender<PoolCommand> commands_;
    std::shared_ptr<DownstreamSink> sink_;
    std::uint64_t id_;
    common::WatchReceiver<bool> closing_;
    std::chrono::milliseconds gateway_limit_;
};

using WeakPoolContext = std::weak_ptr<PoolContext>;

}  // namespace vask::client_lib
