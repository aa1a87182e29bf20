"""KavoAudioEncoderConfig, KavoEncoder, KavoAudioDecoderConfig, KavoDecoder and KavoJitterStats."""
import array
import math

import numpy as np
import pytest

from kavo_voice import (KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoDecoder, KavoEncoder, KavoError,
                        KavoJitterStats, KavoVadConfig)

STATS = ["packets_buffered", "packets_total", "packets_processed", "packets_too_early", "packets_too_late",
         "packets_dropped", "packets_invalid", "packets_repeated", "packets_lost"]


def tone(n, rate=48000, freq=440.0, amp=0.5):
    return [amp * math.sin(2 * math.pi * freq * i / rate) for i in range(n)]


def config_tuple(c):
    return (c.sample_rate, c.bitrate_bps, c.packet_loss_perc, c.stereo, c.application_voip)


def test_encoder_config_defaults_and_presets():
    assert config_tuple(KavoAudioEncoderConfig()) == (48000, 32000, 15, False, True)
    assert KavoAudioEncoderConfig(stereo=True).bitrate_bps == 128000
    assert KavoAudioEncoderConfig(stereo=True, bitrate_bps=64000).bitrate_bps == 64000
    mono = KavoAudioEncoderConfig()
    mono.stereo = True
    assert mono.bitrate_bps == 32000
    assert config_tuple(KavoAudioEncoderConfig.voice_mono(16000)) == (16000, 32000, 15, False, True)
    assert config_tuple(KavoAudioEncoderConfig.music_stereo(44100)) == (44100, 128000, 15, True, False)
    for value in (256, -1):
        with pytest.raises(OverflowError):
            KavoAudioEncoderConfig(packet_loss_perc=value)
    with pytest.raises(TypeError):
        mono.bitrate_bps = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del mono.sample_rate


def test_encoder_refusing_a_setting_raises_kavo_error():
    with pytest.raises(KavoError, match="^encoder creation failed: "):
        KavoEncoder(KavoAudioEncoderConfig(packet_loss_perc=101))  # the codec takes 0..100
    with pytest.raises(TypeError, match="argument 'config'"):
        KavoEncoder(KavoAudioDecoderConfig(1))


def test_fresh_encoder_and_block_cutting():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    assert encoder.is_silent and encoder.queued_blocks == 0
    assert (encoder.sample_rate, encoder.stereo) == (48000, False)
    assert encoder.pop([1]) is None
    encoder.push([0.0] * 959)
    assert encoder.queued_blocks == 0
    encoder.push([0.0])
    assert encoder.queued_blocks == 1


def test_speech_packets_without_effects():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push(tone(960 * 3))
    first = encoder.pop(media_ids=[1])
    assert isinstance(first[0], bytes) and first[1:] == (True, False)
    assert encoder.pop([1])[1:] == (False, False)
    assert encoder.pop([1])[1:] == (False, False)
    assert encoder.pop([1]) is None
    assert not encoder.is_silent


def test_voice_activity_effect_ends_spurts():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    # Only the volume gate: loud blocks are speech, quiet ones silence, with no model involved.
    vad = KavoVadConfig.disabled()
    from kavo_voice import KavoVadSensitivity
    vad.volume_gate = KavoVadSensitivity(-30, -40)
    encoder.pipeline.insert_vad(0, vad)
    results = []
    for block in [tone(960)] * 10 + [[0.0] * 960] * 40 + [tone(960)] * 10 + [[0.0] * 960] * 10:
        encoder.push(block)
        while (packet := encoder.pop([1])) is not None:
            results.append(packet[1:])
    assert results[0] == (True, False)
    assert (True, True) in results
    end = results.index((True, True))
    assert all(r == (False, False) for r in results[1:end])
    # After the spurt ends, the next packet starts speech again.
    assert results[end + 1] == (True, False)


def test_samples_accept_sequences_and_float_buffers():
    for samples in (tone(960), tuple(tone(960)), array.array("f", tone(960)), np.array(tone(960), dtype=np.float32),
                    np.array(tone(960), dtype=np.float64)):
        encoder = KavoEncoder(KavoAudioEncoderConfig())
        encoder.push(samples)
        assert encoder.queued_blocks == 1
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        encoder.push("abc")
    with pytest.raises(TypeError, match="argument 'samples'"):
        encoder.push(5)
    with pytest.raises(TypeError, match="argument 'samples'"):
        encoder.push([0.0, "x"])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        encoder.pop("ab")
    with pytest.raises(OverflowError):
        encoder.pop([65536])
    assert encoder.queued_blocks == 0


