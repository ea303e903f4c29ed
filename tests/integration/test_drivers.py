"""What real drivers meet through the proxy: the reject reply as a proper error,
cursors killed on the member that holds them, exhaust and other query flags,
messages with documents near 16 MiB, request timings that leave out the
client's idle time, and handshakes while the primary is down."""

import json
import os
import subprocess
import threading
import time

import pymongo
import pytest
from bson.int64 import Int64
from bson.son import SON
from pymongo.cursor import CursorType

import e2e
import harness
import mongowire as wire

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


def kind(replset, entry):
    return "primary" if entry["host"] == replset.primary else "secondary"


def idle_sockets(proxy, n):
    """n connected clients that send nothing: they count against reqLimit. Returns once
    the proxy counts them (a raw request of its own is rejected)."""
    socks = [e2e.raw(proxy) for _ in range(n)]

    def rejected():
        with e2e.raw(proxy) as s:
            reply = wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1}))
            return reply.flags == 2
    harness.wait_until(rejected, 10, interval=0.1, what="the request limit to be reached")
    return socks


# ---- the reject reply ----

def test_reject_reply_is_an_operation_failure_for_pymongo(replset, store_settings, pellux):
    store_settings("rej", replset, reqLimit=20)
    proxy = pellux("rej")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000,
                            heartbeatFrequencyMS=60000)
    try:
        c.test.command("ping")
        socks = idle_sockets(proxy, 30)
        with pytest.raises(pymongo.errors.OperationFailure) as err:
            c.test.command("ping")
        assert "req count max" in str(err.value)
        for s in socks:
            s.close()
    finally:
        c.close()


def test_reject_reply_is_a_mongo_error_for_node(replset, store_settings, pellux):
    store_settings("rejn", replset, reqLimit=20)
    proxy = pellux("rejn")
    env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
    node = subprocess.Popen(["node", os.path.join(NODE_DIR, "reject_probe.js"),
                             proxy.uri()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        assert node.stdout.readline().strip() == "ready"
        socks = idle_sockets(proxy, 30)
        node.stdin.write("go\n")
        node.stdin.flush()
        got = json.loads(node.stdout.readline())
        assert got.get("error") == "MongoError", got
        assert "req count max" in got["message"]
        for s in socks:
            s.close()
    finally:
        node.kill()
        node.wait()


# ---- killCursors reaches the member that holds the cursor ----

def owner_of(replset, cid):
    """The member that holds cursor cid, asked directly (a getMore elsewhere fails)."""
    for host in replset.members:
        with wire.connect(host) as s:
            doc = wire.command(s, "db", SON([("getMore", Int64(cid)), ("collection", "c"),
                                             ("batchSize", 1)]))
            if doc["ok"] == 1:
                return host
    raise AssertionError("no member holds cursor %d" % cid)


def open_cursors(proxy, replset):
    """Cursors opened through the proxy on two different secondaries, as {id: host}:
    concurrent finds held by a reply delay each need a member connection of their own."""
    for m in replset.members[1:]:
        replset.delay(m, 300)
    try:
        for _ in range(5):
            ids = []

            def find():
                with e2e.raw(proxy) as s:
                    doc = wire.command(s, "db", {"find": "c", "batchSize": 2},
                                       flags=wire.SLAVE_OK)
                    ids.append(int(doc["cursor"]["id"]))

            threads = [threading.Thread(target=find) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            by_host = {}
            for cid in ids:
                by_host.setdefault(owner_of(replset, cid), cid)
            if len(by_host) == 2:
                return {cid: host for host, cid in by_host.items()}
    finally:
        for m in replset.members[1:]:
            replset.delay(m, 0)
    raise AssertionError("every cursor landed on one member")


def held_anywhere(replset, cid):
    try:
        owner_of(replset, cid)
        return True
    except AssertionError:
        return False


def cursors_on(replset):
    return {m["host"]: m["cursors"] for m in replset.state()["members"]}


def test_driver_close_kills_the_cursor_on_its_secondary(replset, store_settings, pellux):
    replset.seed("db", "c", [{"i": i} for i in range(10)])
    store_settings("kc", replset)
    proxy = pellux("kc")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        cur = c.db.c.find({}, batch_size=2)
        next(cur)
        [find] = [e for e in replset.log() if e.get("command") == "find"]
        assert kind(replset, find) == "secondary"
        assert cursors_on(replset)[find["host"]] == 1
        cur.close()
        harness.wait_until(lambda: [e for e in replset.log()
                                    if e.get("command") == "killCursors"], 10,
                           what="the killCursors command")
        [kill] = [e for e in replset.log() if e.get("command") == "killCursors"]
        assert kill["host"] == find["host"]
        assert cursors_on(replset)[find["host"]] == 0
    finally:
        c.close()


def test_kill_cursors_command_split_among_members(replset, store_settings, pellux):
    replset.seed("db", "c", [{"i": i} for i in range(10)])
    store_settings("ks", replset)
    proxy = pellux("ks")
    cursors = open_cursors(proxy, replset)
    unknown = Int64(123456789)
    ids = [Int64(i) for i in cursors] + [unknown]
    with e2e.raw(proxy) as s:
        doc = wire.command(s, "db", SON([("killCursors", "c"), ("cursors", ids)]),
                           request_id=7)
    assert doc["ok"] == 1
    assert sorted(doc["cursorsKilled"]) == sorted(cursors)
    assert doc["cursorsNotFound"] == [unknown]
    kills = [e for e in replset.log() if e.get("command") == "killCursors"]
    by_host = {e["host"]: e for e in kills}
    assert set(by_host) == set(cursors.values()) | {replset.primary}
    assert not any(held_anywhere(replset, cid) for cid in cursors)


def test_op_kill_cursors_split_among_members(replset, store_settings, pellux):
    replset.seed("db", "c", [{"i": i} for i in range(10)])
    store_settings("ko", replset)
    proxy = pellux("ko")
    cursors = open_cursors(proxy, replset)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_kill_cursors(list(cursors), request_id=8))
        harness.wait_until(lambda: not any(held_anywhere(replset, c) for c in cursors), 10,
                           what="both cursors killed")
        # The session goes on.
        assert wire.command(s, "admin", {"ping": 1}, request_id=9)["ok"] == 1
    entries = [e for e in replset.log() if e["op"] == "OP_KILL_CURSORS"]
    assert sorted((e["host"], e["cursor_ids"]) for e in entries) == sorted(
        (host, [cid]) for cid, host in cursors.items())


# ---- query flags and exhaust ----

def test_exhaust_cursor_delivers_every_batch(replset, store_settings, pellux):
    replset.seed("db", "ex", [{"i": i} for i in range(250)])
    store_settings("ex", replset)
    proxy = pellux("ex")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000, socketTimeoutMS=15000)
    try:
        docs = list(c.db.ex.find({}, cursor_type=CursorType.EXHAUST, batch_size=40))
        assert sorted(d["i"] for d in docs) == list(range(250))
        # The connection is usable afterwards, on this and on other clients.
        assert c.db.ex.count_documents({}) == 250
        again = list(c.db.ex.find({"i": {"$lt": 90}}, cursor_type=CursorType.EXHAUST,
                                  batch_size=20))
        assert len(again) == 90
    finally:
        c.close()
    [entry] = [e for e in replset.log() if e["op"] == "OP_QUERY" and e["ns"] == "db.ex"
               and e["flags"] & 64][:1]
    assert entry["flags"] & 4


def test_client_leaving_mid_exhaust_stream_does_not_disturb_others(
        replset, store_settings, pellux):
    replset.seed("db", "ex", [{"i": i, "pad": "x" * 1000} for i in range(3000)])
    store_settings("exl", replset, wConnLimit=2)
    proxy = pellux("exl")
    s = e2e.raw(proxy)
    s.sendall(wire.op_query("db.ex", {}, flags=64, n_return=10, request_id=3))
    first = wire.read_reply(s)
    assert first.cursor_id != 0 and len(first.docs) == 10
    s.close()
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000, socketTimeoutMS=15000)
    try:
        for _ in range(5):
            assert c.db.ex.count_documents({"i": {"$lt": 5}}) == 5
            assert c.db.ex.find_one({"i": 7})["i"] == 7
    finally:
        c.close()


