// KavoDatagramStream: every stream of one room reads the room's one datagram queue; each datagram goes to one of
// them.
#include "kavo_voice/rooms/datagram_stream.h"

#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/rooms/stream_next.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Several stream objects may hold the same inbox. Because they read one queue, a datagram taken by
// one stream is not seen by another.
struct PyDatagramStream {
    std::shared_ptr<routing::DatagramInbox> inbox;
};

// Returns the stream itself as a new reference, so `async for` iterates this object directly.
PyObject* datagram_stream_aiter(PyObject* self) { return Py_NewRef(self); }

// The inbox pointer is copied while shared access is held. That access ends with the inner block,
// before next_item is called, and the local copy keeps the inbox alive for that call.
PyObject* datagram_stream_anext(PyObject* self) {
    std::shared_ptr<routing::DatagramInbox> inbox;
    {
        Use<PyDatagramStream> use(self, Access::Shared);
        // If shared access to the object cannot be obtained, nullptr is returned and no wait is
        // started.
        if (!use) return nullptr;
        inbox = use->inbox;
    }
    return next_item<TakenDatagram, routing::DatagramInbox, routing::DatagramRecord>(inbox);
}

}  // namespace

PyObject* make_datagram_stream(std::shared_ptr<routing::DatagramInbox> inbox) {
    if (datagram_stream_type() == nullptr) return nullptr;
    return wrap<PyDatagramStream>(PyDatagramStream{std::move(inbox)});
}

PyTypeObject* datagram_stream_type() {
    if (ClassSlot<PyDatagramStream>::type != nullptr) return ClassSlot<PyDatagramStream>::type;
    // The stream yields KavoDatagram objects, so that type is built first. If it fails, the stream
    // type is not built.
    if (datagram_type() == nullptr) return nullptr;
    ClassSpec spec{"KavoDatagramStream", "Async iterator for datagrams only.", nullptr};
    spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(&datagram_stream_aiter)},
                        {Py_am_anext, reinterpret_cast<void*>(&datagram_stream_anext)}};
    // Declares the async-iterator signatures for the generated type stubs, which the slot entries
    // alone do not describe.
    spec.stub_extra = {{"def __aiter__(self) -> KavoDatagramStream: ..."},
                       {"def __anext__(self) -> typing.Awaitable[KavoDatagram]: ..."}};
    return build_class_for<PyDatagramStream>(std::move(spec));
}

}  // namespace kavo_voice
