# Typing declarations of the kavo_voice extension module.
# Generated from the binding layer's records; tests/python/test_stub.py checks it is current.
import builtins
import typing

__version__: builtins.str
__all__: typing.List[builtins.str]

class KavoError(Exception): ...

@typing.final
class KavoConnectionStats:
    """Statistics for the underlying connection of a room."""
    @property
    def udp_tx_datagrams(self) -> builtins.int:
        """The amount of outgoing UDP datagrams observed"""
    @property
    def udp_tx_bytes(self) -> builtins.int:
        """The total amount of bytes which have been transferred inside outgoing UDP datagrams"""
    @property
    def udp_rx_datagrams(self) -> builtins.int:
        """The amount of incoming UDP datagrams observed"""
    @property
    def udp_rx_bytes(self) -> builtins.int:
        """The total amount of bytes which have been transferred inside incoming UDP datagrams"""
    @property
    def cwnd(self) -> builtins.int:
        """Current congestion window of the connection"""
    @property
    def congestion_events(self) -> builtins.int:
        """Congestion events on the connection"""
    @property
    def udp_tx_loss(self) -> builtins.float:
        """The packet loss percentage of outgoing UDP datagrams"""
    @property
    def udp_rx_loss(self) -> builtins.float:
        """The packet loss percentage of incoming UDP datagrams"""
    @property
    def rtt(self) -> builtins.float:
        """Current best estimate of the connection latency (round-trip-time) in milliseconds"""

@typing.final
class KavoDatagram:
    """A voice datagram received from a peer.

    Example:
        async for datagram in room.datagrams():
            if datagram.peer_id == speaker and datagram.media_id in decoders:
                decoders[datagram.media_id].push(datagram.data)
    """
    @property
    def room_ref(self) -> builtins.int:
        """The room reference ID"""
    @property
    def peer_id(self) -> builtins.int:
        """The peer ID of the sender"""
    @property
    def media_id(self) -> builtins.int:
        """The media stream ID"""
    @property
    def data(self) -> builtins.bytes:
        """Get the raw datagram data as bytes."""

@typing.final
class KavoDatagramStream:
    """Async iterator for datagrams only."""
    def __aiter__(self) -> KavoDatagramStream: ...
    def __anext__(self) -> typing.Awaitable[KavoDatagram]: ...

@typing.final
class KavoRpcStream:
    """Async iterator for RPCs only.

    Yields every RPC frame the room receives (requests and notifications of the server, the room's
    status reports) as plain Python values, e.g. [2, "MessageReceived", {...}].

    Example:
        async for rpc in room.rpcs():
            if rpc[0] == 2 and rpc[1] == "MessageReceived":
                print(rpc[2]["sender_peer_id"], rpc[2]["message"])
    """
    def __aiter__(self) -> KavoRpcStream: ...
    def __anext__(self) -> typing.Awaitable[typing.Any]: ...

