#!/usr/bin/env python3
"""The voice path measured from outside, ours next to a pure-Python client in the same run, on pinned cores.

Ours is the kavo_voice module; the baseline is bench/voice_baseline.py (aioquic, `cryptography` AES-GCM, an
asyncio.Queue). Both talk to the same tests/fixtures/voice_server.py on loopback, joining directly (a token with
the server's address and the "sfu" audience). Every client runs in a process of its own; the server runs on its
own core(s), the measured client on its own core(s), this driver (and the UDP sink) on another.

    KAVO_BUILD_DIR=$PWD/build .venv/bin/python bench/voice_path.py                  # about 2 minutes
    KAVO_BUILD_DIR=$PWD/build .venv/bin/python bench/voice_path.py --reps 3         # medians of 3 runs
    KAVO_BUILD_DIR=$PWD/build .venv/bin/python bench/voice_path.py --long           # longer windows, more joins
    ... --relay PATH/delay_relay.py --relay-delay 0.015   # through a relay: 30 ms of round trip
    options: --server-cpus 5 --client-cpus 6 --driver-cpus 7 (taskset lists), --window S, --warmup S, --joins N,
             --only receive,join,send, --json FILE (every measurement, for comparing builds)

KAVO_BUILD_DIR (default: <repo>/build) names the build whose kavo_voice is measured.

What is measured:
- receive: the server sends N peer streams (its "peer-streams" scenario: N peers without a connection, 50 voice
  datagrams a second each, spread over the 20 ms period, one datagram per UDP packet) to one client that reads
  every datagram (ours: `async for` over `room.datagrams()` taking `.data`; baseline: `await queue.get()`, and
  with a password the AES-GCM open of each datagram with its sender's key). After a warm-up, over a fixed wall
  window: the receiving process's CPU time (user + system, all threads) per second and per datagram, and its
  context switches (voluntary + involuntary, all threads, getrusage) per datagram, and each thread's switches per
  datagram by the thread's name (/proc/self/task/*/status; "python" is the loop thread, threads of one name add
  up; `thread_switches` in --json); for ours also the UDP datagrams its connection received per datagram
  (voice datagrams and the server's other packets, such as its acknowledgements). N = 1, 10, 50, without and
  with a password.
- join: `join_room` -> `joined()` (a new pool each time, so a new connection) against the baseline's connect +
  session + JoinRoom + Joined update; median (and the first, cold one) over --joins joins, and the test server's own
  CPU per join while each client ran.
- send: one client alone in a room sends voice datagrams of 80 payload bytes with a password at 50, 2,000 and
  10,000 a second from its asyncio loop (1 ms ticks); the sending process's CPU per second and per datagram over
  the window, the share of the datagrams sent that the server received, and the share the kernel dropped at the
  server's socket (the Python server's own limit, not the client's: above a few thousand a second the server
  cannot read them all, so a delivery below 100% is the client's only where those drops do not explain it). At
  2,000/s the same loop sealing
  with `cryptography` and writing with a plain UDP `sendto` to a sink is the floor ("seal + sendto").

Ratios are ours / baseline from the same run. Timing figures only: nothing here asserts a speed.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KAVO_BUILD_DIR") or ROOT / "build").resolve()
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

PAYLOAD = 80  # bytes of Opus in a 20 ms voice packet at about 32 kbit/s
PASSWORD = "bench-password"
CUSTOMER = "bench"


def usage() -> tuple:
    """(CPU seconds, context switches) of this process so far, every thread counted."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


def thread_switches() -> Dict[int, tuple]:
    """Context switches (voluntary + involuntary) of each thread of this process so far: {tid: (name, count)}."""
    threads = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            fields = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines() if ":" in line)
            count = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
            threads[int(task.name)] = (fields["Name"].strip(), count)
        except (OSError, KeyError, ValueError):
            pass  # a thread that ended meanwhile
    return threads


