// KavoRoom: the room's identity and join state, the awaitable join, sending datagrams (sealed when the room has
// a cipher) and RPCs, the connection statistics, closing, and the two receive streams. Releasing it leaves the
// room (RoomRecord).
#include "kavo_voice/rooms/room.h"

#include <exception>
#include <memory>
#include <string>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/bridge/awaitable.h"
#include "kavo_voice/error.h"
#include "kavo_voice/rooms/connection_stats.h"
#include "kavo_voice/rooms/datagram_stream.h"
#include "kavo_voice/rooms/room_record.h"
#include "kavo_voice/rooms/rpc_stream.h"
#include "kavo_voice/rooms/rpc_value.h"
#include "uxo/crypto/room/poisoning_mutex.h"

namespace kavo_voice {

using namespace binding;
using routing::RoomClosed;
using routing::RoomJoined;
using routing::RoomState;

namespace {

struct PyRoom {
    // Owned through a unique_ptr, so the record's address stays fixed for the pointers record_of
    // returns. The record lives exactly as long as the Python object.
    std::unique_ptr<RoomRecord> record;
};

// The room's record for one call (the object keeps it alive).
RoomRecord* record_of(PyObject* self) {
    // The returned pointer is valid only while self is alive. Callers use it within the one call
    // and do not keep it.
    Use<PyRoom> use(self, Access::Shared);
    if (!use) return nullptr;
    return use->record.get();
}

// ---------------------------------------------------------------------------------------------------------
// joined()

class JoinedValue : public bridge::Payload {
public:
    // Holds its own copy of the joined state, so the result stays the same even after the room's
    // state changes.
    explicit JoinedValue(RoomJoined joined) : joined_(std::move(joined)) {}
    PyObject* to_python() override {
        // The list is held by a PyRef, so an early return on a failed conversion releases it.
        PyRef ids = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(joined_.media_ids.size())));
        if (!ids) return nullptr;
        for (std::size_t i = 0; i < joined_.media_ids.size(); ++i) {
            PyObject* id = to_py_u64(joined_.media_ids[i]);
            if (id == nullptr) return nullptr;
            // PyList_SET_ITEM takes over id's reference.
            PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id);
        }
        // "N" takes over the new int from to_py_u64, and "O" adds a reference to the list that ids
        // then drops. Example: own peer 7 with media ids 3 and 4 gives (7, [3, 4]).
        return Py_BuildValue("(NO)", to_py_u64(joined_.own_peer_id), ids.get());
    }

private:
    RoomJoined joined_;
};

// The outcome a state gives, if it is final for joined(): Joined or Closed.
std::optional<bridge::Outcome> joined_outcome(const RoomState& state) {
    // Any state other than Joined or Closed gives nothing, and the caller keeps waiting.
    if (auto* joined = std::get_if<RoomJoined>(&state)) {
        return bridge::Outcome::value(std::make_shared<JoinedValue>(*joined));
    }
    if (auto* closed = std::get_if<RoomClosed>(&state)) {
        // The cell holds only the current state. A room that joined and has since closed therefore
        // also fails here with JoinFailed and the close reason.
        return bridge::Outcome::error(VoiceError{VoiceError::Kind::JoinFailed, closed->reason}.fmt());
    }
    return std::nullopt;
}

// The receiver is taken by value and owned by the coroutine for as long as it waits.
asio::awaitable<bridge::Outcome> wait_joined(vask::common::WatchReceiver<RoomState> state) {
    for (;;) {
        // The current state is checked before each wait, so a final state reached before the first
        // wait is not missed.
        if (auto outcome = joined_outcome(state.borrow_and_update())) co_return std::move(*outcome);
        // The cell closes when the room object is released (its registry entry goes).
        if (!co_await state.changed()) co_return bridge::Outcome::error(VoiceError{VoiceError::Kind::RoomClosed, {}}.fmt());
    }
}

const Signature joined_sig{"KavoRoom", "joined", CallKind::Method, {},
                           "typing.Awaitable[typing.Tuple[builtins.int, typing.List[builtins.int]]]"};

