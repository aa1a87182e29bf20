"""The module as a whole: registration, the shared class properties, KavoError, the once-per-process rule, the
per-object use check and the thread binding of the encoder and decoder."""
import gc
import inspect
import os
import subprocess
import sys
import threading
import weakref

import pytest

import kavo_voice
from kavo_voice import (KavoApmConfig, KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoDecoder, KavoEncoder,
                        KavoError, KavoTokenGenerator, KavoVadConfig, KavoVadSensitivity)

# The attribute order of the module; the networking and cipher classes join it where they belong.
EXPECTED_ORDER = [
    "KavoError", "KavoConnectionPool", "KavoRoom", "KavoConnectionStats", "KavoDatagram", "KavoDatagramStream",
    "KavoRpcStream", "KavoEncoder", "KavoDecoder", "KavoAudioEncoderConfig", "KavoAudioDecoderConfig",
    "KavoJitterStats", "KavoPipeline", "KavoVadConfig", "KavoVadSensitivity", "KavoApmConfig",
    "KavoNoiseSuppressionLevel", "KavoGainControllerVersion", "KavoTokenGenerator", "KavoCipher",
    "KavoCryptoPeerStatus", "__version__",
]
AUDIO_TOKEN_AND_CIPHER_CLASSES = EXPECTED_ORDER[7:21]


def classes():
    return [getattr(kavo_voice, name) for name in kavo_voice.__all__ if name not in ("KavoError", "__version__")]


def one_instance_of_each():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))
    return [
        encoder, decoder, KavoAudioEncoderConfig(), KavoAudioDecoderConfig(1), decoder.jitter_stats,
        encoder.pipeline, KavoVadConfig(), KavoVadSensitivity(), KavoApmConfig(),
        kavo_voice.KavoNoiseSuppressionLevel.Low, kavo_voice.KavoGainControllerVersion.V1,
        KavoTokenGenerator.generate(), kavo_voice.KavoCipher(), kavo_voice.KavoCryptoPeerStatus.Unknown,
        POOL,
    ]


POOL = kavo_voice.KavoConnectionPool()


def test_room_class_signatures():
    assert str(inspect.signature(kavo_voice.KavoConnectionPool)) == "()"
    expected = {
        kavo_voice.KavoConnectionPool.join_room:
            "(self, /, gateway, token, room_name=None, user_data=None, position=None, cipher=None)",
        kavo_voice.KavoConnectionPool.shutdown: "(self, /)",
        kavo_voice.KavoConnectionPool.__aenter__: "(self, /)",
        kavo_voice.KavoConnectionPool.__aexit__: "(self, /, _exc_type, _exc_val, _exc_tb)",
        kavo_voice.KavoRoom.joined: "(self, /)",
        kavo_voice.KavoRoom.send_datagram: "(self, /, data)",
        kavo_voice.KavoRoom.send_rpc: "(self, /, rpc)",
        kavo_voice.KavoRoom.close: "(self, /)",
        kavo_voice.KavoRoom.datagrams: "(self, /)",
        kavo_voice.KavoRoom.rpcs: "(self, /)",
    }
    for method, text in expected.items():
        assert str(inspect.signature(method)) == text, method


def test_all_version_and_attribute_order():
    assert kavo_voice.__version__ == "1.0.0"
    present = [name for name in EXPECTED_ORDER if hasattr(kavo_voice, name)]
    assert kavo_voice.__all__ == present
    for name in AUDIO_TOKEN_AND_CIPHER_CLASSES:
        assert name in kavo_voice.__all__
    # Module attributes other than dunders are exactly __all__ (no functions, no submodules).
    public = [n for n in vars(kavo_voice) if not n.startswith("__")]
    assert sorted(public) == sorted(n for n in kavo_voice.__all__ if n != "__version__")
    assert kavo_voice.__doc__.startswith("KAVO Python module.")
    assert not hasattr(kavo_voice, "PyKavoError")


def test_class_identity_and_shape():
    for cls in classes():
        assert cls.__module__ == "builtins", cls
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


def test_instances_have_no_dict_and_no_weakrefs():
    for obj in one_instance_of_each():
        with pytest.raises(AttributeError):
            obj.not_an_attribute = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


@pytest.mark.parametrize("name", ["KavoRoom", "KavoConnectionStats", "KavoDatagram", "KavoDatagramStream",
                                  "KavoRpcStream", "KavoJitterStats", "KavoPipeline", "KavoTokenGenerator",
                                  "KavoNoiseSuppressionLevel", "KavoGainControllerVersion", "KavoCryptoPeerStatus"])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(kavo_voice, name)()