def switches_by_thread(before: Dict[int, tuple], after: Dict[int, tuple]) -> Dict[str, int]:
    """Each thread name's switches between two snapshots; threads of one name (the runtime's workers) add up."""
    by_name: Dict[str, int] = {}
    for tid, (name, count) in after.items():
        by_name[name] = by_name.get(name, 0) + count - before.get(tid, (name, 0))[1]
    return by_name


def process_cpu(pid: int) -> float:
    """CPU seconds another process has run so far, every thread counted (nanoseconds from the scheduler)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def token(room: str, uid: str, address: str) -> str:
    from fixtures.room_tokens import make_token
    return make_token(room, uid=uid, cid=CUSTOMER, adr=address, aud=["sfu"], ttl=3600)


def report(tag: str, value: Any) -> None:
    sys.stdout.write(f"{tag} {json.dumps(value)}\n")
    sys.stdout.flush()


# ---------------------------------------------------------------------------------------------------------------
# The measured clients (each in a process of its own: --role ...)

def import_ours():
    sys.path.insert(0, str(BUILD / "kavo_voice"))
    import kavo_voice
    return kavo_voice


async def window(consume, warmup: float, seconds: float, counters=None) -> dict:
    """Runs `consume(counter, first)` and measures the window that starts `warmup` after the first datagram;
    `counters()`, if given, returns more counts ({name: count}) whose growth over the window is reported too."""
    counter = [0]
    first = asyncio.Event()
    task = asyncio.ensure_future(consume(counter, first))
    await asyncio.wait_for(first.wait(), 20)
    await asyncio.sleep(warmup)
    n0, (cpu0, cs0), t0, threads0 = counter[0], usage(), time.perf_counter(), thread_switches()
    more0 = counters() if counters else {}
    await asyncio.sleep(seconds)
    n1, (cpu1, cs1), t1, threads1 = counter[0], usage(), time.perf_counter(), thread_switches()
    more1 = counters() if counters else {}
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    datagrams = n1 - n0
    per_thread = {name: count / max(1, datagrams) for name, count in switches_by_thread(threads0, threads1).items()}
    return {"datagrams": datagrams, "seconds": t1 - t0, "cpu": cpu1 - cpu0, "switches": cs1 - cs0,
            "thread_switches": per_thread, **{name: more1[name] - more0[name] for name in more1}}


async def receive_ours(a) -> dict:
    kavo_voice = import_ours()
    pool = kavo_voice.KavoConnectionPool()
    cipher = kavo_voice.KavoCipher(a.password) if a.password else None
    room = pool.join_room(f"http://{a.address}", token(a.room, "rx", a.address), cipher=cipher)
    await asyncio.wait_for(room.joined(), 20)
    stream = room.datagrams()
    seen = {}

    async def consume(counter, first):
        async for datagram in stream:
            data = datagram.data
            if not counter[0]:
                seen["first"] = data[:4].hex()
                first.set()
            counter[0] += 1

    def counters():
        stats = room.stats
        return {"udp_datagrams": stats.udp_rx_datagrams if stats is not None else 0}

    result = await window(consume, a.warmup, a.window, counters)
    result.update(seen, dropped=room.dropped_datagrams)
    room.close()
    pool.shutdown()
    return result


async def receive_baseline(a) -> dict:
    from voice_baseline import connect_client
    host, port = a.address.rsplit(":", 1)
    seen = {}
    async with connect_client(host, int(port)) as client:
        await client.open_session()
        await client.join(a.room, token(a.room, "rx", a.address), a.password or None)

        async def consume(counter, first):
            queue, sealed = client.datagrams, bool(a.password)
            while True:
                data = await queue.get()
                if sealed:
                    data = client.open(data)
                if not counter[0]:
                    seen["first"] = data[:4].hex()
                    first.set()
                counter[0] += 1

        result = await window(consume, a.warmup, a.window)
        result.update(seen)
    return result


async def join_ours(a) -> dict:
    kavo_voice = import_ours()
    times = []
    for i in range(a.count):
        pool = kavo_voice.KavoConnectionPool()
        room_id = f"{a.room}-{i}"
        t = token(room_id, "joiner", a.address)
        start = time.perf_counter()
        room = pool.join_room(f"http://{a.address}", t)
        await asyncio.wait_for(room.joined(), 20)
        times.append(time.perf_counter() - start)
        room.close()
        pool.shutdown()
    return {"times": times}


async def join_baseline(a) -> dict:
    from voice_baseline import connect_client
    host, port = a.address.rsplit(":", 1)
    times = []
    for i in range(a.count):
        room_id = f"{a.room}-{i}"
        t = token(room_id, "joiner", a.address)
        start = time.perf_counter()
        async with connect_client(host, int(port)) as client:
            await client.open_session()
            await client.join(room_id, t)
            times.append(time.perf_counter() - start)
    return {"times": times}


async def pace(send_one, rate: float, warmup: float, seconds: float) -> dict:
    """Calls send_one(i) `rate` times a second (due ones on 1 ms ticks) for warmup + seconds; measures the last
    `seconds`."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    sent = 0
    marks = None
    while True:
        elapsed = loop.time() - start
        if marks is None and elapsed >= warmup:
            marks = (sent, usage(), time.perf_counter())
        if elapsed >= warmup + seconds:
            break
        due = min(int(elapsed * rate) + 1, int((warmup + seconds) * rate))
        while sent < due:
            send_one(sent)
            sent += 1
        await asyncio.sleep(max(0.001, sent / rate - (loop.time() - start)))
    (n0, (cpu0, cs0), t0), (cpu1, cs1), t1 = marks, usage(), time.perf_counter()
    return {"sent": sent, "datagrams": sent - n0, "seconds": t1 - t0, "cpu": cpu1 - cpu0, "switches": cs1 - cs0}


