// KavoConnectionPool: the room client's connection pool with its thread, the pool's room registry, joins, the
// shutdown and the asynchronous context manager.
#include "kavo_voice/rooms/pool.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/bridge/awaitable.h"
#include "kavo_voice/cipher/cipher.h"
#include "kavo_voice/error.h"
#include "kavo_voice/rooms/join.h"
#include "kavo_voice/rooms/room.h"
#include "kavo_voice/routing/event_sink.h"

namespace kavo_voice {

using namespace binding;
using vask::client_lib::ConnectionPool;

namespace {

// The pool's shared part: the registry and the pool slot, which holds the room client's pool from the
// construction until the first shutdown.
struct PoolState {
    // Created together with the state and shared: pool_new hands it to make_event_sink when the
    // pool is created, and every join passes it to join_room. A room's registration and the pool's
    // reports therefore meet in this one object.
    std::shared_ptr<routing::RoomRegistry> registry = std::make_shared<routing::RoomRegistry>();
    // Guards only the slot. pool_join_room holds it for the whole join, so a shutdown cannot take
    // the pool away while a join is using it.
    std::mutex slot_mutex;
    // Filled by pool_new and emptied by the first shutdown_pool. An empty slot makes join_room
    // raise PoolShutDown.
    std::unique_ptr<ConnectionPool> slot;
};

struct PyConnectionPool {
    // Held by shared pointer so that state_of can hand each call its own copy, which keeps the
    // state alive for the rest of that call.
    std::shared_ptr<PoolState> state;
};

// A null result means the Use guard refused the object. Every caller returns null at once on it.
std::shared_ptr<PoolState> state_of(PyObject* self) {
    Use<PyConnectionPool> use(self, Access::Shared);
    if (!use) return nullptr;
    return use->state;
}

// Empties the slot and stops the pool, waiting for its thread with the interpreter lock released (the pool
// thread never takes it). A second call finds the slot empty and returns at once.
void shutdown_pool(PoolState& state) {
    // The pool is moved out under the lock and stopped outside it. A join that comes during the
    // wait therefore finds the slot empty and raises PoolShutDown, instead of blocking on the
    // mutex for the whole shutdown.
    std::unique_ptr<ConnectionPool> pool;
    {
        std::lock_guard lock(state.slot_mutex);
        pool = std::move(state.slot);
    }
    if (!pool) return;
    // No Python object may be touched between these two macros.
    Py_BEGIN_ALLOW_THREADS
    pool->shutdown();
    // The reset stays inside the released region, so the pool's destructor also runs without the
    // interpreter lock.
    pool.reset();
    Py_END_ALLOW_THREADS
}

const Signature pool_new_sig{"KavoConnectionPool", "KavoConnectionPool", CallKind::Constructor, {},
                             "KavoConnectionPool"};

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    // The constructor has no parameters, so this only checks the given arguments against that
    // empty signature.
    if (!parse_tuple(pool_new_sig, args, kwargs, a)) return nullptr;
    auto state = std::make_shared<PoolState>();
    try {
        // The sink is built from the registry before the pool exists, so it is ready for the
        // pool's first report. A C++ exception from create is turned into a Python error here
        // instead of crossing into the interpreter.
        state->slot = std::make_unique<ConnectionPool>(ConnectionPool::create(routing::make_event_sink(state->registry)));
    } catch (const std::exception& e) {
        return raise_internal_failure(std::string("the connection pool cannot start: ") + e.what());
    }
    return wrap_into<PyConnectionPool>(type, PyConnectionPool{std::move(state)});
}

// `position`: any sequence of exactly three elements that convert to float; the first two are the position.
bool arg_position(PyObject* object, float& x, float& y) {
    // A str is itself a sequence, so it is refused first. Otherwise "abc" would pass the length
    // check as three elements.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_cast_error(object, "Sequence");
        prefix_argument_error("position");
        return false;
    }
    // The elements are copied once into a tuple, so the length and the items come from one
    // snapshot. If the copy fails, its error is left set and the call returns false.
    PyRef items = PyRef::steal(PySequence_Tuple(object));
    if (!items) return false;
    // Example: [1.0, 2.0] raises "expected a sequence of 3 elements, got 2", with the position
    // prefix added.
    if (PyTuple_GET_SIZE(items.get()) != 3) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of 3 elements, got %zd", PyTuple_GET_SIZE(items.get()));
        prefix_argument_error("position");
        return false;
    }
    float values[3];
    // All three elements are converted, so a z that is not a float is rejected even though it is
    // never used.
    for (int i = 0; i < 3; ++i) {
        if (!arg_f32(PyTuple_GET_ITEM(items.get(), i), "position", values[i])) return false;
    }
    // values[2] (z) is dropped here.
    x = values[0];
    y = values[1];
    return true;
}

