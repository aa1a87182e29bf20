// Reading sent and lost packets and the peer's STOP_SENDING frames out of ngtcp2 0.12's qlog text. The lines
// are captured from real connections of the transport tests (one event per write, each led by a record separator).
#include <gtest/gtest.h>

#include <string>

#include "vask/common/net/quic/detail/qlog.h"

namespace vask::common::quic::detail {
namespace {

const std::string kStopSendingReceived =
    "\x1e{\"time\":26,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"stop_sending\","
    "\"stream_id\":0,\"error_code\":3}],\"header\":{\"packet_type\":\"1RTT\",\"packet_number\":7},\"raw\":{"
    "\"length\":38}}}\n";
const std::string kPacketLost =
    "\x1e{\"time\":33,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":\"1RTT\","
    "\"packet_number\":10}}}\n";
const std::string kInitialSent =
    "\x1e{\"time\":0,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":\"crypto\",\"offset\":0,"
    "\"length\":388},{\"frame_type\":\"padding\"}],\"header\":{\"packet_type\":\"initial\",\"packet_number\":0},"
    "\"raw\":{\"length\":1200}}}\n";
const std::string kStreamReceived =
    "\x1e{\"time\":299,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"ack\","
    "\"ack_delay\":0,\"acked_ranges\":[[270,274],[268]]},{\"frame_type\":\"ping\"},{\"frame_type\":\"stream\","
    "\"stream_id\":0,\"offset\":166723,\"length\":1148}],\"header\":{\"packet_type\":\"1RTT\",\"packet_number\":240},"
    "\"raw\":{\"length\":1200}}}\n";
const std::string kMetrics =
    "\x1e{\"time\":0,\"name\":\"recovery:metrics_updated\",\"data\":{\"smoothed_rtt\":333,\"latest_rtt\":0,"
    "\"rtt_variance\":166,\"pto_count\":0,\"congestion_window\":14520,\"bytes_in_flight\":1200}}\n";
// Our own STOP_SENDING, in a packet we send: not the peer's.
const std::string kStopSendingSent =
    "\x1e{\"time\":26,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":\"stop_sending\","
    "\"stream_id\":4,\"error_code\":6}],\"header\":{\"packet_type\":\"1RTT\",\"packet_number\":9},\"raw\":{"
    "\"length\":30}}}\n";

using StopSending = std::vector<std::pair<std::int64_t, std::uint64_t>>;

TEST(Qlog, EventsOfCapturedLines) {
    struct Case {
        std::string text;
        std::uint64_t sent, lost;
        StopSending stops;
    } cases[] = {
        {kStopSendingReceived, 0, 0, {{0, 3}}},
        {kPacketLost, 0, 1, {}},
        {kInitialSent, 1, 0, {}},
        {kStreamReceived, 0, 0, {}},
        {kMetrics, 0, 0, {}},
        {kStopSendingSent, 1, 0, {}},
        {"", 0, 0, {}},
        // Several events in one chunk, each counted once.
        {kInitialSent + kStopSendingReceived + kPacketLost + kInitialSent, 2, 1, {{0, 3}}},
    };
    for (const auto& c : cases) {
        auto events = scan_qlog(c.text);
        EXPECT_EQ(events.packets_sent, c.sent) << c.text;
        EXPECT_EQ(events.packets_lost, c.lost) << c.text;
        EXPECT_EQ(events.stop_sending, c.stops) << c.text;
    }
}

TEST(Qlog, SeveralStopSendingFramesInOnePacketAndLargeNumbers) {
    const std::string text =
        "\x1e{\"time\":1,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"stop_sending\","
        "\"stream_id\":4611686018427387903,\"error_code\":4611686018427387903},{\"frame_type\":\"ping\"},"
        "{\"frame_type\":\"stop_sending\",\"stream_id\":8,\"error_code\":259}]}}\n";
    EXPECT_EQ(scan_qlog(text).stop_sending,
              (StopSending{{4611686018427387903, 4611686018427387903ull}, {8, 259}}));
    // Cut short (a chunk never is, but nothing is made up from a partial frame).
    EXPECT_TRUE(scan_qlog(text.substr(0, text.find("4611686018427387903") - 1)).stop_sending.empty());
    EXPECT_TRUE(scan_qlog(text.substr(0, text.find(",\"error_code\""))).stop_sending.empty());
}

}  // namespace
}  // namespace vask::common::quic::detail
