/*
 * Implements Resampler on libsamplerate. A converter exists only when the caller's rate differs
 * from the engine rate; without one, process() copies samples unchanged. convert() splits the work
 * into steps sized to the output room left, and both edge paths build on it. fill_block() gathers
 * ingress input into the current Block and spreads mono to stereo once the Block is full.
 * drain_block() and drain_remainder() downmix and convert decoded Blocks, keeping the unconverted
 * tail for the next call. Counts are in samples and become frames only at the converter.
 */
#include "uxo/audio/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace uxo::audio {

namespace {
constexpr auto kLogTarget = vask::common::log_target("uxo::audio::resampler");
// libsamplerate refuses null run pointers even for empty runs.
float g_empty_run[2] = {0.0f, 0.0f};
}  // namespace

Resampler::Resampler(std::uint32_t sample_rate, bool stereo, bool ingress)
    : channels_(stereo ? 2 : 1), sample_rate_(sample_rate), stereo_(stereo) {
    // At the engine rate no converter is made and ratio_ stays 1.0, so process() copies.
    if (sample_rate != kEngineSampleRate) {
        int error = 0;
        state_ = src_new(SRC_SINC_MEDIUM_QUALITY, channels_, &error);
        // Any creation failure, whatever its error code, surfaces as std::bad_alloc.
        if (state_ == nullptr) throw std::bad_alloc();
        // The ratio is output rate over input rate. Ingress from 16 kHz gives 48000 / 16000 = 3.0,
        // and egress to 16 kHz gives 16000 / 48000.
        ratio_ = ingress ? static_cast<double>(kEngineSampleRate) / static_cast<double>(sample_rate)
                         : static_cast<double>(sample_rate) / static_cast<double>(kEngineSampleRate);
    }
}

Resampler Resampler::new_ingress(std::uint32_t sample_rate, bool stereo) {
    KAVO_LOG(Debug, kLogTarget,
             "creating ingress resampler with " + std::to_string(sample_rate) +
                 " Hz (stereo: " + (stereo ? "true" : "false") + ")");
    Resampler r(sample_rate, stereo, true);
    r.current_.emplace();
    // Mono input is converted into the upper half of the Block, starting at sample kBlockFrames,
    // and spread over both channels once the Block is full. Stereo fills from 0.
    r.fill_position_ = stereo ? 0 : kBlockFrames;
    return r;
}

Resampler Resampler::new_egress(std::uint32_t sample_rate, bool stereo) {
    KAVO_LOG(Debug, kLogTarget,
             "creating egress resampler with " + std::to_string(sample_rate) +
                 " Hz (stereo: " + (stereo ? "true" : "false") + ")");
    return Resampler(sample_rate, stereo, false);
}

// Taking the converter with exchange leaves the source null, so its destructor does not free the
// state now owned here.
Resampler::Resampler(Resampler&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      channels_(other.channels_),
      ratio_(other.ratio_),
      sample_rate_(other.sample_rate_),
      stereo_(other.stereo_),
      current_(std::move(other.current_)),
      fill_position_(other.fill_position_),
      remainder_(std::move(other.remainder_)),
      remainder_silent_(other.remainder_silent_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
    if (this != &other) {
        // The old converter is freed before the other's is taken. Self-assignment is skipped so
        // the converter is not freed while still in use.
        if (state_ != nullptr) src_delete(state_);
        state_ = std::exchange(other.state_, nullptr);
        channels_ = other.channels_;
        ratio_ = other.ratio_;
        sample_rate_ = other.sample_rate_;
        stereo_ = other.stereo_;
        current_ = std::move(other.current_);
        fill_position_ = other.fill_position_;
        remainder_ = std::move(other.remainder_);
        remainder_silent_ = other.remainder_silent_;
    }
    return *this;
}

Resampler::~Resampler() {
    if (state_ != nullptr) src_delete(state_);
}

vask::common::Result<std::pair<std::size_t, std::size_t>, ResampleError> Resampler::process(
    std::span<const float> input, std::span<float> output) {
    if (state_ == nullptr) {
        // Passthrough copies what both spans can hold and reports that count as both used and
        // produced.
        std::size_t n = std::min(input.size(), output.size());
        if (n != 0) std::memcpy(output.data(), input.data(), n * sizeof(float));
        return std::pair<std::size_t, std::size_t>{n, n};
    }
    const auto channels = static_cast<std::size_t>(channels_);
    SRC_DATA data{};
    data.data_in = input.empty() ? g_empty_run : input.data();
    data.data_out = output.empty() ? g_empty_run : output.data();
    // Sizes are in samples; dividing by channels gives frames and drops a trailing half frame of
    // stereo input.
    data.input_frames = static_cast<long>(input.size() / channels);
    data.output_frames = static_cast<long>(output.size() / channels);
    // Input is never flagged as ended, so the converter keeps its buffered input across calls and
    // Blocks.
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    int error = src_process(state_, &data);
    if (error != 0) {
        const char* text = src_strerror(error);
        return vask::common::fail(ResampleError{error, text != nullptr ? text : "unknown error"});
    }
    return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(data.input_frames_used) * channels,
                                     static_cast<std::size_t>(data.output_frames_gen) * channels};
}

