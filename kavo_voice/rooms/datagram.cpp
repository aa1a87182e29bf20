// KavoDatagram: a received voice datagram as Python sees it; `data` is a new bytes copy on every read.
#include "kavo_voice/rooms/datagram.h"

#include <string>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;
using routing::DatagramRecord;

namespace {

// The record is stored inside the Python object, and every property reads from it.
struct PyDatagram {
    DatagramRecord record;
};

// The three id getters convert the record's integer fields to Python ints through to_py_u64.
PyObject* get_room_ref(PyObject* self, void*) {
    return read_with<PyDatagram>(self, [](PyDatagram& d) { return to_py_u64(d.record.room_ref); });
}
PyObject* get_peer_id(PyObject* self, void*) {
    return read_with<PyDatagram>(self, [](PyDatagram& d) { return to_py_u64(d.record.peer_id); });
}
PyObject* get_media_id(PyObject* self, void*) {
    return read_with<PyDatagram>(self, [](PyDatagram& d) { return to_py_u64(d.record.media_id); });
}
// Builds a new bytes object from the record's span on every access. Two reads of data return
// separate objects with equal contents.
PyObject* get_data(PyObject* self, void*) {
    return read_with<PyDatagram>(self, [](PyDatagram& d) { return to_py_bytes(d.record.data.span()); });
}

// Shows peer_id, media_id and only the data length, leaving out room_ref and the bytes themselves.
// For example, peer 7, media 2 and 160 bytes give "KavoDatagram(peer_id=7, media_id=2, len=160)".
PyObject* datagram_repr(PyObject* self) {
    return read_with<PyDatagram>(self, [](PyDatagram& d) {
        std::string text = "KavoDatagram(peer_id=" + std::to_string(d.record.peer_id) +
                           ", media_id=" + std::to_string(d.record.media_id) +
                           ", len=" + std::to_string(d.record.data.size()) + ")";
        return to_py_str(text);
    });
}

}  // namespace

// Returns nullptr without wrapping if the class cannot be built.
PyObject* make_datagram(const DatagramRecord& record) {
    if (datagram_type() == nullptr) return nullptr;
    return wrap<PyDatagram>(PyDatagram{record});
}

// Built once and then served from ClassSlot. datagram_stream_type calls this first, so the
// stream's item type exists before the stream type.
PyTypeObject* datagram_type() {
    if (ClassSlot<PyDatagram>::type != nullptr) return ClassSlot<PyDatagram>::type;
    ClassSpec spec{"KavoDatagram",
                   "A voice datagram received from a peer.\n\n"
                   "Example:\n"
                   "    async for datagram in room.datagrams():\n"
                   "        if datagram.peer_id == speaker and datagram.media_id in decoders:\n"
                   "            decoders[datagram.media_id].push(datagram.data)\n",
                   nullptr};
    spec.properties = {
        {"room_ref", &get_room_ref, nullptr, "builtins.int", "The room reference ID"},
        {"peer_id", &get_peer_id, nullptr, "builtins.int", "The peer ID of the sender"},
        {"media_id", &get_media_id, nullptr, "builtins.int", "The media stream ID"},
        {"data", &get_data, nullptr, "builtins.bytes", "Get the raw datagram data as bytes."},
    };
    // Installs datagram_repr as the type's __repr__ slot.
    spec.extra_slots = {{Py_tp_repr, reinterpret_cast<void*>(&datagram_repr)}};
    return build_class_for<PyDatagram>(std::move(spec));
}

}  // namespace kavo_voice