@typing.final
class KavoRoom:
    """A room joined through a KavoConnectionPool.

    Releasing the object leaves the room; close() (or leaving a with block) ends it at once.

    Example:
        room = pool.join_room(gateway, token)
        peer_id, media_ids = await room.joined()
        room.send_rpc([2, "SendMessage", {"target_peer_ids": None, "message": b"hi"}])
        async for rpc in room.rpcs():
            print(rpc)
    """
    @property
    def id(self) -> builtins.int:
        """Get the room's unique reference ID."""
    @property
    def name(self) -> builtins.str:
        """Get the room name."""
    @property
    def customer(self) -> typing.Optional[builtins.str]:
        """Get the current room customer if joined."""
    @property
    def own_peer_id(self) -> typing.Optional[builtins.int]:
        """Get the current peer ID for this client if joined."""
    @property
    def media_ids(self) -> typing.Optional[typing.List[builtins.int]]:
        """Get the current media IDs for this client if joined."""
    @property
    def stats(self) -> typing.Optional[KavoConnectionStats]:
        """Get current connection statistics for the room, if available."""
    @property
    def dropped_datagrams(self) -> builtins.int:
        """Get the number of received datagrams dropped because nobody read them.

        The room keeps the latest few seconds of voice per media stream until datagrams() reads them,
        and the latest 32 MiB of RPC frames until rpcs() reads them; RPC frames dropped beyond that
        count here too.
        """
    def joined(self) -> typing.Awaitable[typing.Tuple[builtins.int, typing.List[builtins.int]]]:
        """Wait until the room is joined.

        Returns:
            A tuple (own peer id, media ids)

        Raises:
            KavoError: If the room closed before it was joined, or the room object was released
        """
    def send_datagram(self, data: builtins.bytes) -> None:
        """Send one voice datagram (as KavoEncoder.pop makes it) to the room.

        It goes out at once on the room's connection, sealed when the room has a cipher; without a
        connection it is dropped.

        Raises:
            KavoError: If the cipher cannot seal it
        """
    def send_rpc(self, rpc: typing.Any) -> None:
        """Send one RPC frame, given as a Python value: [0, id, method, params] or [2, method, params].

        Raises:
            TypeError: For a value that has no MessagePack form
            KavoError: For a value that is not an RPC frame ("invalid rpc format: ...")
        """
    def close(self) -> None:
        """Leave the room. The object and its streams stay usable for what was received."""
    def datagrams(self) -> KavoDatagramStream:
        """An asynchronous iterator over the room's incoming voice datagrams."""
    def rpcs(self) -> KavoRpcStream:
        """An asynchronous iterator over the room's incoming RPCs, as Python values."""
    def __enter__(self) -> None:
        """Enter a with block (the target is None)."""
    def __exit__(self, _exc_type: typing.Any, _exc_val: typing.Any, _exc_tb: typing.Any) -> None:
        """Leave a with block: close the room."""

@typing.final
class KavoConnectionPool:
    """Connection pool for KAVO rooms.

    Owns the networking thread: rooms joined through one pool share its connections (one per
    server). Use it as an asynchronous context manager, or call shutdown() when done.

    Example:
        async with KavoConnectionPool() as pool:
            room = pool.join_room("https://gateway.example.com", token)
            peer_id, media_ids = await room.joined()
    """
    def __init__(self) -> None: ...
    def join_room(self, gateway: builtins.str, token: builtins.str, room_name: typing.Optional[builtins.str] = ..., user_data: typing.Optional[builtins.bytes] = ..., position: typing.Optional[typing.Sequence[builtins.float]] = ..., cipher: typing.Optional[KavoCipher] = ...) -> KavoRoom:
        """Join a room through the gateway with a signed room token.

        Returns at once; await KavoRoom.joined() for the join itself.

        Args:
            gateway: Gateway address ("https://" is assumed when it names no scheme)
            token: Room token (a JSON Web Token)
            room_name: The room to join, when the token names several
            user_data: Initial user data shown to the other peers
            position: Initial position (x, y, z); z is not used
            cipher: End-to-end encryption for this room

        Raises:
            KavoError: If the pool was shut down, the cipher is bound to another room, or the
                gateway, the token or the room name is not usable
        """
    def shutdown(self) -> None:
        """Shut the pool down: close every room and connection and stop the networking thread.

        Blocks until the thread has ended. A second call does nothing.
        """
    def __aenter__(self) -> typing.Awaitable[KavoConnectionPool]:
        """Enter the asynchronous context: the pool itself."""
    def __aexit__(self, _exc_type: typing.Any, _exc_val: typing.Any, _exc_tb: typing.Any) -> typing.Awaitable[builtins.bool]:
        """Leave the asynchronous context: shut the pool down."""

