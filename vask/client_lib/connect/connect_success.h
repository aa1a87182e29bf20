// ConnectSuccess: what a successful connect (connect/connect.h) hands the room task: the pooled connection it
// joined through and the room's stream.
#pragma once

#include "vask/client_lib/connection/handle.h"
#include "vask/common/rpc/stream.h"

namespace vask::client_lib {

struct ConnectSuccess {
    Connection connection;
    common::rpc::RpcStream stream;
};

}  // namespace vask::client_lib