def voice_packets(media: int, count: int) -> List[bytes]:
    from fixtures.peer_streams import plain_voice
    payload = bytes(range(PAYLOAD))
    return [plain_voice(media, i, payload) for i in range(count)]


def wait_for_driver() -> None:
    """The sender stays connected until the driver has read the server's counts."""
    sys.stdin.readline()


async def send_ours(a) -> dict:
    kavo_voice = import_ours()
    pool = kavo_voice.KavoConnectionPool()
    room = pool.join_room(f"http://{a.address}", token(a.room, "tx", a.address),
                          cipher=kavo_voice.KavoCipher(a.password))
    peer, medias = await asyncio.wait_for(room.joined(), 20)
    packets = voice_packets(medias[0], int(a.rate * (a.warmup + a.window)) + 1)
    errors = [0]

    def send_one(i):
        try:
            room.send_datagram(packets[i])
        except kavo_voice.KavoError:
            errors[0] += 1

    result = await pace(send_one, a.rate, a.warmup, a.window)
    result.update(peer=peer, errors=errors[0])
    report("SENT", result)
    await asyncio.to_thread(wait_for_driver)
    room.close()
    pool.shutdown()
    return result


async def send_baseline(a) -> dict:
    from voice_baseline import SealingSender, connect_client
    host, port = a.address.rsplit(":", 1)
    sealer = SealingSender(a.password)
    async with connect_client(host, int(port)) as client:
        await client.open_session()
        peer, medias = await client.join(a.room, token(a.room, "tx", a.address), a.password)
        packets = voice_packets(medias[0], int(a.rate * (a.warmup + a.window)) + 1)
        result = await pace(lambda i: client.send_voice(sealer.seal(packets[i])), a.rate, a.warmup, a.window)
        result.update(peer=peer)
        report("SENT", result)
        await asyncio.to_thread(wait_for_driver)
    return result