def test_decoder_config_defaults():
    c = KavoAudioDecoderConfig(1)
    assert (c.media_id, c.sample_rate, c.stereo, c.base_jitter_packets) == (1, 48000, False, 2)
    with pytest.raises(TypeError):
        KavoAudioDecoderConfig()
    with pytest.raises(OverflowError):
        KavoAudioDecoderConfig(-1)
    c.base_jitter_packets = 500  # stored as given
    assert c.base_jitter_packets == 500
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.media_id


def test_fresh_decoder():
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))
    assert decoder.buffered_packets == 0 and decoder.is_silent
    assert (decoder.media_id, decoder.sample_rate, decoder.stereo) == (1, 48000, False)
    stats = decoder.jitter_stats
    assert isinstance(stats, KavoJitterStats)
    assert all(getattr(stats, name) == 0 for name in STATS)
    samples, silent = decoder.pop(960)
    assert samples == [0.0] * 960 and silent is True
    assert decoder.pop(0) == ([], True)
    with pytest.raises(OverflowError):
        decoder.pop(-1)
    with pytest.raises(TypeError):
        KavoJitterStats()


def test_decoder_push_counts_and_errors():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push(tone(960))
    datagram = encoder.pop([5])[0]
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))  # media id 5 into a decoder for 1 is accepted
    before = decoder.jitter_stats
    decoder.push(datagram)
    decoder.push(bytearray(datagram))
    stats = decoder.jitter_stats
    assert stats.packets_total == 2 and stats.packets_repeated == 1
    assert before.packets_total == 0  # a snapshot never changes
    decoder.push(list(datagram))
    assert decoder.jitter_stats.packets_total == 3
    with pytest.raises(KavoError, match="^decoding failed: "):
        decoder.push(bytes([1, 2, 3, 4, 5]))
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        decoder.push("abc")
    with pytest.raises(OverflowError):
        decoder.push([1, 256])
    assert decoder.jitter_stats.packets_total == 3
    with pytest.raises(AttributeError):
        stats.packets_total = 0