# ---- message size ----

def test_document_near_16_mib_is_accepted(replset, store_settings, pellux):
    store_settings("big", replset)
    proxy = pellux("big")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        # The document is within 16 MiB; the message that carries it is not.
        pad = "x" * (16 * 1024 * 1024 - 64)
        c.db.big.insert_one({"_id": 1, "pad": pad})
        assert c.db.big.count_documents({}) == 1
    finally:
        c.close()


# ---- timings ----

def test_request_time_leaves_out_the_clients_idle_time(replset, statsd_sink, store_settings,
                                                       pellux, table_service):
    store_settings("idle", replset, statsd_sink, slowMs=1000, appName="idle")
    proxy = pellux("idle")
    with e2e.raw(proxy) as s:
        assert wire.command(s, "admin", {"ping": 1}, request_id=1)["ok"] == 1
        time.sleep(2.0)  # idle, not measured
        statsd_sink.reset()
        assert wire.command(s, "admin", {"ping": 1}, request_id=2)["ok"] == 1
        lines = statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.idle:\d+\|ms$")
    values = [int(line.split(":")[1].split("|")[0]) for line in statsd_sink.lines()
              if line.startswith("web.vesk_pellux.idle:")]
    assert values and max(values) < 1000, (lines, values)
    assert table_service.posted() == []


# ---- handshakes with the primary down ----

def test_handshake_served_by_the_other_pool_when_the_primary_is_down(
        replset, store_settings, pellux):
    store_settings("hs", replset)
    proxy = pellux("hs")
    replset.stop_member(0)
    for i in range(20):
        with e2e.raw(proxy) as s:
            doc = wire.command(s, "admin", {"isMaster": 1}, request_id=50 + i)
            assert doc["ismaster"] is True
