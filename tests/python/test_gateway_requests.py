"""Rooms' gateway requests as a process sees them: joins through one gateway name share its look-up, whether it
answers or fails (a stand-in resolver preloaded into a subprocess), a burst of joins leaves few idle
connections to the gateway behind, and none stays once no pool is left."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import kavo_voice
from kavo_voice import KavoConnectionPool, KavoTokenGenerator
from fixtures.room_tokens import TEST_ACCESS_KEY
from fixtures.rooms import Gateway, VoiceServer
from tool_driver import PROXY_VARIABLES, built_test_file

GENERATOR = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)


def sockets():
    """The sockets this process holds open now."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:  # the listing's own descriptor, already closed
            pass
    return n


def token(room, uid="user"):
    payload = {"uid": uid, "rid": room, "cid": "customer-1", "aud": ["gateway"], "exp": int(time.time()) + 3600}
    return GENERATOR.sign(json.dumps(payload))


@pytest.fixture(scope="module")
def voice():
    with VoiceServer() as server:
        yield server


# Joins rooms (a JSON list of [gateway URL, resolver name, token] on stdin) on one pool and prints, per room, its
# first outcome: "Joined", or its first failed attempt ("Joining" with the failure's message), with how many
# look-ups of its gateway's name had answered by the time that outcome reached Python.
JOIN_SCENARIO = textwrap.dedent("""
    import asyncio, json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    import kavo_voice

    def answered(name):
        try:
            with open(os.environ["KAVO_TEST_RESOLVER_LOG"]) as log:
                return sum(line.startswith(f"end {name} ") for line in log)
        except FileNotFoundError:
            return 0

    async def first_outcome(room, name, started):
        async for rpc in room.rpcs():
            if rpc[0] == 2 and rpc[1] == "RoomStatusChanged" and (rpc[2]["status"] == "Joined" or "message" in rpc[2]):
                return {"name": name, **rpc[2], "answered": answered(name),
                        "after": round(time.monotonic() - started, 2)}

    async def main(joins):
        async with kavo_voice.KavoConnectionPool() as pool:
            started = time.monotonic()
            rooms = [(pool.join_room(url, token), name) for url, name, token in joins]
            outcomes = asyncio.gather(*(first_outcome(room, name, started) for room, name in rooms))
            return await asyncio.wait_for(outcomes, 60)  # a hang guard

    print(json.dumps(asyncio.run(main(json.loads(sys.stdin.read())))))
""")


