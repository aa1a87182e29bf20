// The configuration records against the library: their defaults are the library's own, every member of the
// module configuration is applied and read back through the module, and every echo canceller 3 member crosses
// the conversion unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <memory>
#include <type_traits>

#include "webrtc_apm/config_conversion.h"
#include "webrtc_apm/config_members.h"
#include "webrtc_apm/library.h"
#include "webrtc_apm/webrtc_apm.h"

namespace {

// Lets unique_ptr free each module through webrtc_apm_destroy when it leaves scope, including when
// an ASSERT returns early.
struct HandleDeleter {
    void operator()(ApmHandle* h) const { webrtc_apm_destroy(h); }
};
using Handle = std::unique_ptr<ApmHandle, HandleDeleter>;

TEST(WebrtcApmConfig, DefaultsAreTheLibrarysOwn) {
    ApmConfig apm;
    Aec3Config aec3;
    // Filling with a filler byte first means a member that init_config does not write keeps bytes
    // that will not match the library value.
    std::memset(&apm, 0x5a, sizeof apm);
    std::memset(&aec3, 0x5a, sizeof aec3);
    webrtc_apm_init_config(&aec3, &apm);

    // A default-constructed library configuration is the reference for every default.
    const webrtc::AudioProcessing::Config library;
// The member list macro expands CHECK_PLAIN(record member, library member) for plain members and
// CHECK_ENUM(record member, library member, type) for enum members. Enum members are compared
// after a cast of the library value to int32_t.
#define CHECK_PLAIN(R, L) EXPECT_EQ(apm.R, library.L) << #R;
#define CHECK_ENUM(R, L, T) EXPECT_EQ(apm.R, static_cast<int32_t>(library.L)) << #R;
    WEBRTC_APM_CONFIG_MEMBERS(CHECK_PLAIN, CHECK_ENUM)
#undef CHECK_PLAIN
#undef CHECK_ENUM

    const webrtc::EchoCanceller3Config library_aec3;
#define CHECK_AEC3(R, L) EXPECT_EQ(aec3.R, library_aec3.L) << #R;
    // The same member-by-member comparison for each echo canceller 3 member.
    WEBRTC_APM_AEC3_CONFIG_MEMBERS(CHECK_AEC3)
#undef CHECK_AEC3

    // A few values as the library documents them, so that a change of the library's defaults shows here.
    EXPECT_EQ(apm.pipeline.maximum_internal_processing_rate, 48000);
    EXPECT_TRUE(apm.high_pass_filter.apply_in_full_band);
    EXPECT_TRUE(apm.echo_canceller.enforce_high_pass_filtering);
    EXPECT_EQ(apm.noise_suppression.level, 1);
    EXPECT_EQ(apm.gain_controller1.target_level_dbfs, 3);
    EXPECT_FLOAT_EQ(apm.gain_controller2.adaptive_digital.headroom_db, 5.0f);
    EXPECT_EQ(apm.capture_level_adjustment.analog_mic_gain_emulation.initial_level, 255);
    EXPECT_EQ(aec3.delay.default_delay, 5u);
    EXPECT_EQ(aec3.filter.refined.length_blocks, 13u);
    EXPECT_FLOAT_EQ(aec3.comfort_noise.noise_floor_dbfs, -96.03406f);
}

// Every member changed from its default to another value the module accepts.
ApmConfig every_member_changed() {
    // Starts from the module defaults, with no echo canceller 3 record requested.
    ApmConfig c;
    webrtc_apm_init_config(nullptr, &c);
    c.pipeline.maximum_internal_processing_rate = 32000;
    c.pipeline.multi_channel_render = true;
    c.pipeline.multi_channel_capture = true;
    c.pipeline.capture_downmix_method = 1;
    c.pre_amplifier.enabled = true;
    c.pre_amplifier.fixed_gain_factor = 1.5f;
    c.capture_level_adjustment.enabled = true;
    c.capture_level_adjustment.pre_gain_factor = 0.75f;
    c.capture_level_adjustment.post_gain_factor = 1.25f;
    c.capture_level_adjustment.analog_mic_gain_emulation.enabled = true;
    c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 100;
    c.high_pass_filter.enabled = true;
    c.high_pass_filter.apply_in_full_band = false;
    c.echo_canceller.enabled = true;
    c.echo_canceller.mobile_mode = false;  // true would drop echo canceller 3 (checked below)
    c.echo_canceller.export_linear_aec_output = true;
    c.echo_canceller.enforce_high_pass_filtering = false;
    c.noise_suppression.enabled = true;
    c.noise_suppression.level = 3;
    c.noise_suppression.analyze_linear_aec_output_when_available = true;
    c.transient_suppression.enabled = true;
    auto& g1 = c.gain_controller1;
    g1.enabled = true;
    g1.mode = 2;
    g1.target_level_dbfs = 7;
    g1.compression_gain_db = 12;
    g1.enable_limiter = false;
    g1.analog_gain_controller.enabled = false;
    g1.analog_gain_controller.startup_min_volume = 20;
    g1.analog_gain_controller.clipped_level_min = 80;
    g1.analog_gain_controller.enable_digital_adaptive = false;
    g1.analog_gain_controller.clipped_level_step = 10;
    g1.analog_gain_controller.clipped_ratio_threshold = 0.2f;
    g1.analog_gain_controller.clipped_wait_frames = 200;
    auto& cp = g1.analog_gain_controller.clipping_predictor;
    cp.enabled = true;
    cp.mode = 2;
    cp.window_length = 6;
    cp.reference_window_length = 7;
    cp.reference_window_delay = 4;
    cp.clipping_threshold = -2.0f;
    cp.crest_factor_margin = 4.0f;
    cp.use_predicted_step = false;
    auto& g2 = c.gain_controller2;
    g2.enabled = true;
    g2.input_volume_control.enabled = true;
    g2.adaptive_digital.enabled = true;
    g2.adaptive_digital.headroom_db = 6.0f;
    g2.adaptive_digital.max_gain_db = 40.0f;
    g2.adaptive_digital.initial_gain_db = 10.0f;
    g2.adaptive_digital.max_gain_change_db_per_second = 3.0f;
    g2.adaptive_digital.max_output_noise_level_dbfs = -55.0f;
    g2.fixed_digital.gain_db = 2.0f;
    return c;
}

TEST(WebrtcApmConfig, EveryMemberIsAppliedAndReadBackThroughTheModule) {
    const ApmConfig changed = every_member_changed();
    ApmConfig defaults;
    webrtc_apm_init_config(nullptr, &defaults);
// Each plain member must differ from its default, except echo_canceller.mobile_mode, which stays
// false in the changed record. The member path comes from stringizing R and is compared with
// strcmp.
#define DIFFERS_PLAIN(R, L) \
    if (std::strcmp(#R, "echo_canceller.mobile_mode") != 0) {         \
        EXPECT_NE(changed.R, defaults.R) << #R;                       \
    }
#define DIFFERS_ENUM(R, L, T) EXPECT_NE(changed.R, defaults.R) << #R;
    WEBRTC_APM_CONFIG_MEMBERS(DIFFERS_PLAIN, DIFFERS_ENUM)  // mobile_mode is checked below
#undef DIFFERS_PLAIN
#undef DIFFERS_ENUM

    // Applied after creation, and given at creation.
    Handle h(webrtc_apm_create(2, 48000, nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    webrtc_apm_set_config(h.get(), &changed);
    ApmConfig back;
    // The filler bytes make any member that get_config leaves unwritten show up in the memcmp.
    std::memset(&back, 0x5a, sizeof back);
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_EQ(std::memcmp(&back, &changed, sizeof back), 0);

    // The same configuration passed at creation must read back byte-equal as well.
    Handle created(webrtc_apm_create(2, 48000, nullptr, &changed));
    ASSERT_NE(created, nullptr);
    std::memset(&back, 0x5a, sizeof back);
    webrtc_apm_get_config(created.get(), &back);
    EXPECT_EQ(std::memcmp(&back, &changed, sizeof back), 0);

    // Built from the defaults, so this replaces the changed configuration entirely. Gain
    // controller 2, enabled before, has to read back disabled.
    ApmConfig mobile = defaults;
    mobile.echo_canceller.enabled = true;
    mobile.echo_canceller.mobile_mode = true;
    webrtc_apm_set_config(h.get(), &mobile);
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_TRUE(back.echo_canceller.mobile_mode);
    EXPECT_FALSE(back.gain_controller2.enabled);

    // Everything off again.
    webrtc_apm_set_config(h.get(), &defaults);
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_EQ(std::memcmp(&back, &defaults, sizeof back), 0);
}

TEST(WebrtcApmConfig, AValueTheModuleRejectsReadsBackAsTheModuleHoldsIt) {
    // The module replaces an invalid gain controller 2 configuration with that controller's defaults.
    Handle h(webrtc_apm_create(1, 48000, nullptr, nullptr));
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    config.noise_suppression.enabled = true;
    config.gain_controller2.enabled = true;
    // A negative fixed gain is the rejected value. The read-back shows the whole gain controller 2
    // reset (disabled, gain 0) while noise suppression, set in the same call, is kept.
    config.gain_controller2.fixed_digital.gain_db = -3.0f;
    webrtc_apm_set_config(h.get(), &config);
    ApmConfig back;
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_TRUE(back.noise_suppression.enabled);
    EXPECT_FALSE(back.gain_controller2.enabled);
    EXPECT_FLOAT_EQ(back.gain_controller2.fixed_digital.gain_db, 0.0f);
}

TEST(WebrtcApmConfig, EveryEchoCanceller3MemberCrossesTheConversion) {
    // Each member gets its own value (its position in the record), so a member copied into another's place or
    // left out shows.
    Aec3Config record;
    std::memset(&record, 0, sizeof record);
    int position = 0;
// Each expansion bumps position and stores it in the member. bool members get true on odd
// positions and false on even ones, so neighbours differ; others get the position cast to their
// own type. For example, the third member receives 3.
#define SET(R, L)                                                                           \
    ++position;                                                                             \
    if constexpr (std::is_same_v<decltype(record.R), bool>) {                               \
        record.R = position % 2 == 1;                                                       \
    } else {                                                                                \
        record.R = static_cast<std::remove_reference_t<decltype(record.R)>>(position);      \
    }
    WEBRTC_APM_AEC3_CONFIG_MEMBERS(SET)
#undef SET
    EXPECT_EQ(position, 134);
    const webrtc::EchoCanceller3Config library = webrtc_apm::to_library(record);
    // Converting to the library type and back must reproduce the record byte for byte.
    const Aec3Config back = webrtc_apm::from_library(library);
    EXPECT_EQ(std::memcmp(&back, &record, sizeof back), 0);
    // These checks look at the library side, so a mistake made the same way in both directions
    // still shows. Member 3 must be delay.default_delay, and the last member, 134, must be
    // stereo_detection_hysteresis_seconds.
    EXPECT_EQ(library.delay.default_delay, 3u);
    EXPECT_EQ(library.multi_channel.stereo_detection_hysteresis_seconds, 134.0f);
}

TEST(WebrtcApmConfig, ANonDefaultEchoCanceller3RecordBuildsAWorkingModule) {
    Aec3Config aec3;
    ApmConfig config;
    webrtc_apm_init_config(&aec3, &config);
    // Default delay 8 and both filters 20 blocks long, all away from their defaults.
    aec3.delay.default_delay = 8;
    aec3.filter.refined.length_blocks = 20;
    aec3.filter.coarse.length_blocks = 20;
    config.echo_canceller.enabled = true;
    Handle h(webrtc_apm_create(2, 48000, &aec3, &config));
    ASSERT_NE(h, nullptr);
    // 480 samples is 10 ms at 48 kHz, one chunk per call. Each of the 50 render-then-capture pairs
    // must return 0.
    std::vector<float> l(480, 0.1f), r(480, 0.1f);
    float* channels[2] = {l.data(), r.data()};
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(webrtc_apm_process_reverse_stream(h.get(), channels), 0);
        ASSERT_EQ(webrtc_apm_process_stream(h.get(), channels), 0);
    }
}

TEST(WebrtcApmConfig, AnEchoCanceller3RecordRunsTheCancellerOnlyWhileItIsEnabled) {
    // Given an echo-control factory, the module would run its echo canceller with echo cancellation off; the
    // record must not switch it on. A steady capture with silent render passes unchanged while it is off, and
    // is processed (changed) once set_config turns it on; the stream delay survives the change.
    Aec3Config aec3;
    ApmConfig config;
    webrtc_apm_init_config(&aec3, &config);
    Handle h(webrtc_apm_create(1, 48000, &aec3, &config));
    ASSERT_NE(h, nullptr);
    // The 40 ms delay set here is read back after set_config to show that it survives.
    ASSERT_EQ(webrtc_apm_set_stream_delay(h.get(), 40), 0);
    auto run = [&](int chunks) {
        std::vector<float> render(480), capture(480);
        float* r[1] = {render.data()};
        float* c[1] = {capture.data()};
        double max_change = 0;
        for (int i = 0; i < chunks; ++i) {
            // The phase runs on across chunks through k + 480*i, so the render is one continuous
            // sine.
            for (size_t k = 0; k < 480; ++k) render[k] = 0.3f * std::sin(0.05f * static_cast<float>(k + 480 * i));
            // Processing overwrites the capture in place, so it is refilled with the constant each
            // chunk. max_change is the largest deviation from 0.25 over all output.
            std::fill(capture.begin(), capture.end(), 0.25f);
            EXPECT_EQ(webrtc_apm_process_reverse_stream(h.get(), r), 0);
            EXPECT_EQ(webrtc_apm_process_stream(h.get(), c), 0);
            for (float v : capture) max_change = std::max(max_change, std::fabs(static_cast<double>(v) - 0.25));
        }
        return max_change;
    };
    // With echo cancellation off, the output stays within 1e-6 of the input.
    EXPECT_LT(run(100), 1e-6);
    config.echo_canceller.enabled = true;
    webrtc_apm_set_config(h.get(), &config);
    EXPECT_EQ(webrtc_apm_get_stream_delay(h.get()), 40);
    ApmConfig back;
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_TRUE(back.echo_canceller.enabled);
    // Once enabled, the canceller changes some sample by more than 1e-3.
    EXPECT_GT(run(100), 1e-3);
}

}  // namespace