vask::common::Result<std::pair<std::size_t, std::size_t>, ResampleError> Resampler::convert(
    std::span<const float> input, std::span<float> output) {
    if (state_ == nullptr) return process(input, output);
    const auto channels = static_cast<std::size_t>(channels_);
    std::size_t used = 0;
    std::size_t produced = 0;
    // Stops when the input is used up or less than one frame of output room is left.
    while (used < input.size() && output.size() - produced >= channels) {
        // Input frames the output room left can take, plus one; the converter asks again for what it lacks.
        const std::size_t room_frames = (output.size() - produced) / channels;
        // (A ratio out of the converter's range gives no finite bound here; the converter refuses it anyway.)
        const double wanted = std::ceil(static_cast<double>(room_frames) / ratio_) + 1.0;
        std::size_t slice = input.size() - used;
        // Example, ingress at 16 kHz: ratio 3.0 and 960 frames of room give ceil(960 / 3) + 1 =
        // 321 input frames, so at most 642 stereo samples go in.
        if (wanted < static_cast<double>(slice / channels)) slice = static_cast<std::size_t>(wanted) * channels;
        auto step = process(input.subspan(used, slice), output.subspan(produced));
        if (!step) return vask::common::fail(std::move(step).error());
        used += step->first;
        produced += step->second;
        // A step that neither uses nor produces anything ends the loop, which would otherwise
        // spin.
        if (step->first == 0 && step->second == 0) break;
    }
    return std::pair<std::size_t, std::size_t>{used, produced};
}

vask::common::Result<std::optional<Block>, ResampleError> Resampler::fill_block(std::span<const float>& cursor) {
    // Returns nothing for empty input and when there is no current Block, as in an egress
    // resampler.
    if (cursor.empty() || !current_) return std::optional<Block>();
    std::span<float> target(current_->samples() + fill_position_, kBlockSamples - fill_position_);
    auto step = convert(cursor, target);
    if (!step) return vask::common::fail(std::move(step).error());
    auto [used, produced] = *step;
    // The cursor and fill position move only after a successful step, so an error leaves both as
    // they were.
    cursor = cursor.subspan(used);
    fill_position_ += produced;
    if (fill_position_ < kBlockSamples) return std::optional<Block>();

    Block full = std::move(*current_);
    if (!stereo_) {
        // The mono signal sits in the upper half; spread it over both channels. Going upwards reads each
        // mono sample (index 960 + i >= 2i + 1) before it is overwritten.
        float* s = full.samples();
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
            float v = s[kBlockFrames + i] * kMonoSpreadFactor;
            s[2 * i] = v;
            s[2 * i + 1] = v;
        }
    }
    // The next Block starts at the same position for its layout as in new_ingress().
    fill_position_ = stereo_ ? 0 : kBlockFrames;
    current_.emplace();
    return std::optional<Block>(std::move(full));
}

vask::common::Result<std::size_t, ResampleError> Resampler::drain_remainder(std::span<float> output) {
    if (!remainder_) return std::size_t{0};
    Remainder& r = *remainder_;
    // position and end are sample indices into the kept Block.
    std::span<const float> input(r.block.samples() + r.position, r.end - r.position);
    auto step = convert(input, output);
    if (!step) {
        // On a converter error the remainder is dropped and its samples are lost.
        remainder_.reset();
        return vask::common::fail(std::move(step).error());
    }
    r.position += step->first;
    std::size_t produced = step->second;
    if (r.position >= r.end) remainder_.reset();
    return produced;
}

vask::common::Result<std::size_t, ResampleError> Resampler::drain_block(Block block, std::span<float> output) {
    // Recorded before conversion, so remainder_silent() describes this Block even while its tail
    // is kept.
    remainder_silent_ = block.is_silent;
    std::size_t valid = kBlockSamples;
    // Downmixes in place into the first half. Each s[i] is written after s[2i] and s[2i+1] are
    // read, and 2i >= i, so no pair is overwritten before it is read.
    if (!stereo_) {
        float* s = block.samples();
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
            float left = s[2 * i] * kMonoDownmixGain;
            float right = s[2 * i + 1] * kMonoDownmixGain;
            float sum = left + right;
            s[i] = sum * kMonoDownmixScale;
        }
        valid = kBlockFrames;
    }
    std::span<const float> input(block.samples(), valid);
    auto step = convert(input, output);
    if (!step) return vask::common::fail(std::move(step).error());
    auto [used, produced] = *step;
    // Any remainder still kept is replaced or cleared here, so drain_remainder() must empty it
    // first.
    if (used < valid) {
        remainder_.emplace(Remainder{std::move(block), used, valid});
    } else {
        remainder_.reset();
    }
    return produced;
}

}  // namespace uxo::audio