def test_constructor_signatures():
    expected = {
        KavoEncoder: "(config)",
        KavoDecoder: "(config)",
        KavoAudioEncoderConfig: "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
                                "packet_loss_perc=15)",
        KavoAudioDecoderConfig: "(media_id, sample_rate=48000, stereo=False, base_jitter_packets=2)",
        KavoVadConfig: "(voice_activity=None, volume_gate=None)",
        KavoVadSensitivity: "(attack_threshold=0.9, release_threshold=0.8)",
        KavoApmConfig: "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
                       "noise_suppression_level=Ellipsis, gain_controller_version=Ellipsis)",
    }
    for cls, text in expected.items():
        assert str(inspect.signature(cls)) == text, cls
    params = inspect.signature(KavoAudioDecoderConfig).parameters
    assert params["media_id"].default is inspect.Parameter.empty
    assert params["sample_rate"].default == 48000


def test_method_signatures():
    expected = {
        kavo_voice.KavoPipeline.insert_vad: "(self, /, index, config)",
        kavo_voice.KavoPipeline.insert_apm: "(self, /, index, playback_sample_rate, playback_stereo, config)",
        kavo_voice.KavoPipeline.remove_effect: "(self, /, effect_id)",
        kavo_voice.KavoPipeline.move_effect: "(self, /, effect_id, new_index)",
        kavo_voice.KavoPipeline.get_effect_id: "(self, /, index)",
        kavo_voice.KavoPipeline.get_effect_index: "(self, /, effect_id)",
        kavo_voice.KavoPipeline.dump: "(self, /)",
        KavoEncoder.push: "(self, /, samples)",
        KavoEncoder.pop: "(self, /, media_ids)",
        KavoDecoder.push: "(self, /, datagram)",
        KavoDecoder.pop: "(self, /, num_samples)",
        KavoTokenGenerator.sign: "(self, /, payload)",
        KavoTokenGenerator.from_access_key: "(access_key)",
        KavoTokenGenerator.generate: "()",
        KavoAudioEncoderConfig.voice_mono: "(sample_rate)",
        KavoAudioEncoderConfig.music_stereo: "(sample_rate)",
        KavoVadConfig.disabled: "()",
        KavoApmConfig.with_noise_suppression: "(level)",
    }
    for method, text in expected.items():
        assert str(inspect.signature(method)) == text, method