def test_joins_through_one_gateway_name_share_its_look_up(voice, tmp_path):
    """Five joins through a gateway name whose look-up fails after two seconds, five through one whose look-up
    answers after 300 ms, all at once: one look-up of each name serves its five first attempts. The five failed
    attempts each carry the resolver's failure, and do not wait for a look-up of their own one after another."""
    resolver = built_test_file("slow_resolver.so")
    failing, answering = "gateway.fail-2000.slow.test", "gateway.ok-300.slow.test"
    log = tmp_path / "look-ups"
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(resolver)]))
    env["KAVO_TEST_RESOLVER_LOG"] = str(log)
    with Gateway(voice) as gateway:
        port = gateway.http_url.rsplit(":", 1)[1]
        joins = [(f"http://{name}:{port}", name, token(f"look-up-{i}")) for name in (failing, answering)
                 for i in range(5)]
        out = subprocess.run([sys.executable, "-c", JOIN_SCENARIO, os.path.dirname(kavo_voice.__file__)],
                             input=json.dumps(joins), capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    outcomes = json.loads(out.stdout)

    failed = [o for o in outcomes if o["name"] == failing]
    seen = (f"first failures after {[o['after'] for o in failed]} s, look-ups of the name answered by then "
            f"{[o['answered'] for o in failed]}")
    assert [o["status"] for o in failed] == ["Joining"] * 5, failed
    assert max(o["answered"] for o in failed) == 1, seen
    for outcome in failed:
        assert f"Could not resolve host: {failing}" in outcome["message"], (outcome, seen)

    joined = [o for o in outcomes if o["name"] == answering]
    assert [o["status"] for o in joined] == ["Joined"] * 5, joined
    assert log.read_text().count(f"start {answering}\n") == 1


def test_a_burst_of_joins_leaves_few_idle_gateway_connections(voice):
    """Three hundred joins at once through one gateway (an IP address: no look-up), each request held 200 ms so
    that all are in flight together: once they are done, the process keeps only a few idle connections to the
    gateway, not one for most of the burst."""
    count, bound = 300, 20

    async def main(gateway):
        async with KavoConnectionPool() as pool:
            # A first join starts the pool's connection to the voice server and the HTTP thread.
            first = pool.join_room(gateway.http_url, token("burst-first"))
            await asyncio.wait_for(first.joined(), 10)
            before = sockets()
            rooms = [pool.join_room(gateway.http_url, token(f"burst-{i}")) for i in range(count)]
            await asyncio.wait_for(asyncio.gather(*(room.joined() for room in rooms)), 60)  # a hang guard
            peak = (await gateway.astats())["peak_requests"]
            assert peak > 2 * bound, f"only {peak} gateway requests in flight at once: no burst to show"
            # Idle for up to two seconds: the connections over the bound must be gone by then.
            idle_from = time.monotonic()
            idle_until = idle_from + 2
            while sockets() - before > bound and time.monotonic() < idle_until:
                await asyncio.sleep(0.1)
            after, idle = sockets(), time.monotonic() - idle_from
            held = (await gateway.astats())["connections"]
            print(f"sockets: {before} before the burst of {count} joins ({peak} gateway requests in flight at once), "
                  f"{after} {idle:.1f} s after it, the gateway holding {held} connections")
            assert after - before <= bound, (f"{before} sockets before the burst, {after} after it "
                                             f"(the gateway holds {held} connections open)")

    with Gateway(voice, "--delay-ms", "200") as gateway:
        asyncio.run(main(gateway))



# Joins rooms through a gateway on the process's only pool, step by step as the test says (a line on stdin each):
# a first join on a pool of its own (which starts what the process keeps for good: the HTTP thread); then, with
# the sockets it holds counted, the rooms of the JSON list, all at once, on a new pool ("JOINED" and the sockets
# while joined), and that pool's shutdown ("SHUT" and, within five seconds, the sockets once back to the count
# before, or as many as are left). Stays until stdin ends.
IDLE_SCENARIO = textwrap.dedent("""
    import asyncio, json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    import kavo_voice

    def sockets():
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def say(*words):
        print(*words, flush=True)

    async def join(url, tokens, joined=None):
        async with kavo_voice.KavoConnectionPool() as pool:
            rooms = [pool.join_room(url, token) for token in tokens]
            await asyncio.wait_for(asyncio.gather(*(room.joined() for room in rooms)), 30)  # a hang guard
            if joined:
                joined()

    url, first, tokens = json.loads(sys.stdin.readline())
    asyncio.run(join(url, [first]))
    say("WARM")
    sys.stdin.readline()
    before = sockets()
    asyncio.run(join(url, tokens, lambda: (say("JOINED", sockets()), sys.stdin.readline())))
    shut_down = time.monotonic()
    say("SHUT")
    while sockets() > before and time.monotonic() < shut_down + 5:
        time.sleep(0.02)
    say("SETTLED", json.dumps({"before": before, "after": sockets(), "after_s": round(time.monotonic() - shut_down, 3)}))
    sys.stdin.read()
""")


def test_idle_gateway_connections_close_once_no_pool_is_left(voice):
    """Joins through a gateway, several at once, leave idle connections to it; once the process's only pool has
    shut down they close within seconds on both sides, with no later request to prune them and well before the
    client's own idle limit. (A process of its own: here other tests' pools may be alive.)"""
    count, within = 12, 5

    def read_line(proc, prefix):
        line = proc.stdout.readline()  # the scenario's own waits are bounded
        assert line.startswith(prefix), f"expected {prefix}, got {line!r}: {proc.stderr.read() if not line else ''}"
        return line[len(prefix):].strip()

    def gateway_connections_fall_to_zero(gateway, until):
        while gateway.stats()["connections"] > 0:
            if time.monotonic() > until:
                return False
            time.sleep(0.02)
        return True

    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    with Gateway(voice, "--delay-ms", "100") as gateway:
        with subprocess.Popen([sys.executable, "-c", IDLE_SCENARIO, os.path.dirname(kavo_voice.__file__)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env) as proc:
            try:
                proc.stdin.write(json.dumps([gateway.http_url, token("idle-first"),
                                             [token(f"idle-{i}") for i in range(count)]]) + "\n")
                proc.stdin.flush()
                read_line(proc, "WARM")
                gateway_connections_fall_to_zero(gateway, time.monotonic() + within)  # the first pool's, if it can
                proc.stdin.write("\n")
                proc.stdin.flush()
                joined = int(read_line(proc, "JOINED"))
                held = gateway.stats()["connections"]
                assert held > 1, f"the joins took {held} gateway connection(s): nothing to show"
                proc.stdin.write("\n")
                proc.stdin.flush()
                read_line(proc, "SHUT")
                shut_down = time.monotonic()
                closed = gateway_connections_fall_to_zero(gateway, shut_down + within)
                at_gateway, gateway_after = gateway.stats()["connections"], time.monotonic() - shut_down
                settled = json.loads(read_line(proc, "SETTLED"))
            finally:
                proc.stdin.close()
                proc.wait(30)
    print(f"sockets: {settled['before']} before the pool, {joined} with {count} rooms joined ({held} gateway "
          f"connections), {settled['after']} {settled['after_s']} s after its shutdown; the gateway's connections "
          f"{at_gateway} {gateway_after:.3f} s after it")
    assert closed and settled["after"] <= settled["before"], (
        f"{within} s after the pool's shutdown: {settled['after']} sockets ({settled['before']} before it), "
        f"{at_gateway} connections open at the gateway")
