"""Request routing and forwarding through a running pellux, judged by the
simulator's request log: the isMaster the client sees and its even split,
reads on secondaries and everything else on the primary, cursor affinity,
the request limit, unacknowledged writes, member time-outs and failures, and
member login."""

import struct
import threading

import pymongo
import pytest
from bson.son import SON

import e2e
import harness
import mongowire as wire

NINE = ["ismaster", "maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize",
        "localTime", "maxWireVersion", "minWireVersion", "readOnly", "ok"]
LOGIN = {"isMaster", "saslStart", "saslContinue"}
E3 = "proxy.(*Proxy)LoopAccept.e3: "


@pytest.fixture
def replset(shared_replset):
    return shared_replset


def client(proxy, **kw):
    return pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000, **kw)


def mark(replset):
    """The sequence number of the simulator's latest log entry."""
    log = replset.log()
    return log[-1]["seq"] if log else 0


def forwarded(replset, since=0, **want):
    """Log entries after `since` of requests pellux forwarded for its clients:
    the first message on each member connection (pellux's own handshake, or
    a view refresh) and login commands are left out.  The log must not have
    been cleared since pellux started."""
    log = replset.log()
    first = {}
    for e in log:
        first.setdefault(e["conn"], e["seq"])
    return [e for e in log
            if e["seq"] > since and e["seq"] != first[e["conn"]]
            and e.get("command") not in ("saslStart", "saslContinue")
            and all(e.get(k) == v for k, v in want.items())]


def kind(replset, entry):
    return e2e.member_kind(replset, entry)


def reject_bytes(request_id):
    return (bytes.fromhex("60000000" "01000000") + struct.pack("<i", request_id)
            + bytes.fromhex("01000000" "02000000" "0000000000000000" "00000000" "01000000"
                            "3c000000" "086f6b0000" "026572726d736700" "0e000000"
                            "72657120636f756e74206d617800"
                            "0224657272000e000000" "72657120636f756e74206d617800" "00"))


def session_ends(proxy, start=0):
    return [m for m in e2e.messages(proxy.log_lines()[start:]) if m.startswith(E3)]


def failures(proxy, start=0):
    """Session ends other than a client leaving (the readiness probe and
    closed test clients end that way)."""
    return [m for m in session_ends(proxy, start) if "messageHandler.e1: " not in m]


def warm_read_pool(replset, proxy, want=2):
    """Leaves idle read connections to every secondary in pellux's pool: a
    burst of concurrent counts, each held long enough by a reply delay that
    every one of them needs a connection of its own."""
    secondaries = replset.members[1:]
    for m in secondaries:
        replset.delay(m, 300)
    try:
        for attempt in range(6):
            # More sessions than idle connections each time, so new ones open.
            threads = []
            for _ in range(8 * (attempt + 1)):
                def count():
                    with e2e.raw(proxy) as s:
                        assert wire.command(s, "db", {"count": "warm"})["ok"] == 1.0
                threads.append(threading.Thread(target=count))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            hosts = {e["host"] for e in forwarded(replset, command="count")}
            if all(h in hosts for h in secondaries):
                per = {h: len({e["conn"] for e in forwarded(replset, command="count",
                                                             host=h)}) for h in secondaries}
                if min(per.values()) >= want:
                    return per
    finally:
        for m in secondaries:
            replset.delay(m, 0)
    raise AssertionError("could not open read connections to every secondary")


# ---------------------------------------------------------------- isMaster

def test_client_sees_a_standalone_primary(replset, store_settings, pellux):
    store_settings("ism", replset)
    proxy = pellux("ism")
    c = client(proxy)
    try:
        doc = c.admin.command("isMaster")
        assert list(doc) == NINE
        assert doc["ismaster"] is True and doc["maxWireVersion"] == 5
        assert doc["maxBsonObjectSize"] == 16777216 and doc["ok"] == 1.0
        # pymongo takes it for a standalone and sends it everything
        assert c.is_primary and c.address == ("127.0.0.1", proxy.port)
    finally:
        c.close()


