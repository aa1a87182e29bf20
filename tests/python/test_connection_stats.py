"""KavoConnectionStats from given path figures (the module's test entry point builds one as KavoRoom.stats does
from a live connection, which test_rooms.py reads)."""
import ctypes

import pytest

import kavo_voice
from kavo_voice import KavoConnectionStats

_make = ctypes.PyDLL(kavo_voice.__file__).kavo_voice_test_connection_stats
_make.restype = ctypes.py_object
_make.argtypes = [ctypes.c_ulonglong] * 4


@pytest.mark.parametrize("rtt_ns, sent, lost, rtt_ms, loss", [
    (25_000_000, 200, 3, 25.0, 1.5),
    (1_500_000_000, 0, 0, 1500.0, 0.0),  # no packet sent: no loss
    (333_333, 3, 1, 0.333333, 33.333333),
])
def test_loss_and_round_trip_time(rtt_ns, sent, lost, rtt_ms, loss):
    stats = _make(rtt_ns, sent, lost, 12000)
    assert isinstance(stats, KavoConnectionStats)
    assert stats.rtt == pytest.approx(rtt_ms, rel=1e-6)
    assert stats.udp_tx_loss == pytest.approx(loss, rel=1e-6)
    assert stats.udp_rx_loss == 0.0
    assert (stats.cwnd, stats.congestion_events) == (12000, 2)
    assert (stats.udp_tx_datagrams, stats.udp_tx_bytes, stats.udp_rx_datagrams, stats.udp_rx_bytes) == (10, 1000, 20, 2000)


def test_read_only_and_not_instantiable():
    stats = _make(1, 1, 1, 1)
    with pytest.raises(AttributeError):
        stats.rtt = 3.0
    with pytest.raises(TypeError):
        KavoConnectionStats()
    assert KavoConnectionStats.__doc__ == "Statistics for the underlying connection of a room."
