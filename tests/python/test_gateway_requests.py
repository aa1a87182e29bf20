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


def test_idle_gateway_connections_close_once_no_pool_is_left(voice):
    """Joins through a gateway, several at once, leave idle connections to it; once the only pool has shut down
    they close within seconds on both sides, with no later request to prune them and well before the client's
    own idle limit."""
    count, within = 12, 5

    async def join(gateway, rooms):
        async with KavoConnectionPool() as pool:
            joined = [pool.join_room(gateway.http_url, token(f"idle-{i}")) for i in range(rooms)]
            await asyncio.wait_for(asyncio.gather(*(room.joined() for room in joined)), 30)  # a hang guard
            return sockets(), (await gateway.astats())["connections"]

    def settled(gateway, until, before):
        while time.monotonic() < until:
            if sockets() <= before and gateway.stats()["connections"] == 0:
                return True
            time.sleep(0.05)
        return False

    with Gateway(voice, "--delay-ms", "100") as gateway:
        # A first pool starts what the process keeps for good (the HTTP thread); its own connection may stay.
        asyncio.run(join(gateway, 1))
        settled(gateway, time.monotonic() + within, sockets())
        before = sockets()
        joined, held = asyncio.run(join(gateway, count))
        assert held > 1, f"the joins took {held} gateway connection(s): nothing to show"
        shut_down = time.monotonic()
        closed = settled(gateway, shut_down + within, before)
        after, open_at_gateway = sockets(), gateway.stats()["connections"]
        print(f"sockets: {before} before the pool, {joined} with {count} rooms joined ({held} gateway connections), "
              f"{after} after its shutdown, the gateway holding {open_at_gateway}; "
              f"settled after {time.monotonic() - shut_down:.2f} s" if closed else "not settled")
        assert closed, (f"{within} s after the pool's shutdown: {after} sockets ({before} before it), "
                        f"{open_at_gateway} connections open at the gateway")
