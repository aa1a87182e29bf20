#include "vask/client_lib/connection/worker.h"

#include "vask/client_lib/connection/shared.h"

namespace vask::client_lib::worker {

asio::awaitable<void> run(std::shared_ptr<ConnectionShared> shared, vask::common::Receiver<ConnectionCommand> commands) {
    shared->status.send(ConnectionStatus::closed("not built yet"));
    commands.close();
    co_return;
}

}  // namespace vask::client_lib::worker