@typing.final
class KavoEncoder:
    """KAVO audio encoder for encoding audio samples into Opus packets.

    The encoder handles resampling, audio processing pipeline, and Opus encoding.

    Create a new encoder with the given configuration.

    Example:
        config = KavoAudioEncoderConfig(sample_rate=48000, stereo=False)
        encoder = KavoEncoder(config)
        encoder.push(samples)
        while (packet := encoder.pop(media_ids=[1])) is not None:
            data, silence_changed, is_silent = packet
            room.send_datagram(data)
    """
    def __init__(self, config: KavoAudioEncoderConfig) -> None: ...
    @property
    def pipeline(self) -> KavoPipeline:
        """Get a reference to the audio processing pipeline.

        The pipeline is where voice activity detection and audio processing effects are added to the encoder.
        """
    @property
    def sample_rate(self) -> builtins.int:
        """Get the configured sample rate."""
    @property
    def stereo(self) -> builtins.bool:
        """Get whether the encoder is configured for stereo."""
    @property
    def is_silent(self) -> builtins.bool:
        """Returns whether the encoder is currently in a silent state."""
    @property
    def queued_blocks(self) -> builtins.int:
        """Get the number of audio blocks currently queued."""
    def push(self, samples: typing.Sequence[builtins.float]) -> None:
        """Push raw audio samples into the encoder.

        Args:
            samples: List or array of f32 samples in range [-1, 1].
                For stereo, samples should be interleaved (L, R, L, R, ...).
        """
    def pop(self, media_ids: typing.Sequence[builtins.int]) -> typing.Optional[typing.Tuple[builtins.bytes, builtins.bool, builtins.bool]]:
        """Pop an encoded packet from the encoder.

        Args:
            media_ids: List of media IDs to include in the packet header.
                These are used for routing the packet to rooms.

        Returns:
            A tuple of (packet_bytes, silence_changed, is_silent) or None if no data available.
            - packet_bytes: The encoded Opus packet as bytes
            - silence_changed: True if the silence state changed with this packet
            - is_silent: Current silence state
        """

@typing.final
class KavoDecoder:
    """KAVO audio decoder for decoding Opus packets into audio samples.

    The decoder handles jitter buffering, Opus decoding, audio processing pipeline,
    and resampling to the desired output format.

    Create a new decoder with the given configuration.

    Example:
        config = KavoAudioDecoderConfig(media_id=1, sample_rate=48000)
        decoder = KavoDecoder(config)
        decoder.push(packet_bytes)       # for every datagram received
        samples, is_silent = decoder.pop(960)  # every 20 ms
    """
    def __init__(self, config: KavoAudioDecoderConfig) -> None: ...
    @property
    def pipeline(self) -> KavoPipeline:
        """Get a reference to the audio processing pipeline.

        The pipeline is where voice activity detection and audio processing effects are added to the decoder's output.
        """
    @property
    def media_id(self) -> builtins.int:
        """Get the media ID this decoder handles."""
    @property
    def sample_rate(self) -> builtins.int:
        """Get the configured output sample rate."""
    @property
    def stereo(self) -> builtins.bool:
        """Get whether the decoder outputs stereo."""
    @property
    def is_silent(self) -> builtins.bool:
        """Returns whether the decoder is currently outputting silence."""
    @property
    def buffered_packets(self) -> builtins.int:
        """Get the number of packets currently buffered."""
    @property
    def jitter_stats(self) -> KavoJitterStats:
        """Get jitter buffer statistics."""
    def push(self, datagram: builtins.bytes) -> None:
        """Push an incoming datagram into the decoder.

        Args:
            datagram: Raw packet bytes received from the network
        """
    def pop(self, num_samples: builtins.int) -> typing.Tuple[typing.List[builtins.float], builtins.bool]:
        """Pop decoded audio samples from the decoder.

        Args:
            num_samples: Number of samples to decode. For stereo, this is the
                total number of samples (frames * 2).

        Returns:
            A tuple of (samples, is_silent) where:
            - samples: List of f32 samples in range [-1, 1]
            - is_silent: Whether the output is silence
        """

@typing.final
class KavoAudioEncoderConfig:
    """Configuration for creating an KAVO audio encoder."""
    def __init__(self, sample_rate: builtins.int = ..., stereo: builtins.bool = ..., application_voip: builtins.bool = ..., bitrate_bps: typing.Optional[builtins.int] = ..., packet_loss_perc: builtins.int = ...) -> None: ...
    @property
    def sample_rate(self) -> builtins.int:
        """Input sample rate in Hz (will be resampled internally)"""
    @sample_rate.setter
    def sample_rate(self, value: builtins.int) -> None: ...
    @property
    def bitrate_bps(self) -> builtins.int:
        """Target bitrate in bits per second"""
    @bitrate_bps.setter
    def bitrate_bps(self, value: builtins.int) -> None: ...
    @property
    def packet_loss_perc(self) -> builtins.int:
        """Expected packet loss percentage (for FEC tuning)"""
    @packet_loss_perc.setter
    def packet_loss_perc(self, value: builtins.int) -> None: ...
    @property
    def stereo(self) -> builtins.bool:
        """Whether input audio is stereo"""
    @stereo.setter
    def stereo(self, value: builtins.bool) -> None: ...
    @property
    def application_voip(self) -> builtins.bool:
        """Whether to optimize for voice (VoIP) or music/audio"""
    @application_voip.setter
    def application_voip(self, value: builtins.bool) -> None: ...
    @staticmethod
    def voice_mono(sample_rate: builtins.int) -> KavoAudioEncoderConfig:
        """Create configuration optimized for mono voice."""
    @staticmethod
    def music_stereo(sample_rate: builtins.int) -> KavoAudioEncoderConfig:
        """Create configuration optimized for stereo music/audio."""