def test_keyword_arguments_and_parser_errors():
    config = KavoAudioDecoderConfig(media_id=3, base_jitter_packets=4, stereo=True)
    assert (config.media_id, config.base_jitter_packets, config.stereo, config.sample_rate) == (3, 4, True, 48000)
    pipeline = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    assert pipeline.insert_vad(config=KavoVadConfig(), index=0) >= 1
    cases = [
        (lambda: KavoAudioDecoderConfig(), "KavoAudioDecoderConfig() missing 1 required positional argument: 'media_id'"),
        (lambda: KavoAudioDecoderConfig(1, media_id=2), "KavoAudioDecoderConfig() got multiple values for argument 'media_id'"),
        (lambda: KavoAudioDecoderConfig(1, colour=2), "KavoAudioDecoderConfig() got an unexpected keyword argument 'colour'"),
        (lambda: pipeline.get_effect_id(0, 1), "KavoPipeline.get_effect_id() takes 1 positional argument but 2 were given"),
        (lambda: pipeline.insert_apm(0), "KavoPipeline.insert_apm() missing 3 required positional arguments: "
                                         "'playback_sample_rate', 'playback_stereo', and 'config'"),
        (lambda: KavoTokenGenerator.from_access_key(b"x"), "argument 'access_key': 'bytes' object cannot be cast as 'str'"),
        (lambda: pipeline.insert_vad(0, KavoApmConfig()), "argument 'config': 'KavoApmConfig' object cannot be cast as 'KavoVadConfig'"),
        (lambda: pipeline.insert_vad("0", KavoVadConfig()), "argument 'index': 'str' object cannot be interpreted as an integer"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_every_method_takes_its_arguments_by_keyword():
    from kavo_voice import KavoNoiseSuppressionLevel
    encoder = KavoEncoder(config=KavoAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True,
                                                        bitrate_bps=32000, packet_loss_perc=10))
    encoder.push(samples=[0.1] * 960)
    datagram = encoder.pop(media_ids=[1])[0]
    decoder = KavoDecoder(config=KavoAudioDecoderConfig(media_id=1, sample_rate=48000, stereo=False,
                                                        base_jitter_packets=0))
    decoder.push(datagram=datagram)
    samples, _ = decoder.pop(num_samples=960)
    assert len(samples) == 960
    pipeline = encoder.pipeline
    vad = pipeline.insert_vad(index=0, config=KavoVadConfig(voice_activity=None, volume_gate=KavoVadSensitivity(
        attack_threshold=-30, release_threshold=-40)))
    apm = pipeline.insert_apm(index=1, playback_sample_rate=48000, playback_stereo=False, config=KavoApmConfig(
        echo_canceller=False, high_pass_filter=True, transient_suppressor=False,
        noise_suppression_level=KavoNoiseSuppressionLevel.Low,
        gain_controller_version=getattr(kavo_voice.KavoGainControllerVersion, "None")))
    pipeline.move_effect(effect_id=apm, new_index=0)
    assert pipeline.get_effect_id(index=0) == apm
    assert pipeline.get_effect_index(effect_id=vad) == 1
    pipeline.remove_effect(effect_id=vad)
    assert pipeline.effect_count == 1
    level = KavoApmConfig.with_noise_suppression(level=KavoNoiseSuppressionLevel.High).noise_suppression_level
    assert level == KavoNoiseSuppressionLevel.High
    assert KavoAudioEncoderConfig.voice_mono(sample_rate=16000).sample_rate == 16000
    assert KavoAudioEncoderConfig.music_stereo(sample_rate=44100).stereo
    generator = KavoTokenGenerator.from_access_key(access_key=KavoTokenGenerator.generate().access_key)
    assert generator.sign(payload="{}").count(".") == 2


def test_integer_range_errors_are_overflow_errors():
    pipeline = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    for call in [lambda: pipeline.get_effect_id(-1), lambda: pipeline.remove_effect(2**32),
                 lambda: KavoAudioDecoderConfig(65536), lambda: KavoAudioEncoderConfig(packet_loss_perc=256),
                 lambda: KavoAudioEncoderConfig(packet_loss_perc=-1), lambda: pipeline.get_effect_id(2**64)]:
        with pytest.raises(OverflowError) as info:
            call()
        assert str(info.value).startswith("argument '")


class OwnError(ValueError):
    """An exception class of the caller's own whose constructor does not take a single message."""

    def __init__(self, code, detail):
        super().__init__(code, detail)


class RaisingNumber:
    def __index__(self):
        raise OwnError(7, "from __index__")

    def __float__(self):
        raise OwnError(8, "from __float__")


def test_argument_conversion_lets_the_callers_exception_through():
    generator = KavoTokenGenerator.generate()
    cases = [
        # str arguments: a lone surrogate has no UTF-8 form.
        (lambda: KavoTokenGenerator.from_access_key("\udc80"), UnicodeEncodeError),
        (lambda: generator.sign("{\ud800}"), UnicodeEncodeError),
        # int arguments, by their __index__.
        (lambda: KavoAudioDecoderConfig(RaisingNumber()), OwnError),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).pipeline.get_effect_id(RaisingNumber()), OwnError),
        # float arguments, by their __float__.
        (lambda: KavoVadSensitivity(attack_threshold=RaisingNumber()), OwnError),
        # buffer-or-sequence arguments, item by item.
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).push([0.0, RaisingNumber()]), OwnError),
        (lambda: KavoDecoder(KavoAudioDecoderConfig(1)).push([0, RaisingNumber()]), OwnError),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).pop([1, RaisingNumber()]), OwnError),
    ]
    for call, expected in cases:
        with pytest.raises(expected) as info:
            call()
        assert type(info.value) is expected
        if expected is OwnError:
            assert info.value.args[0] in (7, 8)
    # The plain conversion failures still name the argument.
    with pytest.raises(TypeError, match="^argument 'access_key': 'int' object cannot be cast as 'str'$"):
        KavoTokenGenerator.from_access_key(1)


def test_kavo_error_class():
    assert KavoError.__name__ == "PyKavoError"
    assert KavoError.__module__ == "kavo_voice"
    assert KavoError.__bases__ == (Exception,)
    assert KavoError.__doc__ == ""
    with pytest.raises(KavoError) as info:
        KavoTokenGenerator.from_access_key("")
    assert info.value.args == ("invalid access key: token is not formatted correctly",)
    assert str(info.value) == "invalid access key: token is not formatted correctly"