def test_ismaster_split_between_pools(replset, store_settings, pellux):
    store_settings("split", replset)
    proxy = pellux("split")
    since = mark(replset)
    n = 200
    with e2e.raw(proxy) as s:
        for i in range(1, n + 1):
            key = ("isMaster", "ismaster", "ISMASTER")[i % 3]
            q = SON([(key, 1), ("client", {"application": {"name": "t"}})])
            reply = wire.roundtrip(s, wire.op_query("admin.$cmd", q, request_id=i))
            assert reply.response_to == i
            assert list(reply.doc) == NINE and reply.doc["ismaster"] is True
    seen = forwarded(replset, since, command="isMaster")
    on_primary = [e for e in seen if kind(replset, e) == "primary"]
    on_secondary = [e for e in seen if kind(replset, e) == "secondary"]
    assert len(seen) == n
    assert len(on_primary) > n // 10 and len(on_secondary) > n // 10
    assert all(e["ns"] == "admin.$cmd" for e in seen)


# ---------------------------------------------------------------- the routing table

OPS = [
    ("insert", lambda db: db.c.insert_one({"x": 1}), "insert", "primary"),
    ("update", lambda db: db.c.update_one({"x": 1}, {"$set": {"y": 2}}), "update", "primary"),
    ("delete", lambda db: db.c.delete_one({"x": 1}), "delete", "primary"),
    ("aggregate", lambda db: list(db.c.aggregate([{"$match": {}}])), "aggregate", "primary"),
    ("count_documents", lambda db: db.c.count_documents({}), "aggregate", "primary"),
    ("findAndModify", lambda db: db.c.find_one_and_update({"x": 1}, {"$inc": {"n": 1}}),
     "findAndModify", "primary"),
    ("create", lambda db: db.command("create", "fresh"), "create", "primary"),
    ("distinct", lambda db: db.c.distinct("x"), "distinct", "primary"),
    ("listCollections", lambda db: db.list_collection_names(), "listCollections", "primary"),
    ("find", lambda db: list(db.c.find({"x": 1})), "find", "secondary"),
    ("findOne", lambda db: db.c.find_one({"x": 1}), "find", "secondary"),
    ("count", lambda db: db.command("count", "c"), "count", "secondary"),
    ("estimated", lambda db: db.c.estimated_document_count(), "count", "secondary"),
]


@pytest.mark.parametrize("name,op,command,where", OPS, ids=[o[0] for o in OPS])
def test_pymongo_operations_routed(replset, store_settings, pellux, name, op, command,
                                   where):
    replset.seed("db", "c", [{"x": 1}, {"x": 2}])
    store_settings("ops", replset)
    proxy = pellux("ops")
    c = client(proxy)
    try:
        c.admin.command("ping")
        since = mark(replset)
        op(c.db)
    finally:
        c.close()
    seen = forwarded(replset, since, command=command)
    assert seen, replset.log()
    assert {kind(replset, e) for e in seen} == {where}
    assert all("code" not in e for e in seen)


@pytest.mark.parametrize("doc,ns,where", [
    ({"FIND": "c"}, "db.$cmd", "secondary"),
    ({"Count": "c"}, "db.$cmd", "secondary"),
    ({"findone": "c"}, "db.$cmd", "secondary"),
    ({"GETMORE": 1, "collection": "c"}, "db.$cmd", "secondary"),
    ({"Insert": "c", "documents": []}, "db.$cmd", "primary"),
    ({"count": 5}, "db.c", "secondary"),                 # a plain query on a field "count"
    (SON([("a", 1), ("Count", {"$gt": 1})]), "db.c", "secondary"),
    ({"a": {"count": 5}}, "db.c", "primary"),            # nested fields are not looked at
    ({"a": 1}, "db.c", "primary"),
    ({}, "db.c", "primary"),
])
def test_keys_in_any_case_and_plain_queries(replset, store_settings, pellux, doc, ns, where):
    store_settings("keys", replset)
    proxy = pellux("keys")
    since = mark(replset)
    with e2e.raw(proxy) as s:
        reply = wire.roundtrip(s, wire.op_query(ns, doc, flags=0, request_id=77))
        assert reply.response_to == 77
    seen = [e for e in forwarded(replset, since) if e["op"] == "OP_QUERY" and e["ns"] == ns]
    assert len(seen) == 1, replset.log()
    assert kind(replset, seen[0]) == where
    assert seen[0]["flags"] == 4    # every forwarded query carries SlaveOk too