def test_round_trip_reproduces_the_tone():
    rate = 16000
    encoder = KavoEncoder(KavoAudioEncoderConfig.voice_mono(rate))
    decoder = KavoDecoder(KavoAudioDecoderConfig(1, sample_rate=rate))
    signal = tone(rate // 50 * 50, rate=rate, freq=500)
    out = []
    for i in range(0, len(signal), rate // 50):
        encoder.push(signal[i:i + rate // 50])
        while (packet := encoder.pop([1])) is not None:
            decoder.push(packet[0])
        samples, _ = decoder.pop(rate // 50)
        out.extend(samples)
    out = np.array(out[rate // 5:])  # past the playout delay and the codec's start-up
    spectrum = np.abs(np.fft.rfft(out))
    peak = np.argmax(spectrum) * rate / len(out)
    assert abs(peak - 500) < 10
    assert decoder.jitter_stats.packets_lost == 0


def test_kavo_error_texts_of_encoder_and_decoder():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push(tone(960 * 2))
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))
    valid = encoder.pop([1])[0]
    cases = [
        (lambda: KavoEncoder(KavoAudioEncoderConfig(packet_loss_perc=101)),
         "encoder creation failed: opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig(bitrate_bps=0)),
         "encoder creation failed: opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"),
        # A media-id list that does not fit into one datagram; the Block is consumed.
        (lambda: encoder.pop([1000] * 800), "encoding failed: error while writing multi-byte MessagePack value"),
        (lambda: decoder.push(b""), "decoding failed: unexpected end of buffer"),
        (lambda: decoder.push(bytes([1, 2, 3, 4, 5])), "decoding failed: unexpected session id; 1"),
        (lambda: decoder.push(bytes([0, 0x96, 2]) + valid[3:]), "decoding failed: unknown kind"),
        (lambda: decoder.push(valid + b"\x00"), "decoding failed: trailing bytes"),
        (lambda: decoder.push(bytes([0, 0x95, 1, 0x90, 0, 0])), "decoding failed: datagram contains too few fields"),
        # A rate outside the converter's range: the decoder reports the converter's text.
        (lambda: KavoDecoder(KavoAudioDecoderConfig(1, sample_rate=100)).pop(10),
         "decoding failed: SRC ratio outside [1/256, 256] range."),
        # The encoder says the same for every push instead of taking the samples and never sending anything.
        (lambda: KavoEncoder(KavoAudioEncoderConfig(sample_rate=100)).push([0.5] * 1000),
         "encoding failed: SRC ratio outside [1/256, 256] range."),
        # A request no call can fill is refused before anything is allocated (this one once ran out of memory).
        (lambda: decoder.pop(2**31),
         "decoding failed: cannot return 2147483648 samples in one call; at most 2880000 (60 s of audio)"),
        (lambda: KavoDecoder(KavoAudioDecoderConfig(1, sample_rate=96000, stereo=True)).pop(11520001),
         "decoding failed: cannot return 11520001 samples in one call; at most 11520000 (60 s of audio)"),
    ]
    for call, message in cases:
        with pytest.raises(KavoError) as info:
            call()
        assert info.value.args == (message,)
    assert encoder.queued_blocks == 0
    assert decoder.jitter_stats.packets_total == 0
    # A minute is still one call.
    assert len(decoder.pop(2880000)[0]) == 2880000
    # Five media ids are written as given; every receiver refuses them.
    encoder.push(tone(960))
    with pytest.raises(KavoError, match="^decoding failed: too many media ids$"):
        decoder.push(encoder.pop([1, 2, 3, 4, 5])[0])


def test_stereo_needs_whole_frames_with_a_converter():
    # With a rate converter a lone last sample of a stereo run could never be used: the call is refused whole.
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=44100, stereo=True))
    with pytest.raises(KavoError) as info:
        encoder.push([0.0] * 883)
    assert info.value.args == ("encoding failed: stereo samples must come in whole frames (an even count), got 883",)
    encoder.push([0.0] * 1764)
    assert encoder.queued_blocks == 0  # the converter still holds the tail of the first Block
    decoder = KavoDecoder(KavoAudioDecoderConfig(1, sample_rate=44100, stereo=True))
    with pytest.raises(KavoError) as info:
        decoder.pop(1763)
    assert info.value.args == (
        "decoding failed: stereo output must be a whole number of frames (an even sample count), got 1763",)
    samples, silent = decoder.pop(1764)
    assert len(samples) == 1764 and silent
    # At 48 kHz samples are copied one by one, so odd counts work there.
    plain = KavoDecoder(KavoAudioDecoderConfig(1, stereo=True))
    assert len(plain.pop(961)[0]) == 961


def test_jitter_log_is_written_only_into_the_named_directory(tmp_path, monkeypatch):
    import json
    import os
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push(tone(960 * 3))
    datagrams = [encoder.pop([7])[0] for _ in range(3)]

    def play(media_id):
        decoder = KavoDecoder(KavoAudioDecoderConfig(media_id, base_jitter_packets=1))
        for d in datagrams:
            decoder.push(d)
            decoder.pop(960)
        del decoder  # closes the log

    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.delenv("KAVO_JITTER_LOG", raising=False)
    play(7)
    monkeypatch.setenv("KAVO_JITTER_LOG", str(tmp_path / "missing"))
    play(7)
    assert list(tmp_path.rglob("jitter_*")) == []

    logs = tmp_path / "logs"
    logs.mkdir()
    monkeypatch.setenv("KAVO_JITTER_LOG", str(logs))
    play(7)
    files = list(logs.iterdir())
    assert len(files) == 1 and files[0].name.startswith("jitter_7_") and files[0].suffix == ".json"
    text = files[0].read_text()
    assert text.endswith("\n") and " " not in text
    lines = [json.loads(line) for line in text.splitlines()]
    assert len(lines) == 3
    assert all(list(line) == ["time", "timestamp", "pushes"] for line in lines)
    assert [len(line["pushes"]) for line in lines] == [1, 1, 1]
    assert lines[1]["time"] - lines[0]["time"] == 1800
    assert lines[0]["pushes"][0]["qos"] is None
    assert os.listdir(work) == []