@typing.final
class KavoAudioDecoderConfig:
    """Configuration for creating an KAVO audio decoder."""
    def __init__(self, media_id: builtins.int, sample_rate: builtins.int = ..., stereo: builtins.bool = ..., base_jitter_packets: builtins.int = ...) -> None: ...
    @property
    def base_jitter_packets(self) -> builtins.int:
        """Number of packets for base jitter calculation (each packet is 20ms)"""
    @base_jitter_packets.setter
    def base_jitter_packets(self, value: builtins.int) -> None: ...
    @property
    def sample_rate(self) -> builtins.int:
        """Output sample rate in Hz"""
    @sample_rate.setter
    def sample_rate(self, value: builtins.int) -> None: ...
    @property
    def media_id(self) -> builtins.int:
        """Media ID this decoder is associated with"""
    @media_id.setter
    def media_id(self, value: builtins.int) -> None: ...
    @property
    def stereo(self) -> builtins.bool:
        """Whether output should be stereo"""
    @stereo.setter
    def stereo(self, value: builtins.bool) -> None: ...

@typing.final
class KavoJitterStats:
    """Jitter buffer statistics."""
    @property
    def packets_buffered(self) -> builtins.int:
        """Packets currently buffered"""
    @property
    def packets_total(self) -> builtins.int:
        """Total packets seen"""
    @property
    def packets_processed(self) -> builtins.int:
        """Packets successfully processed"""
    @property
    def packets_too_early(self) -> builtins.int:
        """Packets dropped (arrived too early)"""
    @property
    def packets_too_late(self) -> builtins.int:
        """Packets dropped (arrived too late)"""
    @property
    def packets_dropped(self) -> builtins.int:
        """Packets dropped due to buffer reset"""
    @property
    def packets_invalid(self) -> builtins.int:
        """Invalid packets"""
    @property
    def packets_repeated(self) -> builtins.int:
        """Duplicate packets"""
    @property
    def packets_lost(self) -> builtins.int:
        """Lost packets (gaps in sequence)"""

@typing.final
class KavoPipeline:
    """KAVO audio processing pipeline.

    The pipeline manages a chain of audio effects that process audio samples.
    Effects can include VAD (voice activity detection), APM (audio processing module),
    and custom effects.

    Example:
        pipeline = encoder.pipeline
        pipeline.insert_vad(0, KavoVadConfig())
        print(pipeline.effect_count)
    """
    @property
    def effect_count(self) -> builtins.int:
        """Get the number of effects in the pipeline."""
    def insert_vad(self, index: builtins.int, config: KavoVadConfig) -> builtins.int:
        """Insert a VAD effect at the specified index.

        Args:
            index: Position to insert the effect
            config: VAD configuration

        Returns:
            The effect ID for the inserted effect
        """
    def insert_apm(self, index: builtins.int, playback_sample_rate: builtins.int, playback_stereo: builtins.bool, config: KavoApmConfig) -> builtins.int:
        """Insert an APM effect at the specified index.

        Args:
            index: Position to insert the effect
            playback_sample_rate: Sample rate of playback audio for echo cancellation
            playback_stereo: Whether playback audio is stereo
            config: APM configuration

        Returns:
            The effect ID for the inserted effect
        """
    def remove_effect(self, effect_id: builtins.int) -> None:
        """Remove an effect from the pipeline.

        Args:
            effect_id: The ID of the effect to remove
        """
    def move_effect(self, effect_id: builtins.int, new_index: builtins.int) -> None:
        """Move an effect to a new position in the pipeline.

        Args:
            effect_id: The ID of the effect to move
            new_index: The new position for the effect
        """
    def get_effect_id(self, index: builtins.int) -> builtins.int:
        """Get the effect ID at a given index.

        Args:
            index: The index of the effect

        Returns:
            The effect ID at the given index
        """
    def get_effect_index(self, effect_id: builtins.int) -> builtins.int:
        """Get the index of an effect by its ID.

        Args:
            effect_id: The ID of the effect

        Returns:
            The index of the effect in the pipeline
        """
    def dump(self) -> builtins.str:
        """Dump the pipeline configuration as a JSON string.

        Returns:
            JSON string describing all effects in the pipeline
        """