// The parameter order fixes the slots a[0] to a[5] that pool_join_room reads.
const Signature join_room_sig{"KavoConnectionPool", "join_room", CallKind::Method,
                              {{"gateway", "builtins.str"},
                               {"token", "builtins.str"},
                               {"room_name", "typing.Optional[builtins.str]", "None"},
                               {"user_data", "typing.Optional[builtins.bytes]", "None"},
                               {"position", "typing.Optional[typing.Sequence[builtins.float]]", "None"},
                               {"cipher", "typing.Optional[KavoCipher]", "None"}},
                              "KavoRoom"};

PyObject* pool_join_room(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (!parse_fastcall(join_room_sig, args, nargs, kwnames, a)) return nullptr;
    JoinArguments arguments;
    if (!arg_string(a[0], "gateway", arguments.gateway)) return nullptr;
    if (!arg_string(a[1], "token", arguments.token)) return nullptr;
    // A missing slot (null) and an explicit None both mean "not given".
    if (a[2] != nullptr && a[2] != Py_None) {
        std::string name;
        if (!arg_string(a[2], "room_name", name)) return nullptr;
        arguments.room_name = std::move(name);
    }
    if (a[3] != nullptr && a[3] != Py_None) {
        if (!PyBytes_Check(a[3])) {
            raise_cast_error(a[3], "PyBytes");
            return prefix_argument_error("user_data");
        }
        // The bytes are copied into user_data, so the join does not depend on the Python object
        // afterwards.
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[3]));
        arguments.user_data.assign(data, data + PyBytes_GET_SIZE(a[3]));
    }
    if (a[4] != nullptr && a[4] != Py_None && !arg_position(a[4], arguments.x, arguments.y)) return nullptr;
    if (a[5] != nullptr && a[5] != Py_None) {
        // cipher_type can fail to build the class; the null result is passed on.
        PyTypeObject* cipher_class = cipher_type();
        if (cipher_class == nullptr) return nullptr;
        if (!PyObject_TypeCheck(a[5], cipher_class)) {
            raise_cast_error(a[5], "KavoCipher");
            return prefix_argument_error("cipher");
        }
        // Only the cipher's shared state goes into the arguments. A null from cipher_state_of is
        // passed on as a failure.
        arguments.cipher = cipher_state_of(a[5]);
        if (!arguments.cipher) return nullptr;
    }
    // Every argument has been converted before the pool is looked at, so a bad argument raises
    // even on a pool that was shut down.
    std::shared_ptr<PoolState> state = state_of(self);
    if (!state) return nullptr;
    // The KavoRoom class is built before the join. Otherwise make_room could fail after the room
    // had already been handed to the pool thread.
    if (room_type() == nullptr) return nullptr;

    // An optional, because the Result is made inside the locked try block but read after the lock
    // has been released.
    std::optional<vask::common::Result<RoomRecord, VoiceError>> joined;
    try {
        std::lock_guard lock(state->slot_mutex);
        // Checked under the same lock that shutdown_pool takes, so the slot cannot empty between
        // this check and the join.
        if (!state->slot) return VoiceError{VoiceError::Kind::PoolShutDown, {}}.into_py_err().restore();
        joined.emplace(join_room(*state->slot, state->registry, std::move(arguments)));
    } catch (const std::exception& e) {
        return raise_internal_failure(std::string("KavoConnectionPool.join_room: ") + e.what());
    }
    // The join's error is turned into a Python error only after the lock is released.
    if (!*joined) return joined->error().into_py_err().restore();
    return make_room(std::move(**joined));
}

const Signature shutdown_sig{"KavoConnectionPool", "shutdown", CallKind::Method, {}, "None"};

PyObject* pool_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(shutdown_sig, args, nargs, kwnames, a)) return nullptr;
    std::shared_ptr<PoolState> state = state_of(self);
    if (!state) return nullptr;
    shutdown_pool(*state);
    Py_RETURN_NONE;
}

