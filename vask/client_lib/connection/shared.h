// ConnectionShared: the record one connection's handles, worker and datagram task share. The worker alone writes
// the status and fills the connection slot; rooms register media sources; any thread reads. Plain locks,
// each held for one operation only and never together: the status cell's, the media sources', the slot's.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "vask/client_lib/connection/media_sources.h"
#include "vask/client_lib/connection/server_address.h"
#include "vask/client_lib/connection/settings.h"
#include "vask/client_lib/connection/sink_source.h"
#include "vask/client_lib/connection/status.h"
#include "vask/common/async/watch.h"
#include "vask/common/net/quic/connection.h"

namespace vask::client_lib {

class RoomHandle;  // vask/client_lib/room_handle.h

struct ConnectionShared {
    ConnectionShared(ServerAddress server_address, SinkSource pool_link, ConnectionSettings worker_settings)
        : server(std::move(server_address)), pool(std::move(pool_link)), settings(std::move(worker_settings)) {}

    const ServerAddress server;
    const SinkSource pool;
    const ConnectionSettings settings;

    vask::common::WatchSender<ConnectionStatus> status{ConnectionStatus{}};
    MediaSources media_sources;

    // The QUIC connection once the session is up; never emptied again.
    std::optional<vask::common::quic::Connection> connection() const {
        std::lock_guard lock(slot_mutex_);
        return slot_;
    }
    void fill_slot(const vask::common::quic::Connection& connection) {
        std::lock_guard lock(slot_mutex_);
        slot_ = connection;
    }

    // A close asked for while the worker is still setting the connection up ends the set-up at once, instead of
    // after it has finished or timed out. Any thread.
    void request_close() {
        std::function<void()> abort;
        {
            std::lock_guard lock(close_mutex_);
            close_requested_ = true;
            abort = abort_setup_;
        }
        if (abort) abort();
    }
    // The worker's set-up registers how to abort it; false when a close has been asked for already.
    bool arm_setup_abort(std::function<void()> abort) {
        std::lock_guard lock(close_mutex_);
        if (close_requested_) return false;
        abort_setup_ = std::move(abort);
        return true;
    }
    void disarm_setup_abort() {
        std::function<void()> released;
        std::lock_guard lock(close_mutex_);
        released.swap(abort_setup_);
    }

    // For the datagram task: the room and peer registered for a media id.
    std::optional<std::pair<RoomHandle, std::uint64_t>> media_source(std::uint16_t media_id) const;

private:
    mutable std::mutex slot_mutex_;
    std::optional<vask::common::quic::Connection> slot_;
    std::mutex close_mutex_;
    bool close_requested_ = false;
    std::function<void()> abort_setup_;
};

}  // namespace vask::client_lib
