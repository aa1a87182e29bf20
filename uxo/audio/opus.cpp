/*
 * Wraps libopus for one voice stream at the engine rate and channel count. OpusEncoder::create
 * configures an encoder for in-band forward error correction and constant bitrate, and starts its
 * sequence number and time point at random values. encode_block then advances both counters for
 * each packet it produces. OpusDecoder owns a JitterBuffer and turns each playout step into one
 * Block by decoding a packet, concealing a loss or returning silence. Each class frees its libopus
 * handle in its destructor, and moves hand the handle over.
 */
#include "uxo/audio/opus.h"

#include <opus/opus.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/random.h"
#include "vask/common/utf8.h"

namespace uxo::audio {

namespace {

constexpr auto kLogTarget = vask::common::log_target("uxo::audio::opus");

}  // namespace

// A null value gives true, so QoS logging is on unless KAVO_QOS_LOG is set. A set value gives true
// when validate returns true or the text is exactly "true".
bool qos_log_from_value(const char* value) {
    if (value == nullptr) return true;
    std::string_view text(value);
    if (vask::common::utf8::validate(text)) return true;
    return text == "true";
}

std::string OpusError::message() const {
    const char* text = opus_strerror(code);
    // call names the failing libopus call, so a message reads like "opus_encode_float: " followed
    // by libopus's text.
    return call + ": " + (text != nullptr ? text : "unknown error");
}

bool qos_log_enabled() {
    // Read once, on the first call, so later changes to the variable have no effect. The static is
    // initialised once even with several threads.
    static const bool enabled = qos_log_from_value(std::getenv("KAVO_QOS_LOG"));
    return enabled;
}

vask::common::Result<OpusEncoder, OpusError> OpusEncoder::create(const OpusEncoderSettings& settings) {
    int error = OPUS_OK;
    ::OpusEncoder* raw = opus_encoder_create(
        static_cast<opus_int32>(kEngineSampleRate), static_cast<int>(kEngineChannels),
        settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    if (raw == nullptr || error != OPUS_OK) {
        if (raw != nullptr) opus_encoder_destroy(raw);
        return vask::common::fail(OpusError{"opus_encoder_create", error});
    }
    OpusEncoder enc(raw);  // releases the libopus encoder on every failure below

    // Value 2 is tried first. A libopus that refuses it is logged at debug level and given 1
    // instead, and only a refusal of 1 fails creation.
    int rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(2));
    if (rc != OPUS_OK) {
        KAVO_LOG(Debug, kLogTarget,
                 ("failed to enable Opus inband FEC (" +
                  OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc}.message() + "); trying fallback"));
        rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
        if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc});
    }
    // Turning VBR off gives constant bitrate, and the VBR constraint is cleared as well.
    rc = opus_encoder_ctl(raw, OPUS_SET_VBR(0));
    if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_VBR)", rc});
    rc = opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0));
    if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc});
    rc = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(settings.packet_loss_perc)));
    if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc});
    // libopus takes a signed value: a bitrate beyond its range wraps to a negative one, which it refuses.
    auto bitrate = static_cast<opus_int32>(settings.bitrate_bps);
    rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(bitrate));
    if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_BITRATE)", rc});
    rc = opus_encoder_ctl(raw, OPUS_SET_SIGNAL(settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
    if (rc != OPUS_OK) return vask::common::fail(OpusError{"opus_encoder_ctl(OPUS_SET_SIGNAL)", rc});

    enc.time_point_ = vask::common::random::next_u32();
    enc.sequence_number_ = vask::common::random::next_u32();
    // Starting as silent means a stream that opens with silence sends nothing until the first
    // non-silent Block.
    enc.last_silent_ = true;
    return enc;
}

OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      time_point_(other.time_point_),
      sequence_number_(other.sequence_number_),
      last_silent_(other.last_silent_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
    if (this != &other) {
        if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
        encoder_ = std::exchange(other.encoder_, nullptr);
        time_point_ = other.time_point_;
        sequence_number_ = other.sequence_number_;
        last_silent_ = other.last_silent_;
    }
    return *this;
}

OpusEncoder::~OpusEncoder() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

vask::common::Result<std::optional<EncodedPacket>, OpusError> OpusEncoder::encode_block(Block block) {
    // Only a silent Block after a silent one is dropped. Its time still advances, so the receiver
    // sees a gap in time points but none in sequence numbers.
    if (block.is_silent && last_silent_) {
        time_point_ += kTimePointsPerBlock;
        return std::optional<EncodedPacket>{};
    }
    // The two stamp calls bracket the libopus encode. The Block's timestamps become the packet's
    // qos list when QoS logging is on.
    block.stamp();
    EncodedPacket packet;
    packet.payload.resize(kMaxOpusPacket);
    opus_int32 n = opus_encode_float(encoder_, block.samples(), static_cast<int>(kBlockFrames),
                                     packet.payload.data(), static_cast<opus_int32>(kMaxOpusPacket));
    if (n < 0) return vask::common::fail(OpusError{"opus_encode_float", static_cast<int>(n)});
    packet.payload.resize(static_cast<std::size_t>(n));
    block.stamp();
    packet.sequence_number = sequence_number_;
    packet.time_point = time_point_;
    // The first silent Block after speech is encoded and flagged as end of spurt, and last_silent_
    // then makes the following silent Blocks skip.
    packet.is_end_of_spurt = block.is_silent;
    if (qos_log_enabled()) packet.qos = std::move(block.timestamps);
    sequence_number_ += 1;
    last_silent_ = block.is_silent;
    time_point_ += kTimePointsPerBlock;
    return std::optional<EncodedPacket>{std::move(packet)};
}

OpusDecoder::OpusDecoder(std::uint16_t media_id, std::uint64_t base_jitter_packets)
    : jitter_(base_jitter_packets, std::nullopt) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(static_cast<opus_int32>(kEngineSampleRate), static_cast<int>(kEngineChannels),
                                   &error);
    if (decoder_ == nullptr || error != OPUS_OK) {
        if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
        throw std::runtime_error("opus_decoder_create: " + std::string(opus_strerror(error)));
    }
    jitter_ = JitterBuffer(base_jitter_packets, JitterLog::open(media_id));
}

OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)), jitter_(std::move(other.jitter_)) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
    if (this != &other) {
        if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
        decoder_ = std::exchange(other.decoder_, nullptr);
        jitter_ = std::move(other.jitter_);
    }
    return *this;
}

OpusDecoder::~OpusDecoder() {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

vask::common::Result<Block, OpusError> OpusDecoder::decode_block() {
    Block block;
    JitterPop step = jitter_.pop();
    int n = 0;
    switch (step.kind) {
        case JitterPop::Kind::Packet:
            // Flag 0 decodes an ordinary packet.
            n = opus_decode_float(decoder_, step.payload->data(), static_cast<opus_int32>(step.payload->size()),
                                  block.samples(), static_cast<int>(kBlockFrames), 0);
            break;
        case JitterPop::Kind::Silence:
            // Silence skips libopus entirely and returns the Block, as constructed, marked silent.
            block.is_silent = true;
            return block;
        case JitterPop::Kind::Missing:
            if (step.payload) {
                // With a waiting next payload, decode_fec 1 rebuilds the lost frame from that
                // packet's in-band redundancy. Without one, a null packet asks libopus for plain
                // loss concealment.
                n = opus_decode_float(decoder_, step.payload->data(),
                                      static_cast<opus_int32>(step.payload->size()), block.samples(),
                                      static_cast<int>(kBlockFrames), 1);
            } else {
                n = opus_decode_float(decoder_, nullptr, 0, block.samples(), static_cast<int>(kBlockFrames), 1);
            }
            break;
    }
    if (n < 0) return vask::common::fail(OpusError{"opus_decode_float", n});
    return block;
}

}  // namespace uxo::audio
