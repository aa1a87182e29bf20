"""KavoPipeline and the effect configuration classes."""
import json

import pytest

from kavo_voice import (KavoApmConfig, KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoDecoder, KavoEncoder,
                        KavoError, KavoGainControllerVersion, KavoNoiseSuppressionLevel, KavoPipeline, KavoVadConfig,
                        KavoVadSensitivity)

NS_NONE = getattr(KavoNoiseSuppressionLevel, "None")
GC_NONE = getattr(KavoGainControllerVersion, "None")


def new_pipeline():
    return KavoEncoder(KavoAudioEncoderConfig()).pipeline


def ids(pipeline):
    return [pipeline.get_effect_id(i) for i in range(pipeline.effect_count)]


def test_pipeline_handles_share_one_list():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    a, b = encoder.pipeline, encoder.pipeline
    assert a is not b
    effect = a.insert_vad(0, KavoVadConfig())
    assert effect >= 1
    assert b.effect_count == 1 and b.get_effect_index(effect) == 0
    with pytest.raises(TypeError):
        KavoPipeline()


def test_insert_bounds_and_lookup_errors():
    p = new_pipeline()
    first = p.insert_vad(0, KavoVadConfig())
    second = p.insert_vad(1, KavoVadConfig())  # index == count appends
    assert ids(p) == [first, second]
    cases = [
        (lambda: p.insert_vad(3, KavoVadConfig()), "index 3 out of bounds for index (max: 2)"),
        (lambda: p.get_effect_id(2), "index 2 out of bounds for index (max: 2)"),
        (lambda: p.move_effect(999999, 3), "index 3 out of bounds for new_index (max: 2)"),
        (lambda: p.remove_effect(999999), "effect with id 999999 not found"),
        (lambda: p.get_effect_index(999999), "effect with id 999999 not found"),
        (lambda: p.insert_apm(5, 48000, False, KavoApmConfig()), "index 5 out of bounds for index (max: 2)"),
    ]
    for call, message in cases:
        with pytest.raises(KavoError) as info:
            call()
        assert info.value.args == (message,)
    assert ids(p) == [first, second]


def test_move_effect_slot_semantics():
    p = new_pipeline()
    a, b, c, d = (p.insert_vad(i, KavoVadConfig()) for i in range(4))
    p.move_effect(a, 2)
    assert ids(p) == [b, a, c, d]
    p.move_effect(d, 1)
    assert ids(p) == [b, d, a, c]
    p.move_effect(d, 2)  # the index right after itself: unchanged
    assert ids(p) == [b, d, a, c]
    p.move_effect(b, 4)  # the count: to the end
    assert ids(p) == [d, a, c, b]


def test_ids_are_never_reused_and_removal_twice_fails():
    p, q = new_pipeline(), new_pipeline()
    first = p.insert_vad(0, KavoVadConfig())
    p.remove_effect(first)
    with pytest.raises(KavoError, match="^effect with id %d not found$" % first):
        p.remove_effect(first)
    again = p.insert_vad(0, KavoVadConfig())
    other = q.insert_vad(0, KavoVadConfig())
    assert len({first, again, other}) == 3 and 0 not in {first, again, other}


def test_argument_conversions():
    p = new_pipeline()
    with pytest.raises(OverflowError):
        p.insert_vad(-1, KavoVadConfig())
    with pytest.raises(OverflowError):
        p.get_effect_index(2**32)
    with pytest.raises(TypeError, match="argument 'playback_stereo'"):
        p.insert_apm(0, 48000, 1, KavoApmConfig())
    with pytest.raises(TypeError, match="argument 'config'"):
        p.insert_vad(0, KavoApmConfig())
    assert p.effect_count == 0


def test_dump_is_compact_sorted_json_and_copies_configs():
    p = new_pipeline()
    assert p.dump() == "[]"
    config = KavoVadConfig(volume_gate=KavoVadSensitivity(-40, -50))
    p.insert_vad(0, config)
    apm = KavoApmConfig(high_pass_filter=True, noise_suppression_level=KavoNoiseSuppressionLevel.High)
    p.insert_apm(1, 44100, True, apm)
    before = p.dump()
    config.volume_gate = None
    apm.high_pass_filter = False
    assert p.dump() == before
    assert not any(ch in before for ch in " \n\t")
    effects = json.loads(before)
    assert [e["type"] for e in effects] == ["vad", "apm"]
    for effect in effects:
        assert list(effect) == sorted(effect)
    assert effects[0]["volume_gate"] == {"attack_threshold": -40.0, "release_threshold": -50.0}