@pytest.mark.parametrize("flags", [0, 2, 4, 0x20, 0x7E, 0x96])
def test_query_flags_forwarded_with_slave_ok_added(replset, store_settings, pellux, flags):
    replset.seed("db", "c", [{"i": i} for i in range(3)])
    store_settings("flags", replset)
    proxy = pellux("flags")
    since = mark(replset)
    with e2e.raw(proxy) as s:
        doc = wire.command(s, "db", {"find": "c"}, flags=flags)
    assert doc["ok"] == 1.0 and len(doc["cursor"]["firstBatch"]) == 3
    [entry] = forwarded(replset, since, command="find")
    assert entry["flags"] == flags | 4 and kind(replset, entry) == "secondary"


# ---------------------------------------------------------------- cursors

def test_cursor_read_to_the_end_on_its_member(replset, store_settings, pellux):
    replset.seed("db", "big", [{"i": i, "pad": "x" * 50} for i in range(400)])
    store_settings("cursor", replset)
    proxy = pellux("cursor")
    warm_read_pool(replset, proxy)
    since = mark(replset)
    c = client(proxy)
    try:
        got = [d["i"] for d in c.db.big.find({}, batch_size=7).sort("i", 1)]
    finally:
        c.close()
    assert got == list(range(400))
    [find] = forwarded(replset, since, command="find")
    more = forwarded(replset, since, command="getMore")
    assert kind(replset, find) == "secondary"
    assert len(more) >= 400 // 7
    assert {e["host"] for e in more} == {find["host"]}
    assert not any(e.get("code") == 43 for e in replset.log())


def test_many_cursors_at_once_stay_on_their_members(replset, store_settings, pellux):
    replset.seed("db", "big", [{"i": i} for i in range(120)])
    store_settings("cursors", replset)
    proxy = pellux("cursors")
    warm_read_pool(replset, proxy)
    errors = []

    def read(k):
        try:
            with e2e.raw(proxy) as s:
                doc = wire.command(s, "db", {"find": "big", "batchSize": 5})
                ids = [d["i"] for d in doc["cursor"]["firstBatch"]]
                cid = doc["cursor"]["id"]
                while cid:
                    doc = wire.command(s, "db", {"getMore": cid, "collection": "big",
                                                 "batchSize": 5})
                    assert doc["ok"] == 1.0, doc
                    ids += [d["i"] for d in doc["cursor"]["nextBatch"]]
                    cid = doc["cursor"]["id"]
                assert sorted(ids) == list(range(120))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert not any(e.get("code") == 43 for e in replset.log())


def test_aggregate_cursor_is_continued_on_the_primary(replset, store_settings, pellux):
    # An aggregate runs on the primary; its getMores must follow it there, or a
    # secondary answers code 43 and the client loses the rest of the results.
    replset.seed("db", "big", [{"i": i} for i in range(300)])
    store_settings("agg", replset)
    proxy = pellux("agg")
    warm_read_pool(replset, proxy)
    since = mark(replset)
    c = client(proxy)
    try:
        got = [d["i"] for d in c.db.big.aggregate([{"$sort": {"i": 1}}], batchSize=10)]
    finally:
        c.close()
    assert got == list(range(300))
    more = forwarded(replset, since, command="getMore")
    assert len(more) >= 300 // 10 - 1
    assert {kind(replset, e) for e in more} == {"primary"}
    assert not any(e.get("code") == 43 for e in replset.log())


@pytest.mark.parametrize("how", ["command", "OP_KILL_CURSORS"])
def test_get_more_after_kill_cursors_fails_cleanly(replset, store_settings, pellux, how):
    replset.seed("db", "big", [{"i": i} for i in range(200)])
    store_settings("kill", replset)
    proxy = pellux("kill")
    warm_read_pool(replset, proxy)
    since = mark(replset)
    with e2e.raw(proxy) as s:
        doc = wire.command(s, "db", {"find": "big", "batchSize": 2})
        cid = doc["cursor"]["id"]
        [find] = forwarded(replset, since, command="find")
        owner = find["host"]
        more = {"getMore": cid, "collection": "big", "batchSize": 1}
        for _ in range(4):
            assert wire.command(s, "db", more)["ok"] == 1.0
        assert {e["host"] for e in forwarded(replset, since, command="getMore")} == {owner}
        if how == "command":
            wire.command(s, "db", {"killCursors": "big", "cursors": [cid]})
            [kill] = forwarded(replset, since, command="killCursors")
        else:
            s.sendall(wire.op_kill_cursors([cid], request_id=5))
            assert wire.command(s, "admin", {"ping": 1}, request_id=6)["ok"] == 1.0
            [kill] = forwarded(replset, since, op="OP_KILL_CURSORS")
        # The kill reaches the member that holds the cursor.
        assert kill["host"] == owner
        since = mark(replset)
        # Without its entry the cursor's getMores go to any secondary and fail there
        # with code 43 (the cursor is gone everywhere), and the session goes on answering.
        for i in range(20):
            reply = wire.roundtrip(s, wire.op_query("db.$cmd", more, request_id=100 + i))
            assert reply.response_to == 100 + i
            assert reply.doc["ok"] == 0.0
        gets = forwarded(replset, since, command="getMore")
        assert {e["host"] for e in gets} - {owner}, "every getMore still went to the owner"
        assert all(e.get("code") == 43 for e in gets)
        assert wire.command(s, "admin", {"ping": 1})["ok"] == 1.0
    assert failures(proxy) == []


