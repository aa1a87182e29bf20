// KavoConnectionPool: the Python class of the room client's connection pool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice {

PyTypeObject* connection_pool_type();

// For the tests: stops the pool's thread as if it had been lost, keeping the pool object in its slot.
bool stop_pool_thread_for_test(PyObject* pool);

}  // namespace kavo_voice
