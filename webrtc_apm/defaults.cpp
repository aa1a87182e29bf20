// Default values of the two configuration records: those documented for the newer audio-processing library's
// AudioProcessing::Config and EchoCanceller3Config, kept here in one place.
#include <cstring>

#include "webrtc_apm/webrtc_apm.h"

namespace {

void default_apm_config(ApmConfig& c) {
    std::memset(&c, 0, sizeof c);
    c.pipeline.maximum_internal_processing_rate = 48000;
    c.pipeline.multi_channel_render = false;
    c.pipeline.multi_channel_capture = false;
    c.pipeline.capture_downmix_method = 0;  // average channels

    c.pre_amplifier.enabled = false;
    c.pre_amplifier.fixed_gain_factor = 1.0f;

    c.capture_level_adjustment.enabled = false;
    c.capture_level_adjustment.pre_gain_factor = 1.0f;
    c.capture_level_adjustment.post_gain_factor = 1.0f;
    c.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
    c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;

    c.high_pass_filter.enabled = false;
    c.high_pass_filter.apply_in_full_band = true;

    c.echo_canceller.enabled = false;
    c.echo_canceller.mobile_mode = false;
    c.echo_canceller.export_linear_aec_output = false;
    c.echo_canceller.enforce_high_pass_filtering = true;

    c.noise_suppression.enabled = false;
    c.noise_suppression.level = 1;  // moderate
    c.noise_suppression.analyze_linear_aec_output_when_available = false;

    c.transient_suppression.enabled = false;

    auto& g1 = c.gain_controller1;
    g1.enabled = false;
    g1.mode = 0;  // adaptive analog
    g1.target_level_dbfs = 3;
    g1.compression_gain_db = 9;
    g1.enable_limiter = true;
    g1.analog_gain_controller.enabled = true;
    g1.analog_gain_controller.startup_min_volume = 0;
    g1.analog_gain_controller.clipped_level_min = 70;
    g1.analog_gain_controller.enable_digital_adaptive = true;
    g1.analog_gain_controller.clipped_level_step = 15;
    g1.analog_gain_controller.clipped_ratio_threshold = 0.1f;
    g1.analog_gain_controller.clipped_wait_frames = 300;
    auto& cp = g1.analog_gain_controller.clipping_predictor;
    cp.enabled = false;
    cp.mode = 0;  // clipping event prediction
    cp.window_length = 5;
    cp.reference_window_length = 5;
    cp.reference_window_delay = 5;
    cp.clipping_threshold = -1.0f;
    cp.crest_factor_margin = 3.0f;
    cp.use_predicted_step = true;

    auto& g2 = c.gain_controller2;
    g2.enabled = false;
    g2.input_volume_controller.enabled = false;
    g2.adaptive_digital.enabled = false;
    g2.adaptive_digital.headroom_db = 5.0f;
    g2.adaptive_digital.max_gain_db = 50.0f;
    g2.adaptive_digital.initial_gain_db = 15.0f;
    g2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
    g2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
    g2.fixed_digital.gain_db = 0.0f;
}

void default_aec3_config(Aec3Config& c) {
    std::memset(&c, 0, sizeof c);
    c.buffering.excess_render_detection_interval_blocks = 250;
    c.buffering.max_allowed_excess_render_blocks = 8;

    auto& d = c.delay;
    d.default_delay = 5;
    d.down_sampling_factor = 4;
    d.num_filters = 5;
    d.delay_headroom_samples = 32;
    d.hysteresis_limit_blocks = 1;
    d.fixed_capture_delay_samples = 0;
    d.delay_estimate_smoothing = 0.7f;
    d.delay_estimate_smoothing_delay_found = 0.7f;
    d.delay_candidate_detection_threshold = 0.2f;
    d.delay_selection_thresholds.initial = 5;
    d.delay_selection_thresholds.converged = 20;
    d.use_external_delay_estimator = false;
    d.log_warning_on_delay_changes = false;
    d.render_alignment_mixing.downmix = false;
    d.render_alignment_mixing.adaptive_selection = true;
    d.render_alignment_mixing.activity_power_threshold = 10000.0f;
    d.render_alignment_mixing.prefer_first_two_channels = true;
    d.capture_alignment_mixing.downmix = false;
    d.capture_alignment_mixing.adaptive_selection = true;
    d.capture_alignment_mixing.activity_power_threshold = 10000.0f;
    d.capture_alignment_mixing.prefer_first_two_channels = false;
    d.detect_pre_echo = true;

    auto& f = c.filter;
    f.refined.length_blocks = 13;
    f.refined.leakage_converged = 0.00005f;
    f.refined.leakage_diverged = 0.05f;
    f.refined.error_floor = 0.001f;
    f.refined.error_ceil = 2.0f;
    f.refined.noise_gate = 20075344.0f;
    f.coarse.length_blocks = 13;
    f.coarse.rate = 0.7f;
    f.coarse.noise_gate = 20075344.0f;
    f.refined_initial.length_blocks = 12;
    f.refined_initial.leakage_converged = 0.005f;
    f.refined_initial.leakage_diverged = 0.5f;
    f.refined_initial.error_floor = 0.001f;
    f.refined_initial.error_ceil = 2.0f;
    f.refined_initial.noise_gate = 20075344.0f;
    f.coarse_initial.length_blocks = 12;
    f.coarse_initial.rate = 0.9f;
    f.coarse_initial.noise_gate = 20075344.0f;
    f.config_change_duration_blocks = 250;
    f.initial_state_seconds = 2.5f;
    f.coarse_reset_hangover_blocks = 25;
    f.conservative_initial_phase = false;
    f.enable_coarse_filter_output_usage = true;
    f.use_linear_filter = true;
    f.high_pass_filter_echo_reference = false;
    f.export_linear_aec_output = false;

    c.erle.min = 1.0f;
    c.erle.max_l = 4.0f;
    c.erle.max_h = 1.5f;
    c.erle.onset_detection = true;
    c.erle.num_sections = 1;
    c.erle.clamp_quality_estimate_to_zero = true;
    c.erle.clamp_quality_estimate_to_one = true;

    c.ep_strength.default_gain = 1.0f;
    c.ep_strength.default_len = 0.83f;
    c.ep_strength.nearend_len = 0.83f;
    c.ep_strength.echo_can_saturate = true;
    c.ep_strength.bounded_erl = false;
    c.ep_strength.erle_onset_compensation_in_dominant_nearend = false;
    c.ep_strength.use_conservative_tail_frequency_response = true;

    c.echo_audibility.low_render_limit = 4 * 64.0f;
    c.echo_audibility.normal_render_limit = 64.0f;
    c.echo_audibility.floor_power = 2 * 64.0f;
    c.echo_audibility.audibility_threshold_lf = 10.0f;
    c.echo_audibility.audibility_threshold_mf = 10.0f;
    c.echo_audibility.audibility_threshold_hf = 10.0f;
    c.echo_audibility.use_stationarity_properties = false;
    c.echo_audibility.use_stationarity_properties_at_init = false;

    c.render_levels.active_render_limit = 100.0f;
    c.render_levels.poor_excitation_render_limit = 150.0f;
    c.render_levels.poor_excitation_render_limit_ds8 = 20.0f;
    c.render_levels.render_power_gain_db = 0.0f;

    c.echo_removal_control.has_clock_drift = false;
    c.echo_removal_control.linear_and_stable_echo_path = false;

    c.echo_model.noise_floor_hold = 50;
    c.echo_model.min_noise_floor_power = 1638400.0f;
    c.echo_model.stationary_gate_slope = 10.0f;
    c.echo_model.noise_gate_power = 27509.42f;
    c.echo_model.noise_gate_slope = 0.3f;
    c.echo_model.render_pre_window_size = 1;
    c.echo_model.render_post_window_size = 1;
    c.echo_model.model_reverb_in_nonlinear_mode = true;

    c.comfort_noise.noise_floor_dbfs = -96.03406f;

    auto& s = c.suppressor;
    s.nearend_average_blocks = 4;
    s.normal_tuning.mask_lf = {0.3f, 0.4f, 0.3f};
    s.normal_tuning.mask_hf = {0.07f, 0.1f, 0.3f};
    s.normal_tuning.max_inc_factor = 2.0f;
    s.normal_tuning.max_dec_factor_lf = 0.25f;
    s.nearend_tuning.mask_lf = {1.09f, 1.1f, 0.3f};
    s.nearend_tuning.mask_hf = {0.1f, 0.3f, 0.3f};
    s.nearend_tuning.max_inc_factor = 2.0f;
    s.nearend_tuning.max_dec_factor_lf = 0.25f;
    s.lf_smoothing_during_initial_phase = true;
    s.last_permanent_lf_smoothing_band = 0;
    s.last_lf_smoothing_band = 5;
    s.last_lf_band = 5;
    s.first_hf_band = 8;
    s.dominant_nearend_detection.enr_threshold = 0.25f;
    s.dominant_nearend_detection.enr_exit_threshold = 10.0f;
    s.dominant_nearend_detection.snr_threshold = 30.0f;
    s.dominant_nearend_detection.hold_duration = 50;
    s.dominant_nearend_detection.trigger_threshold = 12;
    s.dominant_nearend_detection.use_during_initial_phase = true;
    s.dominant_nearend_detection.use_unbounded_echo_spectrum = true;
    s.subband_nearend_detection.nearend_average_blocks = 1;
    s.subband_nearend_detection.subband1.low = 1;
    s.subband_nearend_detection.subband1.high = 1;
    s.subband_nearend_detection.subband2.low = 1;
    s.subband_nearend_detection.subband2.high = 1;
    s.subband_nearend_detection.nearend_threshold = 1.0f;
    s.subband_nearend_detection.snr_threshold = 1.0f;
    s.use_subband_nearend_detection = false;
    s.high_bands_suppression.enr_threshold = 1.0f;
    s.high_bands_suppression.max_gain_during_echo = 1.0f;
    s.high_bands_suppression.anti_howling_activation_threshold = 400.0f;
    s.high_bands_suppression.anti_howling_gain = 1.0f;
    s.floor_first_increase = 0.00001f;
    s.conservative_hf_suppression = false;

    c.multi_channel.detect_stereo_content = true;
    c.multi_channel.stereo_detection_threshold = 0.0f;
    c.multi_channel.stereo_detection_timeout_threshold_seconds = 300;
    c.multi_channel.stereo_detection_hysteresis_seconds = 2.0f;
}

}  // namespace

extern "C" WEBRTC_APM_EXPORT void webrtc_apm_init_config(Aec3Config* aec3_config, ApmConfig* apm_config) {
    if (aec3_config) default_aec3_config(*aec3_config);
    if (apm_config) default_apm_config(*apm_config);
}
