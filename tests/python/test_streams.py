"""The room streams and the awaitable bridge under them, over queues of their own that other threads feed (as
the pool thread feeds a room's queues): delivery, the end of a stream, cancellation that loses nothing, closed
loops and interpreter exit. The same streams of live rooms are tested in test_rooms.py."""
import asyncio
import ctypes
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import msgpack
import pytest

import kavo_voice
from kavo_voice import (KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoDatagram, KavoDatagramStream, KavoDecoder,
                        KavoEncoder, KavoError, KavoRpcStream)

_module = ctypes.PyDLL(kavo_voice.__file__)
_module.kavo_voice_test_stream.restype = ctypes.py_object
_module.kavo_voice_test_stream.argtypes = [ctypes.c_int]
_module.kavo_voice_test_feed.argtypes = [ctypes.c_long, ctypes.py_object, ctypes.c_long]
_module.kavo_voice_test_queued.argtypes = [ctypes.c_long]
_module.kavo_voice_test_queued.restype = ctypes.c_long
_module.kavo_voice_test_end.argtypes = [ctypes.c_long]
_module.kavo_voice_test_dropped.argtypes = [ctypes.c_long]
_module.kavo_voice_test_dropped.restype = ctypes.c_long


class Queue:
    """A stream's queue, fed from other threads."""

    def __init__(self, datagrams=False):
        self.handle, self.stream = _module.kavo_voice_test_stream(1 if datagrams else 0)

    def feed(self, data, delay_ms=0.0):
        """Queues the data from another thread, in the order fed when due at the same time."""
        assert _module.kavo_voice_test_feed(self.handle, data, int(delay_ms * 1000)) == 0

    def queued(self):
        return _module.kavo_voice_test_queued(self.handle)

    def end(self):
        _module.kavo_voice_test_end(self.handle)


def rpc(value):
    return msgpack.packb(value, use_bin_type=True)


def test_items_arrive_in_order_and_the_stream_ends_after_its_queue():
    async def main():
        queue = Queue()
        assert isinstance(queue.stream, KavoRpcStream) and aiter(queue.stream) is queue.stream
        queue.feed(rpc([2, "First", {}]), 30)  # arrives while the call waits
        assert await queue.stream.__anext__() == [2, "First", {}]
        for i in range(5):
            queue.feed(rpc([2, "N", i]))
        await asyncio.sleep(0.05)
        assert [await queue.stream.__anext__() for _ in range(5)] == [[2, "N", i] for i in range(5)]
        queue.feed(rpc(7), 20)
        queue.end()  # the feed still holds the queue open until it has sent
        assert [item async for item in queue.stream] == [7]
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await queue.stream.__anext__()

    asyncio.run(main())


def test_a_frame_without_python_form_fails_its_call_only():
    async def main():
        queue = Queue()
        for frame in [b"", b"\x81\x91\x01\x02", rpc([2, "After", None])]:
            queue.feed(frame)
        await asyncio.sleep(0.05)
        with pytest.raises(KavoError, match="^invalid msgpack format: "):
            await queue.stream.__anext__()
        with pytest.raises(KavoError, match=r"^failed to pythonize rpc: unhashable type: 'list'$"):
            await queue.stream.__anext__()
        assert await queue.stream.__anext__() == [2, "After", None]

    asyncio.run(main())


def test_datagrams():
    async def main():
        queue = Queue(datagrams=True)
        assert isinstance(queue.stream, KavoDatagramStream)
        queue.feed(b"\x00" * 120, 10)
        datagram = await queue.stream.__anext__()
        assert isinstance(datagram, KavoDatagram)
        assert (datagram.room_ref, datagram.peer_id, datagram.media_id) == (1, 7, 2)
        assert repr(datagram) == "KavoDatagram(peer_id=7, media_id=2, len=120)"
        first, second = datagram.data, datagram.data
        assert first == second == b"\x00" * 120 and first is not second
        with pytest.raises(AttributeError):
            datagram.peer_id = 3

    asyncio.run(main())
    with pytest.raises(TypeError):
        KavoDatagram()
    with pytest.raises(TypeError):
        KavoRpcStream()


