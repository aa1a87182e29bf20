// Test entry point (reached through ctypes): a thread that holds a reference in one of our frames while it waits
// for the interpreter lock, as the completion thread does inside `call_soon_threadsafe`. When the interpreter
// finalizes meanwhile, it ends the thread inside the wait and the unwind runs our destructors without the lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <thread>

#include "kavo_voice/binding/py_ref.h"

// Called with the interpreter lock held: makes an object whose only reference is a PyRef in this frame, releases
// the lock for `seconds`, takes it back and returns.
extern "C" __attribute__((visibility("default"))) void kavo_voice_test_hold_across_release(double seconds) {
    kavo_voice::binding::PyRef only = kavo_voice::binding::PyRef::steal(PyDict_New());
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Py_END_ALLOW_THREADS
}