# ---------------------------------------------------------------- the request limit

def connect_idle(proxy, n):
    return [e2e.raw(proxy) for _ in range(n)]


def wait_count(proxy, n, start):
    return proxy.wait_for_log(r"request count: %d," % n, timeout=15, start=start)


def test_req_limit_rejects_beyond_and_forwards_at(replset, store_settings, pellux):
    store_settings("limit", replset, reqLimit=10)
    proxy = pellux("limit", args=["-d"], env={"PELLUX_TEST_TICK_MS": "200"})
    socks = connect_idle(proxy, 11)
    try:
        wait_count(proxy, 11, len(proxy.log_lines()))
        since = mark(replset)
        socks[0].sendall(wire.op_query("admin.$cmd", {"ping": 1}, request_id=0x01020304))
        assert wire.recv_exact(socks[0], 96) == reject_bytes(0x01020304)
        socks[1].sendall(wire.op_insert("db.c", [{"rejected": 1}], request_id=9))
        assert wire.recv_exact(socks[1], 96) == reject_bytes(9)
        socks[2].sendall(wire.op_get_more("db.c", 123, request_id=-5))
        assert wire.recv_exact(socks[2], 96) == reject_bytes(-5)
        assert forwarded(replset, since) == []
        # the sessions go on: with one client fewer the same request is forwarded
        socks.pop().close()
        wait_count(proxy, 10, len(proxy.log_lines()))
        doc = wire.command(socks[0], "admin", {"ping": 1}, request_id=12)
        assert doc == {"ok": 1.0}
        assert len(forwarded(replset, since, command="ping")) == 1
    finally:
        for s in socks:
            s.close()


# A record without a numeric reqLimit is no settings record: it stops the start-up
# (test_hardening_services.py); a limit the getters read as 0 is the operator's own.
@pytest.mark.parametrize("limit", [0, 0.9, "0", -0.5])
def test_req_limit_zero_rejects_everything(replset, table_service, pellux, limit):
    record = harness.settings_record("nolimit", replset)
    record["reqLimit"] = limit
    table_service.put_record("nolimit", record)
    proxy = pellux("nolimit")
    since = mark(replset)
    with e2e.raw(proxy) as s:
        for i, msg in enumerate([wire.op_query("admin.$cmd", {"isMaster": 1}, request_id=31),
                                 wire.op_query("db.c", {}, request_id=32),
                                 wire.op_delete("db.c", {}, request_id=33)]):
            s.sendall(msg)
            assert wire.recv_exact(s, 96) == reject_bytes(31 + i)
    assert forwarded(replset, since) == []


# ---------------------------------------------------------------- unanswered opcodes

def test_unacknowledged_writes_reach_the_primary_and_session_goes_on(replset, store_settings,
                                                                      pellux):
    store_settings("w0", replset)
    proxy = pellux("w0")
    start = len(proxy.log_lines())
    since = mark(replset)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_insert("db.w", [{"_id": 1, "v": 1}, {"_id": 2, "v": 1}], request_id=1))
        s.sendall(wire.op_update("db.w", {"_id": 1}, {"$set": {"v": 2}}, request_id=2))
        s.sendall(wire.op_delete("db.w", {"_id": 2}, request_id=3))
        s.sendall(wire.op_kill_cursors([12345], request_id=4))
        doc = wire.roundtrip(s, wire.op_query("db.$cmd", {"find": "w"}, request_id=5))
        assert doc.response_to == 5
    assert replset.data("db", "w") == [{"_id": 1, "v": 2}]
    ops = [(e["op"], kind(replset, e)) for e in forwarded(replset, since) if e["op"] != "OP_QUERY"]
    assert ops == [("OP_INSERT", "primary"), ("OP_UPDATE", "primary"),
                   ("OP_DELETE", "primary"), ("OP_KILL_CURSORS", "primary")]
    assert failures(proxy, start) == []