@pytest.mark.parametrize("datagrams", [False, True])
def test_wait_for_timeouts_lose_nothing(datagrams):
    """Every timed-out call was cancelled; any item it had taken went back to the front of the queue."""
    count = 300

    async def main():
        queue = Queue(datagrams)
        for i in range(count):
            # Bursts of five, 2 ms apart: the reader catches up and then waits, so calls time out all along.
            queue.feed(i.to_bytes(2, "big") if datagrams else rpc(i), delay_ms=(i // 5) * 2 + (i % 5) * 0.05)
        received = []
        timeouts = 0
        while len(received) < count:
            try:
                item = await asyncio.wait_for(queue.stream.__anext__(), 0.0002 * (1 + timeouts % 5))
            except asyncio.TimeoutError:
                timeouts += 1
                continue
            received.append(int.from_bytes(item.data, "big") if datagrams else item)
        assert received == list(range(count))
        await asyncio.sleep(0.05)
        assert queue.queued() == 0
        return timeouts

    assert asyncio.run(asyncio.wait_for(main(), 60)) > 0


def test_cancelled_after_the_item_was_taken_gives_it_back():
    async def main():
        queue = Queue()
        waiting = asyncio.ensure_future(queue.stream.__anext__())
        await asyncio.sleep(0.02)  # the call now waits on the bridge
        queue.feed(rpc("kept"))
        # Block the loop (not the interpreter): the item is taken and its delivery scheduled, but cannot run.
        time.sleep(0.2)
        assert queue.queued() == 0
        assert waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        assert await asyncio.wait_for(queue.stream.__anext__(), 5) == "kept"

    asyncio.run(main())


def test_concurrent_calls_get_distinct_items():
    async def main():
        queue = Queue()
        tasks = [asyncio.ensure_future(queue.stream.__anext__()) for _ in range(3)]
        await asyncio.sleep(0.01)
        for value in "abc":
            queue.feed(rpc(value))
        assert sorted(await asyncio.gather(*tasks)) == ["a", "b", "c"]

    asyncio.run(main())


def test_an_awaitable_dropped_untaken_gives_its_item_back():
    async def main():
        queue = Queue()
        queue.feed(rpc("first"))
        await asyncio.sleep(0.05)
        pending = queue.stream.__anext__()
        assert pending.done() and pending.result() == "first"  # it answers as its future does
        del pending
        assert await queue.stream.__anext__() == "first"
        # Cancelled by wait_for just after completing (Python 3.12 and later): given back as well.
        queue.feed(rpc("second"))
        await asyncio.sleep(0.05)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(queue.stream.__anext__(), 0)
        assert await queue.stream.__anext__() == "second"

    asyncio.run(main())


def test_awaiting_again_after_a_cancelled_await_gave_the_item_back_raises_cancelled():
    async def main():
        queue = Queue()
        pending = queue.stream.__anext__()

        async def take():
            return await pending

        # Runs before the task's own wake-up: the task is cancelled after the value was set, before it took it.
        pending.add_done_callback(lambda _: task.cancel())
        task = asyncio.ensure_future(take())
        await asyncio.sleep(0.01)
        queue.feed(rpc("once"))
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 5)
        assert pending.done() and pending.result() == "once"  # the future keeps its value...
        with pytest.raises(asyncio.CancelledError):  # ...but the call's item went back: awaiting again is refused
            await pending
        assert await asyncio.wait_for(queue.stream.__anext__(), 5) == "once"
        assert queue.queued() == 0

    asyncio.run(main())


def test_unread_frames_are_bounded_in_bytes_dropping_the_oldest():
    handle, stream = _module.kavo_voice_test_stream(2)  # bounded at 1000 bytes
    queue = Queue.__new__(Queue)
    queue.handle, queue.stream = handle, stream
    frames = [rpc([2, "Frame", i, "x" * 89]) for i in range(30)]
    assert {len(frame) for frame in frames} == {100}
    for frame in frames:
        queue.feed(frame)
    deadline = time.monotonic() + 5
    while _module.kavo_voice_test_dropped(handle) < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _module.kavo_voice_test_dropped(handle) == 20
    assert queue.queued() == 10

    async def main():
        return [(await queue.stream.__anext__())[2] for _ in range(10)]

    assert asyncio.run(main()) == list(range(20, 30))


def test_items_ready_together_reach_their_loop_in_one_callback():
    # Ten calls wait on three streams of one loop; their items all come while the loop's thread holds the
    # interpreter lock. They reach the loop in one callback of its own (no other thread schedules anything on
    # it), which resolves every call.
    from_threads = []
    wakes = []

    class CountingLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            if threading.current_thread() is not threading.main_thread():
                from_threads.append(args[0])
            return super().call_soon_threadsafe(*args, **kwargs)

        def add_reader(self, fd, callback, *args):
            def counted(*args):
                wakes.append(fd)
                return callback(*args)
            return super().add_reader(fd, counted, *args)

    async def main():
        queues = [Queue(), Queue(datagrams=True), Queue()]
        calls = [(queue, asyncio.ensure_future(queue.stream.__anext__())) for queue in queues for _ in range(3)]
        calls.append((queues[0], asyncio.ensure_future(queues[0].stream.__anext__())))
        await asyncio.sleep(0.05)  # every call waits now
        assert wakes == []
        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(10)
        try:
            for n, (queue, _) in enumerate(calls):
                queue.feed(n.to_bytes(2, "big") if queue is queues[1] else rpc(n))
            end = time.monotonic() + 0.3
            while time.monotonic() < end:  # holds the interpreter lock while every item arrives
                pass
        finally:
            sys.setswitchinterval(old_interval)
        results = await asyncio.wait_for(asyncio.gather(*(call for _, call in calls)), 5)
        got = sorted(int.from_bytes(r.data, "big") if isinstance(r, KavoDatagram) else r for r in results)
        assert got == list(range(len(calls)))
        assert len(wakes) == 1
        assert from_threads == []

    loop = CountingLoop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


def test_loops_in_several_threads_each_get_their_items_in_order():
    count = 300

    def read(queue, got):
        async def main():
            for _ in range(count):
                got.append((await asyncio.wait_for(queue.stream.__anext__(), 10)).data)
        asyncio.run(main())

    queues = [Queue(datagrams=True) for _ in range(4)]
    got = [[] for _ in queues]
    threads = [threading.Thread(target=read, args=(queue, into)) for queue, into in zip(queues, got)]
    for thread in threads:
        thread.start()
    for i in range(count):
        for queue in queues:
            queue.feed(i.to_bytes(2, "big"), delay_ms=i * 0.2)
    for thread in threads:
        thread.join(30)
    assert [[int.from_bytes(data, "big") for data in into] for into in got] == [list(range(count))] * len(queues)


def test_a_loop_that_is_not_running_gets_its_items_when_it_runs_again():
    queue = Queue(datagrams=True)
    loop = asyncio.new_event_loop()
    try:
        async def start():
            return asyncio.ensure_future(queue.stream.__anext__())

        pending = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.sleep(0.01))
        queue.feed(b"\x00\x07")
        deadline = time.monotonic() + 5
        while queue.queued() != 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)  # handed to the waiting call, its loop woken, but the loop does not run
        assert not pending.done()
        assert loop.run_until_complete(asyncio.wait_for(pending, 5)).data == b"\x00\x07"
    finally:
        loop.close()