async def send_raw(a) -> dict:
    from voice_baseline import SealingSender
    host, port = a.address.rsplit(":", 1)
    sealer = SealingSender(a.password)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = (host, int(port))
    packets = voice_packets(1, int(a.rate * (a.warmup + a.window)) + 1)
    result = await pace(lambda i: sock.sendto(sealer.seal(packets[i]), target), a.rate, a.warmup, a.window)
    report("SENT", result)
    await asyncio.to_thread(wait_for_driver)
    sock.close()
    return result


ROLES = {("receive", "ours"): receive_ours, ("receive", "baseline"): receive_baseline,
         ("join", "ours"): join_ours, ("join", "baseline"): join_baseline,
         ("send", "ours"): send_ours, ("send", "baseline"): send_baseline, ("send", "raw"): send_raw}


def run_role(a) -> int:
    result = asyncio.run(ROLES[(a.role, a.impl)](a))
    report("RESULT", result)
    return 0


# ---------------------------------------------------------------------------------------------------------------
# The driver

class Child:
    """One measured client process on the client cores; its report lines."""

    def __init__(self, cpus: str, role: str, impl: str, limit: float, **options: Any) -> None:
        command = ["taskset", "-c", cpus, sys.executable, str(Path(__file__).resolve()), "--role", role,
                   "--impl", impl]
        for name, value in options.items():
            command += [f"--{name.replace('_', '-')}", str(value)]
        env = dict(os.environ, KAVO_BUILD_DIR=str(BUILD))
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.deadline = time.monotonic() + limit
        self.lines: List[str] = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append("EOF")
            self._cond.notify_all()

    def wait(self, tag: str) -> dict:
        with self._cond:
            while True:
                for line in self.lines:
                    if line.startswith(tag + " "):
                        self.lines.remove(line)
                        return json.loads(line[len(tag) + 1:])
                    if line == "EOF":
                        self.kill()
                        raise RuntimeError(f"client ended without {tag} (exit {self.proc.wait()})")
                left = self.deadline - time.monotonic()
                if left <= 0:
                    self.kill()
                    raise RuntimeError(f"client gave no {tag} in time")
                self._cond.wait(left)

    def release(self) -> None:
        try:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
        except OSError:
            pass

    def finish(self) -> dict:
        self.release()
        result = self.wait("RESULT")
        self.proc.wait(10)
        return result

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_server(cpus: str):
    from fixtures.rooms import FIXTURES, VoiceServer

    class PinnedVoiceServer(VoiceServer):
        """The voice server fixture, started under taskset."""

        def start(self, timeout: float = 20) -> None:
            command = ["taskset", "-c", cpus, sys.executable, str(FIXTURES / self.script), "--host", self.host,
                       "--port", str(self.port)]
            self._proc = subprocess.Popen(command + self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          bufsize=0)
            with self._cond:
                self._pending = []
            threading.Thread(target=self._read, args=(self._proc,), daemon=True).start()
            self.port = int(self.wait_line("LISTENING", timeout).rsplit(" ", 1)[1])

    return PinnedVoiceServer("--datagram-log", "none", "--customer", CUSTOMER, "--idle-timeout", "30")


