// Reading the few events the transport needs out of ngtcp2's qlog text.
#include "vask/common/net/quic/detail/qlog.h"

namespace vask::common::quic::detail {

namespace {

constexpr std::string_view kName = "\"name\":\"";
constexpr std::string_view kPacketSent = "transport:packet_sent";
constexpr std::string_view kPacketLost = "recovery:packet_lost";
constexpr std::string_view kPacketReceived = "transport:packet_received";
constexpr std::string_view kStopSending = "{\"frame_type\":\"stop_sending\",\"stream_id\":";
constexpr std::string_view kErrorCode = ",\"error_code\":";

// Reads decimal digits at `at`, moving it past them; nullopt-like false when there are none.
bool read_number(std::string_view text, std::size_t& at, std::uint64_t& value) {
    std::size_t start = at;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    return at > start;
}

// The STOP_SENDING frames of one received packet's event (the text from its name to the next event's name).
void scan_stop_sending(std::string_view event, QlogEvents& out) {
    for (std::size_t p = 0; (p = event.find(kStopSending, p)) != std::string_view::npos;) {
        p += kStopSending.size();
        std::uint64_t id = 0, code = 0;
        if (!read_number(event, p, id)) continue;
        if (event.compare(p, kErrorCode.size(), kErrorCode) != 0) continue;
        p += kErrorCode.size();
        if (!read_number(event, p, code)) continue;
        out.stop_sending.emplace_back(static_cast<std::int64_t>(id), code);
    }
}

}  // namespace

QlogEvents scan_qlog(std::string_view text) {
    QlogEvents out;
    std::size_t p = text.find(kName);
    while (p != std::string_view::npos) {
        p += kName.size();
        std::size_t next = text.find(kName, p);
        std::string_view event = text.substr(p, next == std::string_view::npos ? std::string_view::npos : next - p);
        if (event.starts_with(kPacketSent)) {
            ++out.packets_sent;
        } else if (event.starts_with(kPacketLost)) {
            ++out.packets_lost;
        } else if (event.starts_with(kPacketReceived)) {
            scan_stop_sending(event, out);
        }
        p = next;
    }
    return out;
}

}  // namespace vask::common::quic::detail
