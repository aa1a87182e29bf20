// The awaitable of a stream's `__anext__`: an iterator over the future's own await iterator that marks the item
// taken when the await returns its value, and cancels the call's slot (its item goes back) when an exception is
// thrown in first, when it is closed, or when it is dropped untaken.
#include "kavo_voice/bridge/item_awaitable.h"

#include <new>

#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/method_names.h"

namespace kavo_voice::bridge {

using binding::PyRef;

namespace {

struct ItemAwaitable {
    PyObject_HEAD
    PyObject* future;
    PyObject* iterator;  // the future's await iterator, made when awaited
    std::shared_ptr<ItemSlot>* item;
};

ItemAwaitable* self_of(PyObject* object) { return reinterpret_cast<ItemAwaitable*>(object); }

// The awaiting code will not take a value from this call: the item (taken, or delivered and not taken) goes
// back to its queue, and a value set later is not delivered.
void give_back_untaken(ItemAwaitable* self) {
    if (self->item != nullptr && *self->item) (*self->item)->cancel();
}

PyObject* ensure_iterator(ItemAwaitable* self) {
    if (self->iterator == nullptr) {
        PyObject* await = PyObject_CallMethodNoArgs(self->future, method_names().await);
        if (await == nullptr) return nullptr;
        self->iterator = await;
    }
    return self->iterator;
}

// Sets asyncio.CancelledError; null.
PyObject* raise_cancelled() {
    static PyObject* cancelled_error = nullptr;  // kept for the process
    if (cancelled_error == nullptr) {
        PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
        if (cancelled_error == nullptr) return nullptr;
    }
    PyErr_SetNone(cancelled_error);
    return nullptr;
}

// One step of the await (the send slot: an `await` in a coroutine comes here): the yielded future, or the value
// returned.
PySendResult send_step(ItemAwaitable* self, PyObject* value, PyObject** result) {
    *result = nullptr;
    // An awaiting that was cancelled gave the item back to its queue, where another call may take it: awaiting
    // this call again must not deliver it a second time.
    if (self->item != nullptr && *self->item && (*self->item)->handed_back()) {
        raise_cancelled();
        return PYGEN_ERROR;
    }
    PyObject* iterator = ensure_iterator(self);
    if (iterator == nullptr) return PYGEN_ERROR;
    PySendResult sent = PyIter_Send(iterator, value, result);
    // The value is returned to the awaiting code: taken.
    if (sent == PYGEN_RETURN && self->item != nullptr && *self->item) (*self->item)->taken();
    return sent;
}

// The same step as an iterator's: null with StopIteration(value) when the value is returned.
PyObject* step(ItemAwaitable* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult sent = send_step(self, value, &result);
    if (sent == PYGEN_NEXT) return result;
    if (sent == PYGEN_ERROR) return nullptr;
    PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, result));
    Py_DECREF(result);
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

PySendResult awaitable_am_send(PyObject* object, PyObject* value, PyObject** result) {
    return send_step(self_of(object), value != nullptr ? value : Py_None, result);
}

PyObject* awaitable_await(PyObject* object) {
    ItemAwaitable* self = self_of(object);
    Py_CLEAR(self->iterator);  // each await starts over; a done future answers at once
    return Py_NewRef(object);
}

PyObject* awaitable_next(PyObject* object) { return step(self_of(object), Py_None); }

PyObject* awaitable_send(PyObject* object, PyObject* value) { return step(self_of(object), value); }

PyObject* awaitable_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    ItemAwaitable* self = self_of(object);
    // Cancelled (or failed) while the value waits to be taken: the item goes back.
    give_back_untaken(self);
    PyObject* iterator = ensure_iterator(self);
    if (iterator == nullptr) return nullptr;
    PyRef method = PyRef::steal(PyObject_GetAttrString(iterator, "throw"));
    if (!method) return nullptr;
    return PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr);
}

PyObject* awaitable_close(PyObject* object, PyObject*) {
    ItemAwaitable* self = self_of(object);
    give_back_untaken(self);
    if (self->iterator != nullptr) {
        PyRef closed = PyRef::steal(PyObject_CallMethod(self->iterator, "close", nullptr));
        if (!closed) return nullptr;
    }
    Py_RETURN_NONE;
}

// Future-like inspection: the attributes of the future (done, result, cancel, add_done_callback, ...).
PyObject* awaitable_getattro(PyObject* object, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(object, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(self_of(object)->future, name);
}

int awaitable_traverse(PyObject* object, visitproc visit, void* arg) {
    ItemAwaitable* self = self_of(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->future);
    Py_VISIT(self->iterator);
    return 0;
}

int awaitable_clear(PyObject* object) {
    ItemAwaitable* self = self_of(object);
    Py_CLEAR(self->iterator);
    Py_CLEAR(self->future);
    return 0;
}

void awaitable_dealloc(PyObject* object) {
    ItemAwaitable* self = self_of(object);
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    // Dropped without its value taken: the item goes back, and the call's wait ends. A value that was taken came
    // from a future that is done: nothing to cancel.
    const bool taken = self->item != nullptr && *self->item && (*self->item)->was_taken();
    give_back_untaken(self);
    if (self->future != nullptr && !taken) {
        PyObject *error_type, *error_value, *error_tb;
        PyErr_Fetch(&error_type, &error_value, &error_tb);
        PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(self->future, method_names().cancel));
        if (!cancelled) PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_tb);
    }
    delete self->item;
    self->item = nullptr;
    awaitable_clear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef awaitable_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(awaitable_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(awaitable_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* awaitable_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_am_await, reinterpret_cast<void*>(&awaitable_await)},
            {Py_am_send, reinterpret_cast<void*>(&awaitable_am_send)},
            {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(&awaitable_next)},
            {Py_tp_methods, awaitable_methods},
            {Py_tp_getattro, reinterpret_cast<void*>(&awaitable_getattro)},
            {Py_tp_traverse, reinterpret_cast<void*>(&awaitable_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&awaitable_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&awaitable_dealloc)},
            {Py_tp_doc, const_cast<char*>("The awaitable of a kavo_voice stream's __anext__.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"kavo_voice.ItemAwaitable", sizeof(ItemAwaitable), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return type;
}

}  // namespace

PyObject* item_awaitable(PyObject* future, std::shared_ptr<ItemSlot> slot) {
    if (future == nullptr) return nullptr;
    PyRef owned = PyRef::steal(future);
    PyTypeObject* type = awaitable_type();
    if (type == nullptr) return nullptr;
    auto* self = PyObject_GC_New(ItemAwaitable, type);
    if (self == nullptr) return nullptr;
    self->future = owned.release();
    self->iterator = nullptr;
    self->item = new (std::nothrow) std::shared_ptr<ItemSlot>(std::move(slot));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace kavo_voice::bridge