def test_a_loop_closed_with_items_on_their_way_to_it_gives_them_back_in_order():
    # The calls were handed their items and the loop was woken, but it closes before it runs again: the items
    # go back to their queues, in the order they had.
    queues = [Queue(), Queue(datagrams=True)]
    loop = asyncio.new_event_loop()

    async def start():
        return [asyncio.ensure_future(queue.stream.__anext__()) for queue in queues for _ in range(2)]

    pending = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.01))
    for i in range(3):
        queues[0].feed(rpc(i))
        queues[1].feed(bytes([0, i]))
    deadline = time.monotonic() + 5
    while any(queue.queued() != 1 for queue in queues) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [queue.queued() for queue in queues] == [1, 1]  # two taken by the calls each
    loop.close()
    assert [queue.queued() for queue in queues] == [3, 3]

    async def main():
        rpcs = [await asyncio.wait_for(queues[0].stream.__anext__(), 5) for _ in range(3)]
        datagrams = [(await asyncio.wait_for(queues[1].stream.__anext__(), 5)).data[1] for _ in range(3)]
        return rpcs, datagrams

    assert asyncio.run(main()) == ([0, 1, 2], [0, 1, 2])
    assert not any(call.done() for call in pending)


def test_no_running_loop():
    queue = Queue()
    queue.feed(rpc("queued"))
    time.sleep(0.05)
    with pytest.raises(RuntimeError, match="no running event loop"):
        queue.stream.__anext__()
    assert queue.queued() == 1  # the item the call could not deliver is still there

    async def main():
        return await queue.stream.__anext__()

    assert asyncio.run(main()) == "queued"


