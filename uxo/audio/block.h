// Block: the unit of audio inside the engine, 20 ms of 48 kHz stereo as 1920 interleaved 32-bit floats
// (full scale -1.0 to 1.0), with the wall-clock stage timestamps of the stages that handled it and a silence
// flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace uxo::audio {

// Engine rate and layout.
inline constexpr std::uint32_t kEngineSampleRate = 48000;
inline constexpr std::size_t kEngineChannels = 2;
// Interleaved samples in one Block (960 stereo frames).
inline constexpr std::size_t kBlockSamples = 1920;
inline constexpr std::size_t kBlockFrames = 960;
// Media clock units per Block (90 kHz clock, 20 ms).
inline constexpr std::uint32_t kTimePointsPerBlock = 1800;
// Timestamp entries reserved in every new Block, so the usual stamps do not reallocate.
inline constexpr std::size_t kBlockTimestampCapacity = 5;
// Mono to stereo spread: each channel gets the mono sample times 1/sqrt(2) (the float 0x3F3504F3).
inline constexpr float kMonoSpreadFactor = 0.70710677f;
// Stereo to mono: (left * sqrt(2) + right * sqrt(2)) * 0.5.
inline constexpr float kMonoDownmixGain = 1.4142135f;
inline constexpr float kMonoDownmixScale = 0.5f;

class Block {
public:
    // A Block of 1920 zero samples, not silent, stamped once with the current time.
    Block();

    Block(const Block&) = default;
    Block& operator=(const Block&) = default;
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;

    // Appends the current wall-clock time (seconds since the UNIX epoch). A clock before the epoch is an
    // internal failure (throws std::runtime_error "broken system time").
    void stamp();

    // Interleaved left/right samples; always kBlockSamples long.
    float* samples() { return samples_.data(); }
    const float* samples() const { return samples_.data(); }
    static constexpr std::size_t size() { return kBlockSamples; }

    std::vector<double> timestamps;
    bool is_silent = false;

private:
    std::vector<float> samples_;
};

// The Block slot shared by the effects of one pipeline run: an effect may change the Block in it, take it out
// (leaving it empty) or put another Block in.
using BlockSlot = std::optional<Block>;

// Seconds since the UNIX epoch as whole seconds plus nanoseconds / 1e9.
double wall_clock_seconds();

}  // namespace uxo::audio
