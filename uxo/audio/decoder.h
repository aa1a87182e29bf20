// AudioDecoder: turns one peer stream's voice datagrams back into samples at the caller's rate and channel
// count. push parses a datagram into the jitter buffer; pop fills the caller's buffer by taking 20 ms playout
// steps, decoding (or concealing, or playing silence), running each Block through the effect Pipeline and
// converting it with the egress Resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "uxo/audio/jitter.h"
#include "uxo/audio/opus.h"
#include "uxo/audio/pipeline.h"
#include "uxo/audio/resampler.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"

namespace uxo::audio {

struct VoiceDatagram;

// Attempts per Block when effects hold Blocks back.
inline constexpr int kMaxPipelineAttempts = 100;

struct AudioDecoderConfig {
    std::uint64_t base_jitter_packets = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t media_id = 0;
    bool stereo = false;
};

// "decoding failed: {cause}".
struct DecoderError {
    std::string cause;
    std::string message() const { return "decoding failed: " + cause; }
};

struct DecoderPop {
    bool silence_changed = false;
    bool is_silent = true;
};

class AudioDecoder {
public:
    explicit AudioDecoder(const AudioDecoderConfig& config);

    // Parses a received datagram and hands it to the jitter buffer. A refused datagram changes nothing. From a
    // shared buffer the Opus packet is kept as a view of it; from a span it is copied.
    vask::common::Result<void, DecoderError> push(std::span<const std::uint8_t> datagram);
    vask::common::Result<void, DecoderError> push(const vask::common::Bytes& datagram);

    // Fills all of `output` (interleaved when stereo). When a rate converter is in use, stereo output must be a
    // whole number of frames: an odd count is refused before anything is taken.
    vask::common::Result<DecoderPop, DecoderError> pop(std::span<float> output);

    std::uint16_t media_id() const { return media_id_; }
    std::uint32_t sample_rate() const { return resampler_.sample_rate(); }
    bool stereo() const { return resampler_.stereo(); }
    bool talking() const { return opus_.jitter().talking(); }
    bool is_silent() const { return is_silent_; }
    std::size_t packets_buffered() const { return opus_.jitter().packets_buffered(); }
    JitterStats jitter_stats() const { return opus_.jitter().stats(); }
    const JitterBuffer& jitter() const { return opus_.jitter(); }
    const Pipeline& pipeline() const { return pipeline_; }
    Pipeline& pipeline() { return pipeline_; }

private:
    void insert(VoiceDatagram&& datagram);

    Resampler resampler_;
    OpusDecoder opus_;
    Pipeline pipeline_;
    std::uint16_t media_id_;
    bool is_silent_ = true;
};

}  // namespace uxo::audio
