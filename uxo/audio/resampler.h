// Resampler: sample-rate and channel conversion at the two edges of the audio engine. Ingress turns the
// caller's samples (any rate, mono or interleaved stereo) into whole 48 kHz stereo Blocks; egress turns decoded
// Blocks into samples at the caller's rate and channel count, keeping what does not fit into the caller's
// buffer for the next call. Rate conversion uses libsamplerate's medium-quality sinc converter; at 48 kHz the
// samples are copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "uxo/audio/block.h"
#include "vask/common/result.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace uxo::audio {

// A converter error: libsamplerate's own error text.
struct ResampleError {
    int code = 0;
    std::string message;
};

class Resampler {
public:
    // Encoder side: caller's rate and layout in, 48 kHz stereo Blocks out.
    static Resampler new_ingress(std::uint32_t sample_rate, bool stereo);
    // Decoder side: 48 kHz stereo Blocks in, caller's rate and layout out.
    static Resampler new_egress(std::uint32_t sample_rate, bool stereo);

    Resampler(Resampler&& other) noexcept;
    Resampler& operator=(Resampler&& other) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // One conversion step from `input` into `output` (interleaved for two channels). Returns (input samples
    // used, output samples produced).
    vask::common::Result<std::pair<std::size_t, std::size_t>, ResampleError> process(std::span<const float> input,
                                                                          std::span<float> output);

    // Ingress: converts as much of `cursor` as fits into the current Block and advances the cursor by what was
    // used. Returns the Block once it is full (a new current Block then starts), else nothing. Call again with
    // the same cursor until it returns nothing. A converter error is returned and leaves the cursor as is.
    vask::common::Result<std::optional<Block>, ResampleError> fill_block(std::span<const float>& cursor);

    // Egress: converts the kept remainder of the last Block, if any, into `output`; returns the samples
    // produced.
    vask::common::Result<std::size_t, ResampleError> drain_remainder(std::span<float> output);
    // Egress: converts a decoded Block into `output`; what does not fit stays as the remainder.
    vask::common::Result<std::size_t, ResampleError> drain_block(Block block, std::span<float> output);

    std::uint32_t sample_rate() const { return sample_rate_; }
    bool stereo() const { return stereo_; }
    bool has_converter() const { return state_ != nullptr; }
    // Egress: whether a remainder is kept, and the silence flag of the last Block taken for draining.
    bool has_remainder() const { return remainder_.has_value(); }
    bool remainder_silent() const { return remainder_silent_; }
    // Ingress: the next sample index to fill in the current Block.
    std::size_t fill_position() const { return fill_position_; }

private:
    Resampler(std::uint32_t sample_rate, bool stereo, bool ingress);

    // Converts `input` into `output` in steps that never hand the converter more input than the output room
    // left can take, until the input is used up or the output is full. libsamplerate's sinc converter loses
    // buffered input when it is given much more input than fits into the output of one call.
    vask::common::Result<std::pair<std::size_t, std::size_t>, ResampleError> convert(std::span<const float> input,
                                                                          std::span<float> output);

    struct Remainder {
        Block block;
        std::size_t position = 0;
        std::size_t end = 0;
    };

    SRC_STATE* state_ = nullptr;
    int channels_ = 1;
    double ratio_ = 1.0;
    std::uint32_t sample_rate_ = kEngineSampleRate;
    bool stereo_ = true;
    // Ingress.
    std::optional<Block> current_;
    std::size_t fill_position_ = 0;
    // Egress.
    std::optional<Remainder> remainder_;
    bool remainder_silent_ = true;
};

}  // namespace uxo::audio
