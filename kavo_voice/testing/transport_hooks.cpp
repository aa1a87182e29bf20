// Test entry point (reached through ctypes): the room connections' time-outs shortened, so that tests can watch
// a quiet connection over several idle periods and a vanished server being noticed.
#include "vask/client_lib/connection/transport.h"
#include "vask/common/net/h3/client_config.h"

// Connections opened from now on run with every time-out of the usual transport divided by `factor` (0 or 1:
// the usual ones again).
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_transport_time_scale(int factor) {
    if (factor <= 1) {
        vask::client_lib::transport::set_for_test(std::nullopt);
        return 0;
    }
    auto limits = vask::common::h3::client_config().transport;
    limits.max_idle_timeout /= factor;
    limits.keep_alive_interval /= factor;
    vask::client_lib::transport::set_for_test(limits);
    return 0;
}