PyObject* room_joined(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(joined_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // The registry entry is looked up by the handle's id. A room with no entry gives an empty
    // result.
    auto state = record->registry->subscribe_state(record->handle.id());
    // With no registry entry there is no state to wait on, so the call raises at once instead of
    // returning an awaitable.
    if (!state) return VoiceError{VoiceError::Kind::RoomClosed, {}}.into_py_err().restore();
    // An already final state gives a completed awaitable, and no coroutine is started.
    if (auto outcome = joined_outcome(state->borrow())) return bridge::ready(std::move(*outcome));
    return bridge::run(wait_joined(std::move(*state)));
}

// ---------------------------------------------------------------------------------------------------------
// Sending

const Signature send_datagram_sig{"KavoRoom", "send_datagram", CallKind::Method, {{"data", "builtins.bytes"}}, "None"};

PyObject* room_send_datagram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(send_datagram_sig, args, nargs, kwnames, a)) return nullptr;
    // Only bytes and its subclasses pass; bytearray or memoryview raise a cast error naming data.
    if (!PyBytes_Check(a[0])) {
        raise_cast_error(a[0], "PyBytes");
        return prefix_argument_error("data");
    }
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // The span views the bytes object's buffer without copying; a[0] stays alive for the call.
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    vask::common::Bytes datagram;
    // crypto is set only when the join bound a cipher to this room. Every other room sends the
    // bytes unsealed.
    if (record->crypto) {
        try {
            auto sealed = record->crypto->seal_datagram(data);
            // If sealing fails, the cipher error is raised and nothing is sent.
            if (!sealed) return crypto_error_to_py_err(sealed.error().fmt()).restore();
            datagram = vask::common::Bytes(std::move(*sealed));
        } catch (const std::exception& e) {
            return raise_internal_failure(std::string("KavoRoom.send_datagram: ") + e.what());
        }
    } else {
        // Copied, because the outgoing datagram must outlive the Python buffer that the span
        // views.
        datagram = vask::common::Bytes::copy_from(data);
    }
    // Returns None without waiting; whether the datagram left is not reported here.
    record->handle.send_datagram(std::move(datagram));
    Py_RETURN_NONE;
}

const Signature send_rpc_sig{"KavoRoom", "send_rpc", CallKind::Method, {{"rpc", "typing.Any"}}, "None"};

PyObject* room_send_rpc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(send_rpc_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    vask::common::BytesMut frame;
    // On a false result nothing is sent, and null is returned.
    if (!python_to_rpc_frame(a[0], frame)) return nullptr;
    record->handle.send_rpc(vask::common::Bytes(std::move(frame)));
    Py_RETURN_NONE;
}

const Signature close_sig{"KavoRoom", "close", CallKind::Method, {}, "None"};

PyObject* room_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(close_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // Only the handle is closed. The record, its inboxes and the registry entry stay, so the
    // streams and properties keep working.
    record->handle.close();
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------------------
// Streams and the context manager

const Signature datagrams_sig{"KavoRoom", "datagrams", CallKind::Method, {}, "KavoDatagramStream"};

PyObject* room_datagrams(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(datagrams_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // Each call makes a new stream object over the room's shared datagram inbox.
    return make_datagram_stream(record->datagrams);
}

const Signature rpcs_sig{"KavoRoom", "rpcs", CallKind::Method, {}, "KavoRpcStream"};

PyObject* room_rpcs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(rpcs_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // Each call makes a new stream object over the room's shared RPC inbox.
    return make_rpc_stream(record->rpcs);
}

const Signature enter_sig{"KavoRoom", "__enter__", CallKind::Method, {}, "None"};

PyObject* room_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(enter_sig, args, nargs, kwnames, a)) return nullptr;
    // Only checks that the room object can be used. The with target is None, not the room.
    if (record_of(self) == nullptr) return nullptr;
    Py_RETURN_NONE;
}

const Signature exit_sig{"KavoRoom", "__exit__", CallKind::Method,
                         {{"_exc_type", "typing.Any"}, {"_exc_val", "typing.Any"}, {"_exc_tb", "typing.Any"}},
                         "None"};

PyObject* room_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!parse_fastcall(exit_sig, args, nargs, kwnames, a)) return nullptr;
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    // Same effect as close().
    record->handle.close();
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------------------
// Properties

PyObject* get_id(PyObject* self, void*) {
    RoomRecord* record = record_of(self);
    // This is the same reference that keys the room's entry in the registry.
    return record == nullptr ? nullptr : to_py_u64(record->handle.id());
}
PyObject* get_name(PyObject* self, void*) {
    RoomRecord* record = record_of(self);
    return record == nullptr ? nullptr : to_py_str(record->handle.room_id());
}

template <class F>
PyObject* with_joined(PyObject* self, F&& read) {
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    auto joined = record->registry->joined_info(record->handle.id());
    if (!joined) Py_RETURN_NONE;
    return read(*joined);
}
PyObject* get_customer(PyObject* self, void*) {
    return with_joined(self, [](const RoomJoined& j) { return to_py_str(j.customer); });
}
PyObject* get_own_peer_id(PyObject* self, void*) {
    return with_joined(self, [](const RoomJoined& j) { return to_py_u64(j.own_peer_id); });
}
PyObject* get_media_ids(PyObject* self, void*) {
    return with_joined(self, [](const RoomJoined& j) -> PyObject* {
        // A raw list is used here, so it is released by hand when an element fails to convert.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(j.media_ids.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < j.media_ids.size(); ++i) {
            PyObject* id = to_py_u64(j.media_ids[i]);
            if (id == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
        }
        return list;
    });
}
PyObject* get_stats(PyObject* self, void*) {
    RoomRecord* record = record_of(self);
    if (record == nullptr) return nullptr;
    auto stats = record->handle.stats();
    // None when the handle gives no statistics.
    if (!stats) Py_RETURN_NONE;
    return make_connection_stats(*stats);
}
PyObject* get_dropped_datagrams(PyObject* self, void*) {
    RoomRecord* record = record_of(self);
    // The sum of both inboxes' drop counts. Example: 3 dropped datagrams and 1 dropped RPC frame
    // give 4.
    return record == nullptr ? nullptr : to_py_u64(record->datagrams->dropped() + record->rpcs->dropped());
}

}  // namespace