def test_a_loop_closed_while_a_call_waits_gets_nothing_and_loses_nothing():
    queue = Queue()
    loop = asyncio.new_event_loop()

    async def start():
        return asyncio.ensure_future(queue.stream.__anext__())

    pending = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    queue.feed(rpc("for the next loop"))

    async def main():
        return await asyncio.wait_for(queue.stream.__anext__(), 5)

    assert asyncio.run(main()) == "for the next loop"
    assert not pending.done()


def left_parked_by_a_closed_loop(queue):
    """A loop as a test framework or a short-lived loop leaves it: one of its tasks waits on the stream when it
    is closed, without being cancelled. Returns a weak reference to the loop."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # the waiting task is destroyed pending: no report

    async def park():
        asyncio.ensure_future(queue.stream.__anext__())
        await asyncio.sleep(0.005)

    loop.run_until_complete(park())
    loop.close()
    return weakref.ref(loop)


@pytest.mark.parametrize("datagrams", [False, True])
def test_a_call_left_waiting_by_a_closed_loop_leaves_its_queue_and_the_next_reader_gets_every_item_in_order(
        datagrams):
    # The closed loop's call was first among the queue's waiting calls; the next reader waits behind it while the
    # items come. Each round a new queue.
    async def read(queue):
        for i in range(3):
            queue.feed(bytes([0, i]) if datagrams else rpc(i), delay_ms=20)
        got = [await asyncio.wait_for(queue.stream.__anext__(), 5) for _ in range(3)]
        return [item.data[1] for item in got] if datagrams else got

    for _ in range(20):
        queue = Queue(datagrams)
        left_parked_by_a_closed_loop(queue)
        assert asyncio.run(read(queue)) == [0, 1, 2]
        assert queue.queued() == 0


def test_closed_loops_whose_calls_were_left_waiting_are_released_at_their_close():
    # Nothing of such a loop is kept once it has closed (its waker's descriptor, the loop, its futures), before
    # any item comes to the queue.
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    queue = Queue()
    left_parked_by_a_closed_loop(queue)  # the first waker and its threads are made before the count
    gc.collect()
    before = open_descriptors()
    loops = [left_parked_by_a_closed_loop(queue) for _ in range(200)]
    deadline = time.monotonic() + 10
    while True:
        gc.collect()
        kept, opened = sum(loop() is not None for loop in loops), open_descriptors() - before
        if (kept == 0 and opened <= 0) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert kept == 0 and opened <= 0, f"{kept} loops kept, {opened} descriptors more"
    assert queue.queued() == 0

    async def main():
        queue.feed(rpc("for a live reader"), delay_ms=20)
        return await asyncio.wait_for(queue.stream.__anext__(), 5)

    assert asyncio.run(main()) == "for a live reader"


def test_a_collection_on_the_delivering_thread_frees_audio_objects_made_elsewhere():
    # A loop that takes no readers gets its values from the bridge's completion thread, which builds them there:
    # a garbage collection may start on that thread and free cycles that hold encoders and decoders made on this
    # thread. They are freed quietly, as on any thread. Each cycle also holds a witness of the thread it is freed
    # on: some must go on the completion thread, else the test proves nothing.
    seen, freed_on = [], []
    old_hook, old_threshold = sys.unraisablehook, gc.get_threshold()
    sys.unraisablehook = lambda info: seen.append(info)

    class Witness:
        def __del__(self):
            freed_on.append(threading.current_thread() is threading.main_thread())

    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def main():
        queue = Queue()
        for i in range(20):
            waiting = asyncio.ensure_future(queue.stream.__anext__())
            await asyncio.sleep(0.002)
            gc.collect()  # from here, few allocations on this thread: the delivery's collection comes first
            for make in (lambda: KavoDecoder(KavoAudioDecoderConfig(1)), lambda: KavoEncoder(KavoAudioEncoderConfig())):
                cycle = [make(), Witness()]
                cycle.append(cycle)
                del cycle
            queue.feed(frame)
            assert (await asyncio.wait_for(waiting, 5))[2] == 300

    frame = rpc([2, "Item", 300, [[j] for j in range(300)]])
    loop = NoReaderLoop()
    try:
        gc.set_threshold(100)
        loop.run_until_complete(main())
        gc.collect()
    finally:
        gc.set_threshold(*old_threshold)
        sys.unraisablehook = old_hook
        loop.close()
    assert [str(info.exc_value) for info in seen] == []
    assert len(freed_on) == 40 and not all(freed_on)


def test_a_loop_closed_between_the_check_and_the_scheduling_gets_nothing_and_loses_nothing():
    # A loop that takes no readers gets its values through the completion thread, which checks that the loop is
    # open, then schedules on it; the loop's own thread may close it in between. Here the loop reports itself
    # closed right after the scheduling: the value must come back.
    delivering = []

    class ClosingLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

        def call_soon_threadsafe(self, *args, **kwargs):
            handle = super().call_soon_threadsafe(*args, **kwargs)
            if threading.current_thread() is not threading.main_thread():
                delivering.append(handle)
                self._closed = True  # as if its thread had closed it at this moment
            return handle

    queue = Queue()
    loop = ClosingLoop()

    async def start():
        return asyncio.ensure_future(queue.stream.__anext__())

    pending = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.01))
    queue.feed(rpc("for the next loop"))
    deadline = time.monotonic() + 5
    while queue.queued() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(delivering) == 1
    assert queue.queued() == 1
    assert delivering[0].cancelled()

    async def main():
        return await asyncio.wait_for(queue.stream.__anext__(), 5)

    assert asyncio.run(main()) == "for the next loop"
    assert not pending.done()
    loop._closed = False
    loop.close()


def run_until_interpreter_exit(body, times=1):
    # Runs `body` in a fresh interpreter that has imported the module as `kavo_voice` and its test entry points as
    # `m`; the interpreter must exit cleanly after printing "leaving" (the body's last line).
    code = textwrap.dedent(f"""
        import asyncio, ctypes, sys, threading, time
        sys.path.insert(0, {os.path.dirname(kavo_voice.__file__)!r})
        import kavo_voice
        m = ctypes.PyDLL(kavo_voice.__file__)
    """) + textwrap.dedent(body)
    for _ in range(times):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        assert out.stdout == "leaving\n"


@pytest.mark.parametrize("delay_ms", [0, 2, 10, 40])
def test_interpreter_exit_with_pending_calls_and_live_streams(delay_ms):
    run_until_interpreter_exit(f"""
        m.kavo_voice_test_stream.restype = ctypes.py_object
        m.kavo_voice_test_stream.argtypes = [ctypes.c_int]
        m.kavo_voice_test_feed.argtypes = [ctypes.c_long, ctypes.py_object, ctypes.c_long]
        streams = []
        async def main():
            for kind in (0, 1, 0):
                handle, stream = m.kavo_voice_test_stream(kind)
                streams.append(stream)
                for i in range(20):
                    m.kavo_voice_test_feed(handle, b"\\x01", ({delay_ms} + i) * 1000)
                asyncio.ensure_future(stream.__anext__())
                asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("leaving", flush=True)
    """, times=3)


def test_a_daemon_thread_ended_by_the_exiting_interpreter_frees_nothing():
    # The thread wakes while the interpreter finalizes (an object's __del__ lets it try for the lock) and is
    # ended there; its reference must not be dropped by the unwind.
    run_until_interpreter_exit("""
        m.kavo_voice_test_hold_across_release.argtypes = [ctypes.c_double]
        class SlowToGo:
            def __del__(self):
                time.sleep(1.0)
        slow = SlowToGo()
        threading.Thread(target=m.kavo_voice_test_hold_across_release, args=(0.3,), daemon=True).start()
        time.sleep(0.05)
        print("leaving", flush=True)
    """)