@typing.final
class KavoVadConfig:
    """Configuration for Voice Activity Detection effect."""
    def __init__(self, voice_activity: typing.Optional[KavoVadSensitivity] = ..., volume_gate: typing.Optional[KavoVadSensitivity] = ...) -> None: ...
    @property
    def voice_activity(self) -> typing.Optional[KavoVadSensitivity]:
        """Voice activity sensitivity (None to disable)"""
    @voice_activity.setter
    def voice_activity(self, value: typing.Optional[KavoVadSensitivity]) -> None: ...
    @property
    def volume_gate(self) -> typing.Optional[KavoVadSensitivity]:
        """Volume gate sensitivity (None to disable)"""
    @volume_gate.setter
    def volume_gate(self, value: typing.Optional[KavoVadSensitivity]) -> None: ...
    @staticmethod
    def disabled() -> KavoVadConfig:
        """Create a configuration that disables VAD entirely."""

@typing.final
class KavoVadSensitivity:
    """Voice activity threshold configuration."""
    def __init__(self, attack_threshold: builtins.float = ..., release_threshold: builtins.float = ...) -> None: ...
    @property
    def attack_threshold(self) -> builtins.float:
        """Threshold for triggering voice activity detection"""
    @attack_threshold.setter
    def attack_threshold(self, value: builtins.float) -> None: ...
    @property
    def release_threshold(self) -> builtins.float:
        """Threshold for releasing voice activity detection"""
    @release_threshold.setter
    def release_threshold(self, value: builtins.float) -> None: ...

@typing.final
class KavoNoiseSuppressionLevel:
    """Noise suppression level for APM."""
    # Also a member named None, reached with getattr(KavoNoiseSuppressionLevel, "None").
    Low: typing.ClassVar[KavoNoiseSuppressionLevel]
    Moderate: typing.ClassVar[KavoNoiseSuppressionLevel]
    High: typing.ClassVar[KavoNoiseSuppressionLevel]
    VeryHigh: typing.ClassVar[KavoNoiseSuppressionLevel]
    def __int__(self) -> builtins.int: ...
    def __eq__(self, other: builtins.object) -> builtins.bool: ...
    def __ne__(self, other: builtins.object) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class KavoGainControllerVersion:
    """Gain controller version for APM."""
    # Also a member named None, reached with getattr(KavoGainControllerVersion, "None").
    V1: typing.ClassVar[KavoGainControllerVersion]
    V2: typing.ClassVar[KavoGainControllerVersion]
    def __int__(self) -> builtins.int: ...
    def __eq__(self, other: builtins.object) -> builtins.bool: ...
    def __ne__(self, other: builtins.object) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class KavoApmConfig:
    """Configuration for Audio Processing Module effect."""
    def __init__(self, echo_canceller: builtins.bool = ..., high_pass_filter: builtins.bool = ..., transient_suppressor: builtins.bool = ..., noise_suppression_level: KavoNoiseSuppressionLevel = ..., gain_controller_version: KavoGainControllerVersion = ...) -> None: ...
    @property
    def echo_canceller(self) -> builtins.bool:
        """Enable echo cancellation"""
    @echo_canceller.setter
    def echo_canceller(self, value: builtins.bool) -> None: ...
    @property
    def high_pass_filter(self) -> builtins.bool:
        """Enable high-pass filter"""
    @high_pass_filter.setter
    def high_pass_filter(self, value: builtins.bool) -> None: ...
    @property
    def transient_suppressor(self) -> builtins.bool:
        """Enable transient suppression"""
    @transient_suppressor.setter
    def transient_suppressor(self, value: builtins.bool) -> None: ...
    @property
    def noise_suppression_level(self) -> KavoNoiseSuppressionLevel:
        """Noise suppression level"""
    @noise_suppression_level.setter
    def noise_suppression_level(self, value: KavoNoiseSuppressionLevel) -> None: ...
    @property
    def gain_controller_version(self) -> KavoGainControllerVersion:
        """Gain controller version"""
    @gain_controller_version.setter
    def gain_controller_version(self, value: KavoGainControllerVersion) -> None: ...
    @staticmethod
    def with_noise_suppression(level: KavoNoiseSuppressionLevel) -> KavoApmConfig:
        """Create a configuration with noise suppression enabled."""

