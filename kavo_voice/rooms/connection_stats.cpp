// KavoConnectionStats: the UDP counters, congestion window and events of the connection's path, its loss in
// percent of the packets sent (0.0 before any was sent) and its round-trip time in milliseconds.
#include "kavo_voice/rooms/connection_stats.h"

#include <chrono>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Holds a plain copy of one connection's statistics. make_connection_stats fills every field, and
// all properties are read with no setter, so each Python object stays a fixed snapshot.
struct PyConnectionStats {
    std::uint64_t udp_tx_datagrams = 0;
    std::uint64_t udp_tx_bytes = 0;
    std::uint64_t udp_rx_datagrams = 0;
    std::uint64_t udp_rx_bytes = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t congestion_events = 0;
    // Percent of sent packets reported lost, computed in make_connection_stats.
    float udp_tx_loss = 0.0f;
    // make_connection_stats sets this to 0.0 and there is no setter, so udp_rx_loss reads as 0.0.
    float udp_rx_loss = 0.0f;
    // Round-trip time in milliseconds, converted from the source duration in
    // make_connection_stats.
    float rtt = 0.0f;
};

// One getter is instantiated per member pointer, so all six counter properties share this body and
// return the chosen field as a Python int through to_py_u64.
template <std::uint64_t PyConnectionStats::*M>
PyObject* get_count(PyObject* self, void*) {
    return read_with<PyConnectionStats>(self, [](PyConnectionStats& s) { return to_py_u64(s.*M); });
}
// Same pattern for the float fields. The float is promoted to double and returned through
// to_py_f64.
template <float PyConnectionStats::*M>
PyObject* get_float(PyObject* self, void*) {
    return read_with<PyConnectionStats>(self, [](PyConnectionStats& s) { return to_py_f64(s.*M); });
}

}  // namespace

// Returns nullptr before copying anything if the class cannot be built. Otherwise it copies the
// counters as they are and derives the loss and rtt values.
PyObject* make_connection_stats(const vask::common::quic::ConnectionStats& stats) {
    if (connection_stats_type() == nullptr) return nullptr;
    PyConnectionStats out;
    out.udp_tx_datagrams = stats.udp_tx_datagrams;
    out.udp_tx_bytes = stats.udp_tx_bytes;
    out.udp_rx_datagrams = stats.udp_rx_datagrams;
    out.udp_rx_bytes = stats.udp_rx_bytes;
    out.cwnd = stats.cwnd;
    out.congestion_events = stats.congestion_events;
    // The zero check avoids dividing by zero when nothing has been sent yet. For example, 5 lost
    // of 200 sent gives 100 * 5 / 200 = 2.5 percent.
    out.udp_tx_loss = stats.sent_packets == 0 ? 0.0f
                                              : 100.0f * static_cast<float>(stats.lost_packets) /
                                                    static_cast<float>(stats.sent_packets);
    out.udp_rx_loss = 0.0f;
    // The duration is split into whole seconds and a sub-second remainder, and the remainder is
    // divided by 1e9. With an rtt of 1.25 s in nanosecond ticks, seconds is 1 and nanos is
    // 250,000,000, giving (0.25 + 1) * 1000 = 1250 ms.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stats.rtt);
    const auto nanos = stats.rtt - seconds;
    out.rtt = (static_cast<float>(nanos.count()) / 1e9f + static_cast<float>(seconds.count())) * 1000.0f;
    // Wraps the filled struct into a new Python object of the cached type.
    return wrap<PyConnectionStats>(out);
}

// Builds the class on first call and then returns the type cached in ClassSlot. A nullptr result
// makes make_connection_stats return nullptr too.
PyTypeObject* connection_stats_type() {
    if (ClassSlot<PyConnectionStats>::type != nullptr) return ClassSlot<PyConnectionStats>::type;
    using S = PyConnectionStats;
    ClassSpec spec{"KavoConnectionStats", "Statistics for the underlying connection of a room.", nullptr};
    // Each entry gives a name, a getter, a nullptr setter (so the property is read-only), the
    // Python type name and a docstring.
    spec.properties = {
        {"udp_tx_datagrams", &get_count<&S::udp_tx_datagrams>, nullptr, "builtins.int",
         "The amount of outgoing UDP datagrams observed"},
        {"udp_tx_bytes", &get_count<&S::udp_tx_bytes>, nullptr, "builtins.int",
         "The total amount of bytes which have been transferred inside outgoing UDP datagrams"},
        {"udp_rx_datagrams", &get_count<&S::udp_rx_datagrams>, nullptr, "builtins.int",
         "The amount of incoming UDP datagrams observed"},
        {"udp_rx_bytes", &get_count<&S::udp_rx_bytes>, nullptr, "builtins.int",
         "The total amount of bytes which have been transferred inside incoming UDP datagrams"},
        {"cwnd", &get_count<&S::cwnd>, nullptr, "builtins.int", "Current congestion window of the connection"},
        {"congestion_events", &get_count<&S::congestion_events>, nullptr, "builtins.int",
         "Congestion events on the connection"},
        {"udp_tx_loss", &get_float<&S::udp_tx_loss>, nullptr, "builtins.float",
         "The packet loss percentage of outgoing UDP datagrams"},
        {"udp_rx_loss", &get_float<&S::udp_rx_loss>, nullptr, "builtins.float",
         "The packet loss percentage of incoming UDP datagrams"},
        {"rtt", &get_float<&S::rtt>, nullptr, "builtins.float",
         "Current best estimate of the connection latency (round-trip-time) in milliseconds"},
    };
    return build_class_for<PyConnectionStats>(std::move(spec));
}

}  // namespace kavo_voice
