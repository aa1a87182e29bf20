/*
 * Implements AudioDecoder. Both push overloads parse a datagram and, only on success, turn it into
 * a JitterPacket for the Opus decoder's jitter buffer. pop first drains any resampler remainder
 * left by the previous call. It then repeatedly decodes a 20 ms step, runs it through the Pipeline
 * and drains the result into the caller's buffer, keeping track of whether everything played was
 * silent.
 */
#include "uxo/audio/decoder.h"

#include "uxo/audio/datagram.h"

namespace uxo::audio {

namespace {
vask::common::Err<DecoderError> decode_error(std::string cause) {
    return vask::common::fail(DecoderError{std::move(cause)});
}
}  // namespace

AudioDecoder::AudioDecoder(const AudioDecoderConfig& config)
    : resampler_(Resampler::new_egress(config.sample_rate, config.stereo)),
      opus_(config.media_id, config.base_jitter_packets),
      media_id_(config.media_id) {}

vask::common::Result<void, DecoderError> AudioDecoder::push(std::span<const std::uint8_t> datagram) {
    auto parsed = VoiceDatagram::parse(datagram);
    if (!parsed) return decode_error(std::move(parsed).error().message);
    insert(std::move(*parsed));
    return {};
}

vask::common::Result<void, DecoderError> AudioDecoder::push(const vask::common::Bytes& datagram) {
    auto parsed = VoiceDatagram::parse(datagram);
    if (!parsed) return decode_error(std::move(parsed).error().message);
    insert(std::move(*parsed));
    return {};
}

void AudioDecoder::insert(VoiceDatagram&& d) {
    JitterPacket packet;
    // Without a hint the packet gets 100 ms; with one it gets hint plus 50 ms. A 40 ms hint
    // becomes 90 ms.
    packet.full_rtt_hint = d.rtt_hint ? d.rtt_hint->saturating_add(Duration::from_millis(50))
                                      : Duration::from_millis(100);
    packet.payload = std::move(d.payload);
    packet.sequence_number = d.sequence_number;
    packet.time_point = d.time_point;
    packet.is_end_of_spurt = d.is_end_of_spurt;
    opus_.jitter().insert(std::move(packet));
}

vask::common::Result<DecoderPop, DecoderError> AudioDecoder::pop(std::span<float> output) {
    // This is checked before anything is drained or decoded, so a refused call leaves the jitter
    // buffer and remainder untouched.
    if (resampler_.stereo() && resampler_.has_converter() && output.size() % 2 != 0) {
        return decode_error("stereo output must be a whole number of frames (an even sample count), got " +
                            std::to_string(output.size()));
    }
    std::size_t filled = 0;
    bool silent = true;
    // Samples converted but not delivered by the previous pop go out first, and their silence
    // starts the running flag.
    if (resampler_.has_remainder()) {
        auto drained = resampler_.drain_remainder(output);
        if (!drained) return decode_error(std::move(drained).error().message);
        filled = *drained;
        silent = resampler_.remainder_silent();
    }
    while (filled < output.size()) {
        std::optional<Block> block;
        // Each attempt takes a fresh playout step. An effect that holds a Block back leaves the
        // result empty, and after 100 empty results pop fails.
        for (int attempt = 0; attempt < kMaxPipelineAttempts && !block; ++attempt) {
            auto decoded = opus_.decode_block();
            if (!decoded) return decode_error(decoded.error().message());
            auto processed = pipeline_.process(std::move(*decoded));
            if (!processed) return decode_error(processed.error().message());
            block = std::move(*processed);
        }
        if (!block) return decode_error("pipeline processing failed to finish!");
        bool block_silent = block->is_silent;
        auto drained = resampler_.drain_block(std::move(*block), output.subspan(filled));
        if (!drained) return decode_error(std::move(drained).error().message);
        filled += *drained;
        // Output counts as silent only if the remainder and every Block drained in this call were
        // silent.
        silent = silent && block_silent;
    }
    DecoderPop out;
    // The change is measured against the previous pop, so a run of silent pops reports one change.
    out.silence_changed = silent != is_silent_;
    out.is_silent = silent;
    is_silent_ = silent;
    return out;
}

}  // namespace uxo::audio
