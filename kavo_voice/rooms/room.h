// KavoRoom: one room joined through a KavoConnectionPool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace uxo::crypto {
class RoomCrypto;  // uxo/crypto/room/room_crypto.h
}  // namespace uxo::crypto

namespace kavo_voice {

struct RoomRecord;  // kavo_voice/rooms/room_record.h

PyTypeObject* room_type();

// A new KavoRoom carrying the joined room's record (new reference). Null with an error set; the record (and
// with it the room) is then released.
PyObject* make_room(RoomRecord record);

// For the tests: the room's crypto record (none without a cipher, or for an object of another class).
std::shared_ptr<uxo::crypto::RoomCrypto> room_crypto_for_test(PyObject* room);

}  // namespace kavo_voice