def test_pymongo_w0_then_next_request(replset, store_settings, pellux):
    store_settings("w0py", replset)
    proxy = pellux("w0py")
    c = client(proxy, w=0, maxPoolSize=1)
    try:
        c.db.u.insert_one({"_id": "a"})
        c.db.u.update_one({"_id": "a"}, {"$set": {"k": 1}})
        assert c.admin.command("ping")["ok"] == 1.0
        harness.wait_until(lambda: replset.data("db", "u") == [{"_id": "a", "k": 1}], 10,
                           what="the unacknowledged writes")
        assert c.db.u.find_one({"_id": "a"}) == {"_id": "a", "k": 1}
    finally:
        c.close()
    assert [kind(replset, e) for e in forwarded(replset)
            if e["op"] in ("OP_INSERT", "OP_UPDATE")] == ["primary", "primary"]


# ---------------------------------------------------------------- member time-outs and failures

def test_swallowed_request_ends_session_at_deadline(replset, store_settings, pellux):
    store_settings("swallow", replset, connTimeout=2)
    proxy = pellux("swallow")
    start = len(proxy.log_lines())
    with e2e.raw(proxy) as s:
        assert wire.command(s, "db", {"insert": "c", "documents": [{"n": 1}]})["ok"] == 1.0
        replset.swallow(0)
        s.sendall(wire.op_query("db.$cmd", {"insert": "c", "documents": [{"n": 2}]}))
        assert wire.closed_by_peer(s, 20)
    replset.swallow(0, on=False)
    [line] = failures(proxy, start)
    assert line.startswith(E3 + "proxy.(*Proxy)messageHandler.e3: "
                           "proxy.(*Proxy)clientToServer.e4: "), line
    assert "timeout" in line
    [swallowed] = [e for e in replset.log() if e.get("swallowed")]
    with e2e.raw(proxy) as s:
        assert wire.command(s, "db", {"insert": "c", "documents": [{"n": 3}]})["ok"] == 1.0
    later = forwarded(replset, command="insert")[-1]
    assert later["seq"] > swallowed["seq"] and later["conn"] != swallowed["conn"]
    assert kind(replset, later) == "primary"


def test_stale_pooled_connection_discarded_on_first_use(replset, store_settings, pellux):
    import time
    store_settings("stale", replset, connTimeout=1)
    proxy = pellux("stale")
    start = len(proxy.log_lines())
    with e2e.raw(proxy) as s:
        assert wire.command(s, "db", {"insert": "c", "documents": [{"n": 1}]})["ok"] == 1.0
        first = forwarded(replset, command="insert")[-1]
        time.sleep(2.5)     # let the idle connection's deadline pass
        assert wire.command(s, "db", {"insert": "c", "documents": [{"n": 2}]})["ok"] == 1.0
        second = forwarded(replset, command="insert")[-1]
    assert second["conn"] != first["conn"]
    assert [d["n"] for d in replset.data("db", "c")] == [1, 2]
    assert failures(proxy, start) == []


def test_member_dies_mid_request(replset, store_settings, pellux):
    store_settings("dies", replset)
    proxy = pellux("dies")
    start = len(proxy.log_lines())
    other = client(proxy)
    try:
        other.db.c.insert_one({"n": 1})
        replset.pause(0)
        with e2e.raw(proxy) as s:
            s.sendall(wire.op_query("db.$cmd", {"insert": "c", "documents": [{"n": 2}]}))
            harness.wait_until(lambda: len(forwarded(replset, command="insert")) >= 2, 10,
                               what="the insert to reach the primary")
            replset.stop_member(0)
            assert wire.closed_by_peer(s, 20)
        # The session's end is logged after its socket closes: wait for the line.
        harness.wait_until(
            lambda: any("clientToServer.e4: " in m for m in failures(proxy, start)), 10,
            what="the raw client's session end in the log")
        ends = failures(proxy, start)
        # The raw client's session; others may have ended trying to reach the
        # stopped primary (pymongo's monitor sends isMaster, half of which go there).
        [line] = [m for m in ends if "clientToServer.e4: " in m]
        assert line.startswith(E3 + "proxy.(*Proxy)messageHandler.e3: "
                               "proxy.(*Proxy)clientToServer.e4: "), line
        assert all("clientToServer.e3: " in m for m in ends if m != line), ends
        # reads go on from the secondaries meanwhile
        assert other.db.c.find_one({"n": 1})["n"] == 1
        replset.pause(0, on=False)
        replset.start_member(0)
        replset.elect(0)
        harness.wait_until(lambda: replset.primary == replset.members[0], 10,
                           what="member 0 primary again")
        other.db.c.insert_one({"n": 3})
        assert {1, 3} <= {d["n"] for d in other.db.c.find({})}
    finally:
        other.close()
    assert proxy.alive()


