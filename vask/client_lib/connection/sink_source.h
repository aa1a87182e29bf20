// SinkSource: how a connection's worker reaches the pool's sink once the session is up: the sink while the pool
// lives, null once the pool is gone (the connection then ends with "connection pool was already closed").
#pragma once

#include <functional>
#include <memory>

namespace vask::client_lib {

class DownstreamSink;  // vask/client_lib/downstream.h

using SinkSource = std::function<std::shared_ptr<DownstreamSink>()>;

}  // namespace vask::client_lib
