// RPC values between Python and MessagePack: a received frame becomes plain Python values, and the value given
// to KavoRoom.send_rpc becomes the bytes of one frame.
//
//   MessagePack                received as                      sent from
//   nil, boolean               None, bool                       None, bool
//   integer                    int                              int from -2**63 to 2**64 - 1
//   float 32, float 64         float                            float (always float 64)
//   string                     str; bytes when not UTF-8        str
//   binary                     bytes                            bytes, bytearray
//   array                      list                             list, tuple, set, frozenset, other sequences
//   map                        dict (a repeated key: the last)  dict, other mappings
//   extension                  (type code, data) tuple          -
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "vask/common/bytes.h"

namespace kavo_voice {

// Values nest at most this deep, the outermost value being level 1.
inline constexpr std::size_t kRpcDepthLimit = 1024;

// One MessagePack value read from the start of the frame (bytes after it are ignored) as a new Python object.
// Null with KavoError set: "invalid msgpack format: " and the reader's reason (an empty or cut frame, nesting
// deeper than the limit: "depth limit exceeded"), or "failed to pythonize rpc: " and the reason (a map key
// that cannot be a dict key).
PyObject* rpc_to_python(std::span<const std::uint8_t> frame);

// The Python value as one MessagePack value, appended to `out`. False with an exception set: TypeError
// "unsupported type <name>" for a value of another kind, OverflowError for an int outside the 64-bit ranges,
// RecursionError for nesting too deep for the interpreter, or what the value raised while it was read; KavoError
// "invalid rpc format: " and the reason when a string, byte string or container is too long for MessagePack.
bool python_to_msgpack(PyObject* value, vask::common::BytesMut& out);

// python_to_msgpack, then the check that the bytes are one MessagePack-RPC frame (a request, notification or
// response as the room client reads it); a value that is not is refused with KavoError "invalid rpc format: "
// and the frame reader's reason, so that it never reaches the room.
bool python_to_rpc_frame(PyObject* value, vask::common::BytesMut& out);

}  // namespace kavo_voice
