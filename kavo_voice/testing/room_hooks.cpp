// Test entry points (reached through ctypes) for rooms on the local test servers: trusting the test gateway's
// CA, a lost pool thread, a lowered key-rotation limit.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "kavo_voice/rooms/pool.h"
#include "kavo_voice/rooms/room.h"
#include "uxo/crypto/room/room_crypto.h"
#include "uxo/crypto/room/testing.h"
#include "vask/client_lib/connect/gateway.h"
#include "vask/common/net/http/http.h"

// The gateway request trusts the CA certificates of this PEM file (the test gateway's own CA) from now on.
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_trust_gateway_ca(const char* ca_file) {
    vask::common::http::HttpClientOptions options;
    options.ca_file = std::string(ca_file);
    return vask::common::http::build_client(options, std::string(vask::client_lib::gateway::user_agent)).ok() ? 0 : -1;
}

// Asks for a key rotation of the room's own sending after `items` sealed items (instead of a million).
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_rotation_limit(PyObject* room, unsigned long long items) {
    auto crypto = kavo_voice::room_crypto_for_test(room);
    if (!crypto) return -1;
    uxo::crypto::RoomCryptoTestAccess::set_rotation_limits(*crypto, items, std::uint64_t{1} << 31);
    return 0;
}

// Stops a KavoConnectionPool's thread as if it had been lost, the pool object staying in its slot.
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_lose_pool_thread(PyObject* pool) {
    return kavo_voice::stop_pool_thread_for_test(pool) ? 0 : -1;
}