def test_pipeline_outlives_its_decoder():
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))
    p = decoder.pipeline
    del decoder
    effect = p.insert_vad(0, KavoVadConfig.disabled())
    assert p.get_effect_index(effect) == 0


def test_vad_sensitivity_values():
    s = KavoVadSensitivity()
    assert (s.attack_threshold, s.release_threshold) == (0.8999999761581421, 0.800000011920929)
    s = KavoVadSensitivity(1, -40)
    assert (s.attack_threshold, s.release_threshold) == (1.0, -40.0)
    s.attack_threshold = float("inf")
    assert s.attack_threshold == float("inf")
    with pytest.raises(TypeError, match="argument 'attack_threshold'"):
        KavoVadSensitivity(None)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.release_threshold


def test_vad_config_copies_and_defaults():
    for config in (KavoVadConfig(), KavoVadConfig(None, None)):
        assert config.voice_activity.attack_threshold == pytest.approx(0.9)
        assert config.volume_gate is None
    disabled = KavoVadConfig.disabled()
    assert disabled.voice_activity is None and disabled.volume_gate is None
    config = KavoVadConfig()
    config.voice_activity.attack_threshold = 0.5
    assert config.voice_activity.attack_threshold == 0.8999999761581421
    assert config.voice_activity is not config.voice_activity
    config.voice_activity = KavoVadSensitivity(0.5, 0.4)
    assert config.voice_activity.attack_threshold == 0.5
    gate = KavoVadSensitivity(-30, -40)
    config.volume_gate = gate
    gate.attack_threshold = 0
    assert config.volume_gate.attack_threshold == -30.0
    config.voice_activity = None
    assert config.voice_activity is None
    with pytest.raises(TypeError):
        config.volume_gate = 3
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del config.volume_gate


def test_apm_config_fields():
    config = KavoApmConfig()
    assert (config.echo_canceller, config.high_pass_filter, config.transient_suppressor) == (False, False, False)
    assert config.noise_suppression_level == NS_NONE
    assert config.gain_controller_version == GC_NONE
    with pytest.raises(TypeError):
        KavoApmConfig(noise_suppression_level=None)
    with pytest.raises(TypeError):
        KavoApmConfig(echo_canceller=1)
    with pytest.raises(TypeError):
        config.gain_controller_version = KavoNoiseSuppressionLevel.Low
    made = KavoApmConfig.with_noise_suppression(KavoNoiseSuppressionLevel.High)
    assert made.noise_suppression_level == KavoNoiseSuppressionLevel.High
    assert made.noise_suppression_level is not KavoNoiseSuppressionLevel.High
    assert made.gain_controller_version == GC_NONE and not made.echo_canceller
    for name in ("echo_canceller", "noise_suppression_level", "gain_controller_version"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(config, name)


def test_enumerations():
    assert [repr(getattr(KavoNoiseSuppressionLevel, n)) for n in ("None", "Low", "Moderate", "High", "VeryHigh")] == [
        "KavoNoiseSuppressionLevel." + n for n in ("None", "Low", "Moderate", "High", "VeryHigh")]
    assert str(KavoGainControllerVersion.V2) == "KavoGainControllerVersion.V2"
    assert int(KavoNoiseSuppressionLevel.VeryHigh) == 4
    assert int(GC_NONE) == 0
    assert KavoNoiseSuppressionLevel.High == 3 and 3 == KavoNoiseSuppressionLevel.High
    assert KavoGainControllerVersion.V1 == True  # noqa: E712 - True counts as 1
    assert KavoGainControllerVersion.V1 != KavoNoiseSuppressionLevel.Low
    assert KavoGainControllerVersion.V2 != 2.0
    assert KavoNoiseSuppressionLevel.Low != KavoNoiseSuppressionLevel.High
    with pytest.raises(TypeError):
        KavoNoiseSuppressionLevel.Low < KavoNoiseSuppressionLevel.High
    with pytest.raises(TypeError):
        hash(KavoGainControllerVersion.V1)
    with pytest.raises(TypeError):
        KavoNoiseSuppressionLevel()
