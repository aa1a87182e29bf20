// KavoRpcStream: every stream of one room reads the room's one RPC queue; each frame goes to one of them.
#include "kavo_voice/rooms/rpc_stream.h"

#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/rooms/stream_next.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Each stream object holds only a shared pointer to its room's RPC inbox. Every stream made for
// one room shares that inbox, so a frame goes to whichever pending call takes it first and no
// other stream sees it.
struct PyRpcStream {
    std::shared_ptr<routing::RpcInbox> inbox;
};

PyObject* rpc_stream_aiter(PyObject* self) { return Py_NewRef(self); }

// The inbox pointer is copied while the object is held under shared access, and that access ends
// before next_item runs. The object is therefore not held while the call polls or parks on the
// queue. A failed access returns null.
PyObject* rpc_stream_anext(PyObject* self) {
    std::shared_ptr<routing::RpcInbox> inbox;
    {
        Use<PyRpcStream> use(self, Access::Shared);
        if (!use) return nullptr;
        inbox = use->inbox;
    }
    return next_item<TakenRpc, routing::RpcInbox, vask::common::Bytes>(inbox);
}

}  // namespace

PyObject* make_rpc_stream(std::shared_ptr<routing::RpcInbox> inbox) {
    // The class is built before the first wrap, so a failed build returns null and no object is
    // made.
    if (rpc_stream_type() == nullptr) return nullptr;
    return wrap<PyRpcStream>(PyRpcStream{std::move(inbox)});
}

PyTypeObject* rpc_stream_type() {
    // The built class is kept in ClassSlot, so each later call returns the same type object
    // without building it again.
    if (ClassSlot<PyRpcStream>::type != nullptr) return ClassSlot<PyRpcStream>::type;
    ClassSpec spec{"KavoRpcStream",
                   "Async iterator for RPCs only.\n\n"
                   "Yields every RPC frame the room receives (requests and notifications of the server, the room's\n"
                   "status reports) as plain Python values, e.g. [2, \"MessageReceived\", {...}].\n\n"
                   "Example:\n"
                   "    async for rpc in room.rpcs():\n"
                   "        if rpc[0] == 2 and rpc[1] == \"MessageReceived\":\n"
                   "            print(rpc[2][\"sender_peer_id\"], rpc[2][\"message\"])\n",
                   nullptr};
    // `__aiter__` hands back the stream itself, and `__anext__` returns one awaitable per call.
    spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(&rpc_stream_aiter)},
                        {Py_am_anext, reinterpret_cast<void*>(&rpc_stream_anext)}};
    spec.stub_extra = {{"def __aiter__(self) -> KavoRpcStream: ..."},
                       {"def __anext__(self) -> typing.Awaitable[typing.Any]: ..."}};
    return build_class_for<PyRpcStream>(std::move(spec));
}

}  // namespace kavo_voice
