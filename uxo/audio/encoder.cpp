/*
 * Implements AudioEncoder and its error type. create builds the Opus encoder from the config and
 * an ingress Resampler for the capture rate. push cuts samples into Blocks on a queue. Each pop
 * drains that queue through the Pipeline and the Opus encoder until one Block yields a packet,
 * which it writes as a voice datagram. The silence flag of the last returned datagram is kept in
 * is_silent_, so each datagram can report whether it changed.
 */
#include "uxo/audio/encoder.h"

#include "uxo/audio/datagram.h"

namespace uxo::audio {

EncoderError EncoderError::creation_failed(OpusError e) {
    EncoderError out;
    out.kind = Kind::CreationFailed;
    out.opus = std::move(e);
    return out;
}

EncoderError EncoderError::encoding_failed(std::string text) {
    EncoderError out;
    out.kind = Kind::EncodingFailed;
    out.text = std::move(text);
    return out;
}

EncoderError EncoderError::pipeline_error(PipelineError e) {
    EncoderError out;
    out.kind = Kind::Pipeline;
    out.pipeline = std::move(e);
    return out;
}

std::string EncoderError::message() const {
    switch (kind) {
        case Kind::CreationFailed:
            return "encoder creation failed: " + (opus ? opus->message() : std::string());
        case Kind::EncodingFailed:
            return "encoding failed: " + text;
        case Kind::Pipeline:
            return "pipeline error: " + (pipeline ? pipeline->message() : std::string());
    }
    // Reached only for a kind value outside the three enumerators.
    return "encoding failed";
}

vask::common::Result<AudioEncoder, EncoderError> AudioEncoder::create(const AudioEncoderConfig& config) {
    OpusEncoderSettings settings;
    settings.bitrate_bps = config.bitrate_bps;
    settings.packet_loss_perc = config.packet_loss_perc;
    settings.application_voip = config.application_voip;
    auto opus = OpusEncoder::create(settings);
    if (!opus) return vask::common::fail(EncoderError::creation_failed(std::move(opus).error()));
    return AudioEncoder(std::move(*opus), Resampler::new_ingress(config.sample_rate, config.stereo));
}

vask::common::Result<void, EncoderError> AudioEncoder::push(std::span<const float> samples) {
    // Checked before any sample is taken, so a refused push leaves the resampler untouched.
    if (resampler_.stereo() && resampler_.has_converter() && samples.size() % 2 != 0) {
        return vask::common::fail(EncoderError::encoding_failed(
            "stereo samples must come in whole frames (an even count), got " + std::to_string(samples.size())));
    }
    std::span<const float> cursor = samples;
    while (true) {
        // fill_block takes what it needs from cursor. An empty result means no complete Block
        // remains, and the leftover waits in the resampler. Blocks queued before a failure stay
        // queued.
        auto block = resampler_.fill_block(cursor);
        // A rate the converter refuses (outside 1/256..256 of 48 kHz) fails every push: say so rather than
        // taking the samples and never producing a datagram.
        if (!block) return vask::common::fail(EncoderError::encoding_failed(std::move(block).error().message));
        if (!block->has_value()) return {};
        queue_.push_back(std::move(**block));
    }
}

vask::common::Result<std::optional<EncodedDatagram>, EncoderError> AudioEncoder::pop(
    std::span<const std::uint16_t> media_ids) {
    while (!queue_.empty()) {
        Block block = std::move(queue_.front());
        queue_.pop_front();

        // The Pipeline may keep a Block and return nothing, since a voice activity effect can hold
        // one back, so the loop moves on to the next queued Block.
        auto processed = pipeline_.process(std::move(block));
        if (!processed) return vask::common::fail(EncoderError::pipeline_error(std::move(processed).error()));
        if (!processed->has_value()) continue;

        auto encoded = opus_.encode_block(std::move(**processed));
        if (!encoded) return vask::common::fail(EncoderError::creation_failed(std::move(encoded).error()));
        // Opus returns nothing for a silent Block that follows a silent one, so such Blocks
        // produce no datagram.
        if (!encoded->has_value()) continue;
        EncodedPacket& packet = **encoded;

        EncodedDatagram out;
        // The datagram is written into a full-size buffer, then shrunk to the byte count that
        // write reports.
        out.bytes.resize(kDatagramBufferSize);
        auto written = VoiceDatagram::write(out.bytes, media_ids, packet.sequence_number, packet.time_point,
                                            packet.is_end_of_spurt, std::nullopt,
                                            packet.qos ? &*packet.qos : nullptr, packet.payload);
        if (!written) return vask::common::fail(EncoderError::encoding_failed(written.error().message));
        out.bytes.resize(*written);

        bool now_silent = opus_.last_silent();
        // The comparison is against the last returned datagram, not the last Opus step. A speech
        // datagram (false) followed by the end-of-spurt Block (silent) gives silence_changed true.
        // The silent Blocks that Opus skips afterwards return no datagram and leave is_silent_
        // unchanged.
        out.silence_changed = now_silent != is_silent_;
        out.is_silent = now_silent;
        is_silent_ = now_silent;
        return std::optional<EncodedDatagram>{std::move(out)};
    }
    return std::optional<EncodedDatagram>{};
}

}  // namespace uxo::audio