const Signature aenter_sig{"KavoConnectionPool", "__aenter__", CallKind::Method, {},
                           "typing.Awaitable[KavoConnectionPool]"};

PyObject* pool_aenter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(aenter_sig, args, nargs, kwnames, a)) return nullptr;
    // Only checks that the object can be used. Since the result is already known, no coroutine is
    // run.
    if (!state_of(self)) return nullptr;
    // The result is known now: a future that holds the pool itself.
    struct Self : bridge::Payload {
        explicit Self(PyObject* object) : object_(binding::PyRef::borrow(object)) {}
        // Each call returns a new reference to the same pool object.
        PyObject* to_python() override { return Py_NewRef(object_.get()); }
        binding::PyRef object_;
    };
    return bridge::ready(bridge::Outcome::value(std::make_shared<Self>(self)));
}

const Signature aexit_sig{"KavoConnectionPool", "__aexit__", CallKind::Method,
                          {{"_exc_type", "typing.Any"}, {"_exc_val", "typing.Any"}, {"_exc_tb", "typing.Any"}},
                          "typing.Awaitable[builtins.bool]"};

PyObject* pool_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!parse_fastcall(aexit_sig, args, nargs, kwnames, a)) return nullptr;
    std::shared_ptr<PoolState> state = state_of(self);
    if (!state) return nullptr;
    shutdown_pool(*state);  // at once, before the awaitable; an exception of the block then propagates
    struct False : bridge::Payload {
        PyObject* to_python() override { Py_RETURN_FALSE; }
    };
    // The result is always False, whatever the three parsed arguments are; they are never read.
    return bridge::ready(bridge::Outcome::value(std::make_shared<False>()));
}

}  // namespace

PyTypeObject* connection_pool_type() {
    // The class is built once and cached in ClassSlot. Later calls return the cached type.
    if (ClassSlot<PyConnectionPool>::type != nullptr) return ClassSlot<PyConnectionPool>::type;
    // KavoRoom is built first, because join_room returns one.
    if (room_type() == nullptr) return nullptr;
    ClassSpec spec{"KavoConnectionPool",
                   "Connection pool for KAVO rooms.\n\n"
                   "Owns the networking thread: rooms joined through one pool share its connections (one per\n"
                   "server). Use it as an asynchronous context manager, or call shutdown() when done.\n\n"
                   "Example:\n"
                   "    async with KavoConnectionPool() as pool:\n"
                   "        room = pool.join_room(\"https://gateway.example.com\", token)\n"
                   "        peer_id, media_ids = await room.joined()\n",
                   &pool_new_sig, &pool_new};
    spec.methods = {
        {&join_room_sig, &pool_join_room,
         "Join a room through the gateway with a signed room token.\n\n"
         "Returns at once; await KavoRoom.joined() for the join itself.\n\n"
         "Args:\n"
         "    gateway: Gateway address (\"https://\" is assumed when it names no scheme)\n"
         "    token: Room token (a JSON Web Token)\n"
         "    room_name: The room to join, when the token names several\n"
         "    user_data: Initial user data shown to the other peers\n"
         "    position: Initial position (x, y, z); z is not used\n"
         "    cipher: End-to-end encryption for this room\n\n"
         "Raises:\n    KavoError: If the pool was shut down, the cipher is bound to another room, or the\n"
         "        gateway, the token or the room name is not usable"},
        {&shutdown_sig, &pool_shutdown,
         "Shut the pool down: close every room and connection and stop the networking thread.\n\n"
         "Blocks until the thread has ended. A second call does nothing."},
        {&aenter_sig, &pool_aenter, "Enter the asynchronous context: the pool itself."},
        {&aexit_sig, &pool_aexit, "Leave the asynchronous context: shut the pool down."},
    };
    return build_class_for<PyConnectionPool>(std::move(spec));
}

// Unlike shutdown_pool, this leaves the pool in its slot. A later join_room still reaches the
// stopped pool, and join_room in join.cpp then sees the closed handle and calls close_unstarted.
bool stop_pool_thread_for_test(PyObject* pool) {
    std::shared_ptr<PoolState> state = state_of(pool);
    if (!state) return false;
    // The lock keeps joins and shutdown_pool out while the thread is stopped. The wait happens
    // with the interpreter lock held.
    std::lock_guard lock(state->slot_mutex);
    if (state->slot) state->slot->shutdown();  // the slot keeps the pool object, whose thread is gone
    return true;
}

}  // namespace kavo_voice
