// The pool context's queue end: sending commands, and the Shutdown its last strong reference leaves behind.
#include "vask/client_lib/pool_context.h"

#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/pool_command.h"

namespace vask::client_lib {

PoolContext::PoolContext(common::Sender<PoolCommand> commands, std::shared_ptr<DownstreamSink> sink, std::uint64_t id,
                         common::WatchReceiver<bool> closing, std::chrono::milliseconds gateway_limit)
    : commands_(std::move(commands)),
      sink_(std::move(sink)),
      id_(id),
      closing_(std::move(closing)),
      gateway_limit_(gateway_limit) {}

PoolContext::~PoolContext() {
    // The last strong reference going stops the pool, if nothing has yet.
    if (!commands_.is_closed()) commands_.send(PoolCommand{PoolCommand::Shutdown{}});
}

bool PoolContext::send(PoolCommand command) const { return commands_.send(std::move(command)); }

}  // namespace vask::client_lib
