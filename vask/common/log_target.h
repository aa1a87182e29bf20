// The log targets of the system in one list. The texts are an external contract (a sink chooses events by them),
// so they stay as they are when files move: every file names its target through `log_target`, which refuses at
// compile time a text that is not in the list.
#pragma once

#include <array>
#include <string_view>

namespace vask::common {

inline constexpr std::array<std::string_view, 17> log_targets = {
    "vask_client_lib::connect",
    "vask_client_lib::gateway",
    "vask_client_lib::room",
    "vask_client_lib::connection::worker",
    "vask_client_lib::connection_pool",
    "vask_common::quic::connect",
    "vask_common::http",
    "vask_common::h3::uni_streams",
    "vask_common::h3::request",
    "vask_common::h3::frame",
    "vask_common::rpc::async_rpc",
    "vask_common::rpc::quic",
    "vask_common::rpc::passthrough",
    "uxo::audio::resampler",
    "uxo::audio::opus",
    "uxo::audio::apm",
    "uxo::audio::vad",
};

// The listed target with this text; any other text fails to compile ("not a constant expression").
consteval std::string_view log_target(std::string_view text) {
    for (std::string_view listed : log_targets) {
        if (listed == text) return listed;
    }
    throw "not a listed log target";
}

}  // namespace vask::common
