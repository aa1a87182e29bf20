/* The audio-processing C interface: 14 functions with C linkage, exported by the library, over an opaque
 * handle to one audio-processing module instance plus a capture voice detector.
 *
 * The configuration records have the members and layout of webrtc-audio-processing 2.1's
 * AudioProcessing::Config and EchoCanceller3Config (bools are one byte, enumerations int32_t), with its defaults;
 * webrtc_apm/README.md says where the interface differs from passing them straight to the module.
 *
 * Input checking: webrtc_apm_create returns NULL for a sample rate outside 8000..384000 Hz or a channel count
 * outside 1..32; every other function accepts a NULL handle (void functions then do nothing, the others return
 * WEBRTC_APM_NULL_POINTER, webrtc_apm_get_vad_status returns 0). Calls on one handle must not overlap. */
#ifndef KAVO_WEBRTC_APM_H
#define KAVO_WEBRTC_APM_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define WEBRTC_APM_EXPORT __attribute__((visibility("default"), used))
#else
#define WEBRTC_APM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (the module's error codes). */
#define WEBRTC_APM_NO_ERROR 0
#define WEBRTC_APM_UNSPECIFIED_ERROR (-1)
#define WEBRTC_APM_CREATION_FAILED (-2)
#define WEBRTC_APM_UNSUPPORTED_COMPONENT (-3)
#define WEBRTC_APM_UNSUPPORTED_FUNCTION (-4)
#define WEBRTC_APM_NULL_POINTER (-5)
#define WEBRTC_APM_BAD_PARAMETER (-6)
#define WEBRTC_APM_BAD_SAMPLE_RATE (-7)
#define WEBRTC_APM_BAD_DATA_LENGTH (-8)
#define WEBRTC_APM_BAD_NUMBER_CHANNELS (-9)
#define WEBRTC_APM_FILE_ERROR (-10)
#define WEBRTC_APM_STREAM_PARAMETER_NOT_SET (-11)
#define WEBRTC_APM_NOT_ENABLED (-12)
#define WEBRTC_APM_BAD_STREAM_PARAMETER (-13)

/* Accepted handle parameters. */
#define WEBRTC_APM_MIN_SAMPLE_RATE 8000
#define WEBRTC_APM_MAX_SAMPLE_RATE 384000
#define WEBRTC_APM_MAX_CHANNELS 32

typedef struct ApmHandle ApmHandle;

/* Audio-processing configuration. */
typedef struct ApmConfig {
    struct {
        int32_t maximum_internal_processing_rate;
        bool multi_channel_render;
        bool multi_channel_capture;
        int32_t capture_downmix_method; /* 0 average channels, 1 use first channel */
    } pipeline;
    struct {
        bool enabled;
        float fixed_gain_factor;
    } pre_amplifier;
    struct {
        bool enabled;
        float pre_gain_factor;
        float post_gain_factor;
        struct {
            bool enabled;
            int32_t initial_level;
        } analog_mic_gain_emulation;
    } capture_level_adjustment;
    struct {
        bool enabled;
        bool apply_in_full_band;
    } high_pass_filter;
    struct {
        bool enabled;
        bool mobile_mode;
        bool export_linear_aec_output;
        bool enforce_high_pass_filtering;
    } echo_canceller;
    struct {
        bool enabled;
        int32_t level; /* 0 low, 1 moderate, 2 high, 3 very high */
        bool analyze_linear_aec_output_when_available;
    } noise_suppression;
    struct {
        bool enabled;
    } transient_suppression;
    struct {
        bool enabled;
        int32_t mode; /* 0 adaptive analog, 1 adaptive digital, 2 fixed digital */
        int32_t target_level_dbfs;
        int32_t compression_gain_db;
        bool enable_limiter;
        struct {
            bool enabled;
            int32_t startup_min_volume;
            int32_t clipped_level_min;
            bool enable_digital_adaptive;
            int32_t clipped_level_step;
            float clipped_ratio_threshold;
            int32_t clipped_wait_frames;
            struct {
                bool enabled;
                int32_t mode; /* 0 clipping event prediction, 1 adaptive step, 2 fixed step */
                int32_t window_length;
                int32_t reference_window_length;
                int32_t reference_window_delay;
                float clipping_threshold;
                float crest_factor_margin;
                bool use_predicted_step;
            } clipping_predictor;
        } analog_gain_controller;
    } gain_controller1;
    struct {
        bool enabled;
        struct {
            bool enabled;
        } input_volume_control;
        struct {
            bool enabled;
            float headroom_db;
            float max_gain_db;
            float initial_gain_db;
            float max_gain_change_db_per_second;
            float max_output_noise_level_dbfs;
        } adaptive_digital;
        struct {
            float gain_db;
        } fixed_digital;
    } gain_controller2;
} ApmConfig;