@typing.final
class KavoTokenGenerator:
    """Signs room tokens with an access key.

    Access keys are secret credentials: never embed them in client code. Generate tokens on a
    secure server and hand only the signed tokens to clients.

    Example:
        generator = KavoTokenGenerator.from_access_key(access_key)  # or KavoTokenGenerator.generate()
        token = generator.sign('{"uid": "bot", "rid": "lobby"}')
    """
    @property
    def access_key(self) -> builtins.str:
        """Get the access key string.

        A 44-character Base64 string. Keep it secret.
        """
    @property
    def key_id(self) -> builtins.str:
        """Get the key ID.

        Embedded in generated tokens to identify which public key verifies them.
        """
    @property
    def public_key(self) -> builtins.str:
        """Get the public key as a Base64-encoded string.

        Register it with the service operator so that tokens signed by this key can be verified.
        """
    @staticmethod
    def from_access_key(access_key: builtins.str) -> KavoTokenGenerator:
        """Create a new token generator from an existing access key.

        Args:
            access_key: A 44-character Base64 string

        Raises:
            KavoError: If the key is invalid or malformed
        """
    @staticmethod
    def generate() -> KavoTokenGenerator:
        """Create a new token generator with a freshly generated access key."""
    def sign(self, payload: builtins.str) -> builtins.str:
        """Sign a token payload and return the complete JWT.

        Args:
            payload: The JSON text to sign, typically holding the claims

        Returns:
            The signed token
        """

@typing.final
class KavoCryptoPeerStatus:
    """Encryption status of a peer in an encrypted room.

    Use this to determine whether communication with a specific peer is secure.

    Values:
        PasswordMismatch: Peer is using a different password (cannot decrypt their data)
        Unknown: Encryption status not yet determined (peer just joined)
        Unencrypted: Peer is not using encryption
        Encrypted: Peer is using the same password (secure communication)
    """
    PasswordMismatch: typing.ClassVar[KavoCryptoPeerStatus]
    Unknown: typing.ClassVar[KavoCryptoPeerStatus]
    Unencrypted: typing.ClassVar[KavoCryptoPeerStatus]
    Encrypted: typing.ClassVar[KavoCryptoPeerStatus]
    def __int__(self) -> builtins.int: ...
    def __eq__(self, other: builtins.object) -> builtins.bool: ...
    def __ne__(self, other: builtins.object) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class KavoCipher:
    """End-to-end encryption cipher for KAVO rooms.

    Provides password-based encryption for all room communication including
    voice datagrams, messages, and user metadata. All peers must use the same
    password to communicate securely.

    A cipher instance can only be bound to one room at a time. Attempting to
    use the same cipher with multiple rooms will raise an error.
    """
    def __init__(self, password: typing.Optional[typing.Union[builtins.str, builtins.bytes]] = ...) -> None: ...
    def set_password(self, password: typing.Optional[typing.Union[builtins.str, builtins.bytes]]) -> None:
        """Change the encryption password.

        The new password takes effect immediately for all subsequent data.
        Existing peers will need to update their password to continue
        secure communication.

        Args:
            password: New password as string or bytes, or None to disable encryption

        Raises:
            KavoError: If password derivation fails
        """
    def peer_status(self, peer_id: builtins.int) -> KavoCryptoPeerStatus:
        """Get the encryption status of a peer.

        Use this to verify that a peer is using the same password before
        trusting communication with them.

        Args:
            peer_id: The peer's unique identifier

        Returns:
            KavoCryptoPeerStatus indicating the peer's encryption state
        """