# ---------------------------------------------------------------- login and debug lines

def test_with_member_login(auth_replset, store_settings, pellux):
    store_settings("auth", auth_replset)
    proxy = pellux("auth", args=["-d"])
    c = client(proxy)
    try:
        c.db.c.insert_many([{"i": i} for i in range(30)])
        assert len(list(c.db.c.find({}, batch_size=4))) == 30
        assert c.db.command("count", "c")["n"] == 30
        c.db.c.update_many({}, {"$inc": {"i": 1}})
        assert c.db.c.find_one({"i": 30}) is not None
    finally:
        c.close()
    seen = [e for e in forwarded(auth_replset) if e.get("command") not in LOGIN]
    assert {e["command"] for e in seen} >= {"insert", "find", "getMore", "count", "update"}
    assert {e["user"] for e in seen} == {"pellux@admin"}
    assert {kind(auth_replset, e) for e in seen if e["command"] == "insert"} == {"primary"}
    assert {kind(auth_replset, e) for e in seen if e["command"] == "find"} == {"secondary"}
    logins = {e["conn"] for e in auth_replset.log() if e.get("command") == "saslContinue"}
    assert {e["conn"] for e in seen} <= logins
    assert "secret" not in proxy.log_text()
    # debug mode: one line per forwarded request naming the member
    members = set(auth_replset.members)
    arrows = [m.split(" --> ") for m in e2e.messages(proxy.log_lines()) if " --> " in m]
    assert arrows and {op for op, _ in arrows} == {"QUERY"}
    assert {addr for _, addr in arrows} <= members


# ---------------------------------------------------------------- framing through the proxy

def test_pipelined_requests_answered_in_order(replset, store_settings, pellux):
    store_settings("pipe", replset)
    proxy = pellux("pipe")
    with e2e.raw(proxy) as s:
        batch = b"".join(wire.op_query("admin.$cmd", {"ping": 1}, request_id=i)
                         for i in range(1, 41))
        s.sendall(batch)
        assert [wire.read_reply(s).response_to for _ in range(40)] == list(range(1, 41))
        assert wire.command(s, "admin", {"ping": 1}, request_id=99)["ok"] == 1.0


def test_large_documents_both_ways(replset, store_settings, pellux):
    store_settings("large", replset)
    proxy = pellux("large")
    c = client(proxy)
    try:
        blobs = [bytes([i]) * (3 * 1024 * 1024 + i) for i in range(3)]
        for i, b in enumerate(blobs):
            c.db.big.insert_one({"_id": i, "blob": b})
        got = list(c.db.big.find({}).sort("_id", 1))
    finally:
        c.close()
    assert [d["blob"] for d in got] == blobs


def test_client_gone_before_its_reply(replset, store_settings, pellux):
    store_settings("gone", replset)
    proxy = pellux("gone")
    start = len(proxy.log_lines())
    replset.delay(0, 500)
    try:
        s = e2e.raw(proxy)
        s.sendall(wire.op_query("db.$cmd", {"insert": "c", "documents": [{"n": 1}]}))
        harness.wait_until(lambda: forwarded(replset, command="insert"), 10,
                           what="the insert to reach the primary")
        s.close()
    finally:
        replset.delay(0, 0)
    harness.wait_until(lambda: replset.data("db", "c"), 10, what="the insert")
    with e2e.raw(proxy) as s2:
        assert wire.command(s2, "db", {"insert": "c", "documents": [{"n": 2}]})["ok"] == 1.0
    assert [d["n"] for d in replset.data("db", "c")] == [1, 2]
    assert proxy.alive()
    assert not any("clientToServer" in m for m in session_ends(proxy, start))