/* Echo canceller 3 configuration: the module's echo canceller is built from it while echo cancellation is on
 * (not mobile mode). */
typedef struct Aec3Config {
    struct {
        size_t excess_render_detection_interval_blocks;
        size_t max_allowed_excess_render_blocks;
    } buffering;
    struct {
        size_t default_delay;
        size_t down_sampling_factor;
        size_t num_filters;
        size_t delay_headroom_samples;
        size_t hysteresis_limit_blocks;
        size_t fixed_capture_delay_samples;
        float delay_estimate_smoothing;
        float delay_estimate_smoothing_delay_found;
        float delay_candidate_detection_threshold;
        struct {
            int32_t initial;
            int32_t converged;
        } delay_selection_thresholds;
        bool use_external_delay_estimator;
        bool log_warning_on_delay_changes;
        struct {
            bool downmix;
            bool adaptive_selection;
            float activity_power_threshold;
            bool prefer_first_two_channels;
        } render_alignment_mixing;
        struct {
            bool downmix;
            bool adaptive_selection;
            float activity_power_threshold;
            bool prefer_first_two_channels;
        } capture_alignment_mixing;
        bool detect_pre_echo;
    } delay;
    struct {
        struct {
            size_t length_blocks;
            float leakage_converged;
            float leakage_diverged;
            float error_floor;
            float error_ceil;
            float noise_gate;
        } refined;
        struct {
            size_t length_blocks;
            float rate;
            float noise_gate;
        } coarse;
        struct {
            size_t length_blocks;
            float leakage_converged;
            float leakage_diverged;
            float error_floor;
            float error_ceil;
            float noise_gate;
        } refined_initial;
        struct {
            size_t length_blocks;
            float rate;
            float noise_gate;
        } coarse_initial;
        size_t config_change_duration_blocks;
        float initial_state_seconds;
        int32_t coarse_reset_hangover_blocks;
        bool conservative_initial_phase;
        bool enable_coarse_filter_output_usage;
        bool use_linear_filter;
        bool high_pass_filter_echo_reference;
        bool export_linear_aec_output;
    } filter;
    struct {
        float min;
        float max_l;
        float max_h;
        bool onset_detection;
        size_t num_sections;
        bool clamp_quality_estimate_to_zero;
        bool clamp_quality_estimate_to_one;
    } erle;
    struct {
        float default_gain;
        float default_len;
        float nearend_len;
        bool echo_can_saturate;
        bool bounded_erl;
        bool erle_onset_compensation_in_dominant_nearend;
        bool use_conservative_tail_frequency_response;
    } ep_strength;
    struct {
        float low_render_limit;
        float normal_render_limit;
        float floor_power;
        float audibility_threshold_lf;
        float audibility_threshold_mf;
        float audibility_threshold_hf;
        bool use_stationarity_properties;
        bool use_stationarity_properties_at_init;
    } echo_audibility;
    struct {
        float active_render_limit;
        float poor_excitation_render_limit;
        float poor_excitation_render_limit_ds8;
        float render_power_gain_db;
    } render_levels;
    struct {
        bool has_clock_drift;
        bool linear_and_stable_echo_path;
    } echo_removal_control;
    struct {
        size_t noise_floor_hold;
        float min_noise_floor_power;
        float stationary_gate_slope;
        float noise_gate_power;
        float noise_gate_slope;
        size_t render_pre_window_size;
        size_t render_post_window_size;
        bool model_reverb_in_nonlinear_mode;
    } echo_model;
    struct {
        float noise_floor_dbfs;
    } comfort_noise;
    struct {
        size_t nearend_average_blocks;
        struct {
            struct {
                float enr_transparent;
                float enr_suppress;
                float emr_transparent;
            } mask_lf;
            struct {
                float enr_transparent;
                float enr_suppress;
                float emr_transparent;
            } mask_hf;
            float max_inc_factor;
            float max_dec_factor_lf;
        } normal_tuning;
        struct {
            struct {
                float enr_transparent;
                float enr_suppress;
                float emr_transparent;
            } mask_lf;
            struct {
                float enr_transparent;
                float enr_suppress;
                float emr_transparent;
            } mask_hf;
            float max_inc_factor;
            float max_dec_factor_lf;
        } nearend_tuning;
        bool lf_smoothing_during_initial_phase;
        int32_t last_permanent_lf_smoothing_band;
        int32_t last_lf_smoothing_band;
        int32_t last_lf_band;
        int32_t first_hf_band;
        struct {
            float enr_threshold;
            float enr_exit_threshold;
            float snr_threshold;
            int32_t hold_duration;
            int32_t trigger_threshold;
            bool use_during_initial_phase;
            bool use_unbounded_echo_spectrum;
        } dominant_nearend_detection;
        struct {
            size_t nearend_average_blocks;
            struct {
                size_t low;
                size_t high;
            } subband1;
            struct {
                size_t low;
                size_t high;
            } subband2;
            float nearend_threshold;
            float snr_threshold;
        } subband_nearend_detection;
        bool use_subband_nearend_detection;
        struct {
            float enr_threshold;
            float max_gain_during_echo;
            float anti_howling_activation_threshold;
            float anti_howling_gain;
        } high_bands_suppression;
        float floor_first_increase;
        bool conservative_hf_suppression;
    } suppressor;
    struct {
        bool detect_stereo_content;
        float stereo_detection_threshold;
        int32_t stereo_detection_timeout_threshold_seconds;
        float stereo_detection_hysteresis_seconds;
    } multi_channel;
} Aec3Config;