std::shared_ptr<uxo::crypto::RoomCrypto> room_crypto_for_test(PyObject* room) {
    // Any object that is not a KavoRoom gives null without reaching record_of.
    if (!is_instance<PyRoom>(room)) return nullptr;
    RoomRecord* record = record_of(room);
    return record == nullptr ? nullptr : record->crypto;
}

PyObject* make_room(RoomRecord record) {
    // If the type cannot be built, the record passed in is destroyed on return. pool_join_room
    // builds the type before joining, so this path is not reached from there.
    if (room_type() == nullptr) return nullptr;
    // The record moves into its own heap allocation inside the new object.
    return wrap<PyRoom>(PyRoom{std::make_unique<RoomRecord>(std::move(record))});
}

PyTypeObject* room_type() {
    // Built once and cached. Later calls return the cached type.
    if (ClassSlot<PyRoom>::type != nullptr) return ClassSlot<PyRoom>::type;
    // The types that stats, datagrams() and rpcs() return are built first. If any of them fails,
    // KavoRoom is not built.
    if (connection_stats_type() == nullptr || datagram_stream_type() == nullptr || rpc_stream_type() == nullptr) {
        return nullptr;
    }
    // No constructor signature is given; instances in this code come from make_room.
    ClassSpec spec{"KavoRoom",
                   "A room joined through a KavoConnectionPool.\n\n"
                   "Releasing the object leaves the room; close() (or leaving a with block) ends it at once.\n\n"
                   "Example:\n"
                   "    room = pool.join_room(gateway, token)\n"
                   "    peer_id, media_ids = await room.joined()\n"
                   "    room.send_rpc([2, \"SendMessage\", {\"target_peer_ids\": None, \"message\": b\"hi\"}])\n"
                   "    async for rpc in room.rpcs():\n"
                   "        print(rpc)\n",
                   nullptr};
    spec.properties = {
        {"id", &get_id, nullptr, "builtins.int", "Get the room's unique reference ID."},
        {"name", &get_name, nullptr, "builtins.str", "Get the room name."},
        {"customer", &get_customer, nullptr, "typing.Optional[builtins.str]", "Get the current room customer if joined."},
        {"own_peer_id", &get_own_peer_id, nullptr, "typing.Optional[builtins.int]",
         "Get the current peer ID for this client if joined."},
        {"media_ids", &get_media_ids, nullptr, "typing.Optional[typing.List[builtins.int]]",
         "Get the current media IDs for this client if joined."},
        {"stats", &get_stats, nullptr, "typing.Optional[KavoConnectionStats]",
         "Get current connection statistics for the room, if available."},
        {"dropped_datagrams", &get_dropped_datagrams, nullptr, "builtins.int",
         "Get the number of received datagrams dropped because nobody read them.\n\n"
         "The room keeps the latest few seconds of voice per media stream until datagrams() reads them,\n"
         "and the latest 32 MiB of RPC frames until rpcs() reads them; RPC frames dropped beyond that\n"
         "count here too."},
    };
    spec.methods = {
        {&joined_sig, &room_joined,
         "Wait until the room is joined.\n\n"
         "Returns:\n    A tuple (own peer id, media ids)\n\n"
         "Raises:\n    KavoError: If the room closed before it was joined, or the room object was released"},
        {&send_datagram_sig, &room_send_datagram,
         "Send one voice datagram (as KavoEncoder.pop makes it) to the room.\n\n"
         "It goes out at once on the room's connection, sealed when the room has a cipher; without a\n"
         "connection it is dropped.\n\n"
         "Raises:\n    KavoError: If the cipher cannot seal it"},
        {&send_rpc_sig, &room_send_rpc,
         "Send one RPC frame, given as a Python value: [0, id, method, params] or [2, method, params].\n\n"
         "Raises:\n    TypeError: For a value that has no MessagePack form\n"
         "    KavoError: For a value that is not an RPC frame (\"invalid rpc format: ...\")"},
        {&close_sig, &room_close, "Leave the room. The object and its streams stay usable for what was received."},
        {&datagrams_sig, &room_datagrams, "An asynchronous iterator over the room's incoming voice datagrams."},
        {&rpcs_sig, &room_rpcs, "An asynchronous iterator over the room's incoming RPCs, as Python values."},
        {&enter_sig, &room_enter, "Enter a with block (the target is None)."},
        {&exit_sig, &room_exit, "Leave a with block: close the room."},
    };
    return build_class_for<PyRoom>(std::move(spec));
}

}  // namespace kavo_voice
