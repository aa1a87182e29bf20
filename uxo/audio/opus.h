// Opus encoding and decoding of Blocks (48 kHz stereo, 20 ms): OpusEncoder keeps the stream's sequence number
// and media clock, OpusDecoder plays through its JitterBuffer with forward error correction and loss
// concealment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uxo/audio/block.h"
#include "uxo/audio/jitter.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"

// libopus's own state types (global namespace).
struct OpusEncoder;
struct OpusDecoder;

namespace uxo::audio {

// Opus output bound, so that a datagram with its header and QoS list fits into 1500 bytes.
inline constexpr std::size_t kMaxOpusPacket = 1270;

// A failing libopus call: its name and libopus's error code. Text: "{call}: {opus_strerror(code)}".
struct OpusError {
    std::string call;
    int code = 0;
    std::string message() const;
};

// The QoS switch: on unless KAVO_QOS_LOG is set to something other than exactly "true" (a value that is not
// valid UTF-8 counts as unset). Decided once per process, at the first call.
bool qos_log_enabled();
// The rule behind it, for one value of the variable (null when unset).
bool qos_log_from_value(const char* value);

struct EncodedPacket {
    std::vector<std::uint8_t> payload;  // at most kMaxOpusPacket bytes
    std::optional<std::vector<double>> qos;
    std::uint32_t sequence_number = 0;
    std::uint32_t time_point = 0;
    bool is_end_of_spurt = false;
};

struct OpusEncoderSettings {
    std::uint32_t bitrate_bps = 32000;
    std::uint8_t packet_loss_perc = 15;
    bool application_voip = true;
};

class OpusEncoder {
public:
    // Creates and configures a 48 kHz stereo encoder (constant bitrate, in-band FEC); the sequence number and
    // time point start at random values.
    static vask::common::Result<OpusEncoder, OpusError> create(const OpusEncoderSettings& settings);

    OpusEncoder(OpusEncoder&& other) noexcept;
    OpusEncoder& operator=(OpusEncoder&& other) noexcept;
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;
    ~OpusEncoder();

    // Encodes one Block. A silent Block after a silent Block is skipped (nothing; only the clock advances).
    vask::common::Result<std::optional<EncodedPacket>, OpusError> encode_block(Block block);

    std::uint32_t time_point() const { return time_point_; }
    std::uint32_t sequence_number() const { return sequence_number_; }
    bool last_silent() const { return last_silent_; }
    // For tests: put the counters at chosen values (e.g. next to the wrap-around).
    void set_counters(std::uint32_t sequence_number, std::uint32_t time_point) {
        sequence_number_ = sequence_number;
        time_point_ = time_point;
    }
    ::OpusEncoder* raw() { return encoder_; }

private:
    explicit OpusEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}

    ::OpusEncoder* encoder_ = nullptr;
    std::uint32_t time_point_ = 0;
    std::uint32_t sequence_number_ = 0;
    bool last_silent_ = true;
};

class OpusDecoder {
public:
    // A 48 kHz stereo decoder with its jitter buffer (and the jitter log when KAVO_JITTER_LOG asks for one).
    // A decoder that cannot be created is an internal failure (throws).
    OpusDecoder(std::uint16_t media_id, std::uint64_t base_jitter_packets);

    OpusDecoder(OpusDecoder&& other) noexcept;
    OpusDecoder& operator=(OpusDecoder&& other) noexcept;
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    ~OpusDecoder();

    // Takes one playout step from the jitter buffer and decodes it into a new Block: the packet, the lost
    // frame rebuilt from the next packet's FEC data, concealment, or silence.
    vask::common::Result<Block, OpusError> decode_block();

    JitterBuffer& jitter() { return jitter_; }
    const JitterBuffer& jitter() const { return jitter_; }

private:
    ::OpusDecoder* decoder_ = nullptr;
    JitterBuffer jitter_;
};

}  // namespace uxo::audio
