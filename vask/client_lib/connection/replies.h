// JoinResult and TokenResult: the replies of a connection's two requests. A join answers with the room's RPC
// stream (server-opened, claimed by its id) or why the join failed; a reconnect-token request with the new token
// text or the request's failure. Named here on declared types only: code that opens a reply includes
// connection/join_error.h and vask/common/rpc/stream.h or async_rpc.h.
#pragma once

#include <string>

#include "vask/common/result.h"

namespace vask::common::rpc {
struct RpcStream;  // vask/common/rpc/stream.h
struct RpcError;   // vask/common/rpc/async_rpc.h
}  // namespace vask::common::rpc

namespace vask::client_lib {

struct JoinError;  // connection/join_error.h

// The reply of a join: the room's RPC stream (server-opened, claimed by its id) or why the join failed.
using JoinResult = vask::common::Result<vask::common::rpc::RpcStream, JoinError>;
// The reply of a reconnect-token request: the new token text or the request's failure.
using TokenResult = vask::common::Result<std::string, vask::common::rpc::RpcError>;

}  // namespace vask::client_lib