def test_kavo_error_does_not_catch_other_failures():
    with pytest.raises(TypeError):
        try:
            KavoTokenGenerator.from_access_key(1)
        except KavoError:
            pytest.fail("a TypeError was caught as KavoError")


def test_repeated_import_returns_the_same_module():
    module = sys.modules.pop("kavo_voice")
    try:
        import kavo_voice as again
        assert again is module
        assert again.KavoEncoder is KavoEncoder
        assert again.__all__ == module.__all__
    finally:
        sys.modules["kavo_voice"] = module


def test_second_interpreter_cannot_import():
    # A fresh process, so that this test does not depend on which interpreter imported first. Python 3.13
    # renamed the subinterpreter module and reports a failure as a result instead of raising it; its legacy
    # configuration shares the main interpreter's settings, as 3.11's subinterpreters do.
    where = os.path.dirname(kavo_voice.__file__)
    inner = "import sys; sys.path.insert(0, %r); import kavo_voice" % where
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "import kavo_voice\n"
        "try:\n"
        "    import _interpreters as si\n"
        "    failure = si.run_string(si.create('legacy'), %r)\n"
        "    print(failure.formatted)\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as si\n"
        "    try:\n"
        "        si.run_string(si.create(), %r)\n"
        "    except Exception as e:\n"
        "        print(str(e))\n"
    ) % (where, inner, inner)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "ImportError" in out.stdout, out.stdout + out.stderr
    assert "one interpreter per process" in out.stdout


class ReentrantSamples:
    """A sequence whose first item calls back into the object that is converting it."""

    def __init__(self, callback):
        self.callback = callback

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError
        if index == 0:
            self.callback()
        return 0.0


def test_reentrant_use_is_refused():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        encoder.push(ReentrantSamples(lambda: encoder.push([0.0])))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        encoder.push(ReentrantSamples(lambda: encoder.queued_blocks))
    # Neither refusal leaves the object in use.
    encoder.push([0.0] * 960)
    assert encoder.queued_blocks == 1
    decoder = KavoDecoder(KavoAudioDecoderConfig(1))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        decoder.push(ReentrantSamples(lambda: decoder.buffered_packets))
    assert decoder.buffered_packets == 0


def run_in_thread(fn):
    result = {}

    def body():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: B036 - the internal failure derives from BaseException
            result["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return result


@pytest.mark.parametrize("make, calls", [
    (lambda: KavoEncoder(KavoAudioEncoderConfig()),
     [lambda o: o.push([0.0]), lambda o: o.pop([1]), lambda o: o.is_silent, lambda o: o.pipeline]),
    (lambda: KavoDecoder(KavoAudioDecoderConfig(1)),
     [lambda o: o.pop(960), lambda o: o.push(b"x"), lambda o: o.jitter_stats, lambda o: o.media_id]),
])
def test_thread_bound_objects_fail_on_other_threads(make, calls):
    obj = make()
    name = type(obj).__name__
    for call in calls:
        result = run_in_thread(lambda: call(obj))
        error = result.get("error")
        assert error is not None
        assert not isinstance(error, Exception)
        assert isinstance(error, BaseException)
        assert not isinstance(error, KavoError)
        assert str(error) == f"{name} is unsendable, but sent to another thread"
    # Still usable on its own thread.
    assert obj.pipeline.effect_count == 0


@pytest.mark.parametrize("make", [lambda: KavoDecoder(KavoAudioDecoderConfig(1)),
                                  lambda: KavoEncoder(KavoAudioEncoderConfig())])
def test_thread_bound_object_released_on_other_thread_is_freed_quietly(make):
    # An unreachable object has no other owner: whichever thread drops the last reference (or collects the cycle
    # that holds it) frees it, with nothing reported.
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info.exc_value)
    try:
        holder = [make()]
        pipeline = holder[0].pipeline
        result = run_in_thread(lambda: holder.clear())
        cycle = [make()]
        cycle.append(cycle)
        del cycle
        result_gc = run_in_thread(gc.collect)
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert "error" not in result and "error" not in result_gc
    assert seen == []
    # The pipeline handle is its own object and stays usable.
    assert pipeline.dump() == "[]"


def test_other_classes_work_from_any_thread():
    config = KavoVadConfig()
    pipeline = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    result = run_in_thread(lambda: (pipeline.insert_vad(0, config), config.voice_activity.attack_threshold))
    assert "error" not in result
    assert pipeline.effect_count == 1
