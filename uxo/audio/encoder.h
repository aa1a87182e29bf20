// AudioEncoder: turns captured samples (any rate, mono or interleaved stereo) into voice datagrams. Samples
// are cut into 20 ms Blocks by the ingress Resampler and queued; each pop runs the oldest Block through the
// effect Pipeline, encodes it with Opus and writes it as a voice datagram. After speech, the first silent Block
// is still sent (marked end of spurt); later silent Blocks are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uxo/audio/block.h"
#include "uxo/audio/opus.h"
#include "uxo/audio/pipeline.h"
#include "uxo/audio/resampler.h"
#include "vask/common/result.h"

namespace uxo::audio {

// Size of the buffer each datagram is written into.
inline constexpr std::size_t kDatagramBufferSize = 1500;

struct AudioEncoderConfig {
    std::uint32_t sample_rate = 48000;
    std::uint32_t bitrate_bps = 32000;
    std::uint8_t packet_loss_perc = 15;
    bool stereo = false;
    bool application_voip = true;
};

struct EncoderError {
    enum class Kind { CreationFailed, EncodingFailed, Pipeline };
    Kind kind = Kind::EncodingFailed;
    std::optional<OpusError> opus;          // CreationFailed
    std::string text;                       // EncodingFailed: the cause's text
    std::optional<PipelineError> pipeline;  // Pipeline

    static EncoderError creation_failed(OpusError e);
    static EncoderError encoding_failed(std::string text);
    static EncoderError pipeline_error(PipelineError e);

    // "encoder creation failed: {}", "encoding failed: {}" or "pipeline error: {}".
    std::string message() const;
};

// One datagram from pop.
struct EncodedDatagram {
    std::vector<std::uint8_t> bytes;  // the complete voice datagram
    bool silence_changed = false;
    bool is_silent = false;
};

class AudioEncoder {
public:
    static vask::common::Result<AudioEncoder, EncoderError> create(const AudioEncoderConfig& config);

    // Cuts the samples into Blocks and queues every completed one; the rest waits for later pushes. When a
    // rate converter is in use, stereo samples must come in whole frames: an odd count is refused (nothing is
    // taken).
    vask::common::Result<void, EncoderError> push(std::span<const float> samples);

    // Encodes queued Blocks until one yields a datagram with these media ids in its header; nothing when the
    // queue runs empty first.
    vask::common::Result<std::optional<EncodedDatagram>, EncoderError> pop(std::span<const std::uint16_t> media_ids);

    std::size_t queued_blocks() const { return queue_.size(); }
    // Whether the last Block that reached the Opus step was silent (true before the first).
    bool last_silent() const { return opus_.last_silent(); }
    // The silence state reported with the last datagram (true before the first).
    bool is_silent() const { return is_silent_; }
    std::uint32_t sample_rate() const { return resampler_.sample_rate(); }
    bool stereo() const { return resampler_.stereo(); }
    const Pipeline& pipeline() const { return pipeline_; }
    Pipeline& pipeline() { return pipeline_; }
    OpusEncoder& opus() { return opus_; }

private:
    AudioEncoder(OpusEncoder opus, Resampler resampler)
        : opus_(std::move(opus)), resampler_(std::move(resampler)) {}

    OpusEncoder opus_;
    Resampler resampler_;
    std::deque<Block> queue_;
    Pipeline pipeline_;
    bool is_silent_ = true;
};

}  // namespace uxo::audio