def cpu_set(text: str) -> set:
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class Sink:
    """A UDP socket that reads and counts what the plain sender writes."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        try:
            while True:
                self.sock.recv(2048)
                self.count += 1
        except OSError:
            pass


def udp_drops(port: int) -> int:
    """Datagrams the kernel dropped at the loopback UDP socket bound to `port` (its receive buffer was full)."""
    total = 0
    for line in Path("/proc/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":%04X" % port):
            total += int(fields[-1])
    return total


def server_received(server, peer: int) -> int:
    server.command("stats")
    line = server.wait_line("STATS ")
    for conn in json.loads(line.split(" ", 1)[1])["connections"]:
        if peer in conn["peers"]:
            return conn["datagrams_in"]
    return -1


class Driver:
    def __init__(self, a) -> None:
        self.a = a
        self.results: List[dict] = []
        self.server = None
        self.sink = None
        self.serial = 0

    def record(self, **fields) -> None:
        self.results.append(fields)
        shown = {k: (round(v, 6) if isinstance(v, float) else v) for k, v in fields.items() if k != "times"}
        print("  " + json.dumps(shown), file=sys.stderr, flush=True)

    def room(self, kind: str) -> str:
        self.serial += 1
        return f"{kind}-{os.getpid()}-{self.serial}"

    def receive(self, rep: int, peers: int, password: str, impl: str) -> None:
        room = self.room("rx")
        self.server.command(f"peer-streams {room} {peers} 50 {PAYLOAD} {password}".rstrip(), timeout=30)
        try:
            child = Child(self.a.client_cpus, "receive", impl, self.a.warmup + self.a.window + 60,
                          address=self.server_address, room=room, password=password, warmup=self.a.warmup,
                          window=self.a.window)
            r = child.finish()
        finally:
            self.server.command(f"peer-streams-stop {room}", timeout=30)
        self.record(test="receive", rep=rep, impl=impl, peers=peers, password=bool(password), **r)

    def join(self, rep: int, impl: str) -> None:
        server_cpu = process_cpu(self.server._proc.pid)
        child = Child(self.a.client_cpus, "join", impl, 60 + self.a.joins * 5, address=self.server_address,
                      room=self.room("join"), count=self.a.joins)
        r = child.finish()
        # The server's own CPU while this client ran (its joins, their closes, and the idle rest), per join.
        server_cpu = (process_cpu(self.server._proc.pid) - server_cpu) / max(1, len(r["times"]))
        self.record(test="join", rep=rep, impl=impl, median=statistics.median(r["times"]), first=r["times"][0],
                    server_cpu=server_cpu, times=r["times"])

    def send(self, rep: int, rate: int, impl: str) -> None:
        address = self.sink.address if impl == "raw" else self.server_address
        port = int(address.rsplit(":", 1)[1])
        drops = udp_drops(port)
        child = Child(self.a.client_cpus, "send", impl, self.a.warmup + self.a.window + 60, address=address,
                      room=self.room("tx"), password=PASSWORD, rate=rate, warmup=0.5, window=self.a.window)
        try:
            sent = child.wait("SENT")
            # What is in flight or queued at the server arrives: the count settles (5 s at most).
            received, settle = -1, time.monotonic() + 5
            while time.monotonic() < settle:
                time.sleep(0.3)
                now = self.sink.count if impl == "raw" else server_received(self.server, sent["peer"])
                if now == received:
                    break
                received = now
            self.sink.count = 0
        finally:
            r = child.finish()
        r["received"] = received
        r["socket_drops"] = udp_drops(port) - drops
        self.record(test="send", rep=rep, impl=impl, rate=rate, **r)

    def run(self) -> None:
        a = self.a
        only = set(a.only.split(","))
        self.sink = Sink()
        self.server = start_server(a.server_cpus)
        self.server_address = self.server.address
        relay = None
        if a.relay:
            # The clients reach the server through the relay, which delays every packet both ways.
            relay = subprocess.Popen(["taskset", "-c", a.relay_cpus, sys.executable, a.relay, str(a.relay_delay),
                                      self.server.address], stdout=subprocess.PIPE, text=True)
            self.server_address = "127.0.0.1:%d" % int(relay.stdout.readline())
        try:
            for rep in range(a.reps):
                if "join" in only:
                    for impl in ("ours", "baseline"):
                        self.join(rep, impl)
                if "receive" in only:
                    for password in ("", PASSWORD):
                        for peers in (1, 10, 50):
                            for impl in ("ours", "baseline"):
                                self.receive(rep, peers, password, impl)
                if "send" in only:
                    for rate in (50, 2000, 10000):
                        for impl in ("ours", "baseline") + (("raw",) if rate == 2000 else ()):
                            self.send(rep, rate, impl)
        finally:
            if relay is not None:
                relay.kill()
                relay.wait()
            self.server.stop()


# ---------------------------------------------------------------------------------------------------------------
# The table

def median_of(results: List[dict], value, **match) -> Optional[float]:
    values = [value(r) for r in results if all(r.get(k) == v for k, v in match.items())]
    return statistics.median(values) if values else None


def thread_names(results: List[dict], match: dict) -> List[str]:
    """The names of the threads that switched in any matching receive row, the busiest first."""
    totals: Dict[str, float] = {}
    for r in results:
        if all(r.get(k) == v for k, v in match.items()):
            for name, per_datagram in r.get("thread_switches", {}).items():
                totals[name] = totals.get(name, 0.0) + per_datagram
    return [name for name, total in sorted(totals.items(), key=lambda kv: -kv[1]) if total > 0]


def table(results: List[dict], reps: int) -> str:
    rows = []

    def row(label: str, unit: str, ours: Optional[float], base: Optional[float], base_label: str = "") -> None:
        ratio = f"{ours / base:.2f}" if ours is not None and base else "-"
        fmt = (lambda v: "-" if v is None else f"{v:.2f}")
        rows.append((label, f"{fmt(ours)} {unit}", f"{fmt(base)} {unit}" + (f" ({base_label})" if base_label else ""),
                     ratio))

    cpu_s = (lambda r: r["cpu"] / r["seconds"] * 1e3)
    cpu_d = (lambda r: r["cpu"] / max(1, r["datagrams"]) * 1e6)
    rate = (lambda r: r["datagrams"] / r["seconds"])
    switches = (lambda r: r["switches"] / max(1, r["datagrams"]))
    for password in (False, True):
        sealed = ", password" if password else ""
        for peers in (1, 10, 50):
            m = dict(test="receive", peers=peers, password=password)
            if median_of(results, cpu_s, impl="ours", **m) is None:
                continue
            row(f"receiver CPU, {peers} peer{'s' if peers > 1 else ''}{sealed}", "ms/s",
                median_of(results, cpu_s, impl="ours", **m), median_of(results, cpu_s, impl="baseline", **m))
            row("  per datagram", "us", median_of(results, cpu_d, impl="ours", **m),
                median_of(results, cpu_d, impl="baseline", **m))
            row("  context switches per datagram", "", median_of(results, switches, impl="ours", **m),
                median_of(results, switches, impl="baseline", **m))
            for name in thread_names(results, m):
                row(f"    of thread {name!r}", "", median_of(results, lambda r: r["thread_switches"].get(name, 0.0),
                    impl="ours", **m), median_of(results, lambda r: r["thread_switches"].get(name, 0.0),
                    impl="baseline", **m))
            row("  UDP datagrams received per datagram", "", median_of(
                results, lambda r: r["udp_datagrams"] / max(1, r["datagrams"]), impl="ours", **m), None)
            row("  datagrams received per second", "/s", median_of(results, rate, impl="ours", **m),
                median_of(results, rate, impl="baseline", **m))
    if any(r["test"] == "join" for r in results):
        row("first join, join_room -> joined(), median", "ms", median_of(results, lambda r: r["median"] * 1e3,
            test="join", impl="ours"), median_of(results, lambda r: r["median"] * 1e3, test="join", impl="baseline"))
        row("  the cold (first) join of the process", "ms", median_of(results, lambda r: r["first"] * 1e3,
            test="join", impl="ours"), median_of(results, lambda r: r["first"] * 1e3, test="join", impl="baseline"))
        row("  the test server's CPU per join (while the client ran)", "ms", median_of(
            results, lambda r: r["server_cpu"] * 1e3, test="join", impl="ours"), median_of(
            results, lambda r: r["server_cpu"] * 1e3, test="join", impl="baseline"))
    delivered = (lambda r: 100.0 * r["received"] / max(1, r["sent"]))
    socket_dropped = (lambda r: 100.0 * r["socket_drops"] / max(1, r["sent"]))
    for rate_ in (50, 2000, 10000):
        m = dict(test="send", rate=rate_)
        if median_of(results, cpu_s, impl="ours", **m) is None:
            continue
        row(f"sender CPU at {rate_}/s, password", "ms/s", median_of(results, cpu_s, impl="ours", **m),
            median_of(results, cpu_s, impl="baseline", **m))
        row("  per datagram", "us", median_of(results, cpu_d, impl="ours", **m),
            median_of(results, cpu_d, impl="baseline", **m))
        row("  delivered to the server", "%", median_of(results, delivered, impl="ours", **m),
            median_of(results, delivered, impl="baseline", **m))
        row("  dropped at the server's UDP socket (buffer full)", "%",
            median_of(results, socket_dropped, impl="ours", **m), median_of(results, socket_dropped, impl="baseline", **m))
        if rate_ == 2000 and median_of(results, cpu_d, impl="raw", **m) is not None:
            row("  whole process per datagram vs seal + sendto", "us", median_of(results, cpu_d, impl="ours", **m),
                median_of(results, cpu_d, impl="raw", **m), "seal+sendto")
    widths = [max(len(r[i]) for r in rows + [("work", "ours", "baseline", "ratio")]) for i in range(4)]
    lines = [f"medians of {reps} run(s); ratio = ours / baseline",
             " | ".join(h.ljust(w) for h, w in zip(("work", "ours", "baseline", "ratio"), widths)),
             "-+-".join("-" * w for w in widths)]
    lines += [" | ".join(c.ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(lines)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reps", type=int, default=1)
    p.add_argument("--long", action="store_true", help="10 s windows, 2 s warm-up, 50 joins")
    p.add_argument("--window", type=float, default=None, help="measured seconds per case (default 3)")
    p.add_argument("--warmup", type=float, default=None, help="seconds before each window (default 1)")
    p.add_argument("--joins", type=int, default=None, help="joins per client (default 20)")
    p.add_argument("--only", default="join,receive,send")
    p.add_argument("--server-cpus", default="5")
    p.add_argument("--client-cpus", default="6")
    p.add_argument("--driver-cpus", default="7")
    p.add_argument("--relay", help="a UDP relay script run as RELAY DELAY HOST:PORT that prints the port to use "
                                   "instead (e.g. a delay relay): the clients reach the server through it")
    p.add_argument("--relay-delay", type=float, default=0.015, help="seconds each way, given to --relay")
    p.add_argument("--relay-cpus", default="4", help="taskset list for --relay")
    p.add_argument("--json", help="write every measurement to this file")
    # A measured client's own options (the driver passes them).
    p.add_argument("--role", choices=("receive", "join", "send"), help=argparse.SUPPRESS)
    p.add_argument("--impl", choices=("ours", "baseline", "raw"), help=argparse.SUPPRESS)
    p.add_argument("--address", help=argparse.SUPPRESS)
    p.add_argument("--room", help=argparse.SUPPRESS)
    p.add_argument("--password", default="", help=argparse.SUPPRESS)
    p.add_argument("--rate", type=float, default=50, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, default=1, help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.role:
        return run_role(a)
    a.window = a.window or (10.0 if a.long else 3.0)
    a.warmup = a.warmup or (2.0 if a.long else 1.0)
    a.joins = a.joins or (50 if a.long else 20)
    os.sched_setaffinity(0, cpu_set(a.driver_cpus))
    print(f"build {BUILD}; server on cpu {a.server_cpus}, client on cpu {a.client_cpus}, driver on cpu "
          f"{a.driver_cpus}" + (f", relay ({a.relay_delay * 1e3:.0f} ms each way) on cpu {a.relay_cpus}" if a.relay
                                else "") + f"; load average {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
    driver = Driver(a)
    started = time.monotonic()
    driver.run()
    print(table(driver.results, a.reps))
    print(f"({time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.1f})")
    if a.json:
        Path(a.json).write_text(json.dumps({"build": str(BUILD), "args": vars(a), "results": driver.results},
                                           indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