/* Fills each non-null record with the library's default values. */
WEBRTC_APM_EXPORT void webrtc_apm_init_config(Aec3Config* aec3_config, ApmConfig* apm_config);
/* A module for num_channels channels at sample_rate_hz, 10 ms per call; NULL on invalid parameters. Either
 * record may be NULL (defaults). */
WEBRTC_APM_EXPORT ApmHandle* webrtc_apm_create(uint32_t num_channels, int32_t sample_rate_hz,
                                               const Aec3Config* aec3_config, const ApmConfig* apm_config);
WEBRTC_APM_EXPORT void webrtc_apm_destroy(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_set_config(ApmHandle* handle, const ApmConfig* config);
WEBRTC_APM_EXPORT void webrtc_apm_get_config(ApmHandle* handle, ApmConfig* config);
/* Render (far-end) processing of one 10 ms chunk of deinterleaved float channels, in place. */
WEBRTC_APM_EXPORT int32_t webrtc_apm_process_reverse_stream(ApmHandle* handle, float* const* channels);
/* Capture processing of one 10 ms chunk, in place, then the capture voice detector on channel 0. */
WEBRTC_APM_EXPORT int32_t webrtc_apm_process_stream(ApmHandle* handle, float* const* channels);
WEBRTC_APM_EXPORT int32_t webrtc_apm_set_stream_delay(ApmHandle* handle, int32_t delay_ms);
WEBRTC_APM_EXPORT int32_t webrtc_apm_get_stream_delay(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_enable_vad(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_disable_vad(ApmHandle* handle);
/* enabled ? voice detected in the last capture chunk : 1 */
WEBRTC_APM_EXPORT uint8_t webrtc_apm_get_vad_status(ApmHandle* handle);
/* Aggressiveness 0..3; -1 (mode unchanged) for anything else. */
WEBRTC_APM_EXPORT int32_t webrtc_apm_set_vad_mode(ApmHandle* handle, int32_t mode);
WEBRTC_APM_EXPORT int32_t webrtc_apm_get_vad_mode(ApmHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
