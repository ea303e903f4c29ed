"""The replica-set simulator, driven by pymongo and by raw wire messages: it
must look like mongod 3.4 to a real driver before it can judge pellux."""

import datetime
import struct
import threading

import bson
import pymongo
import pytest
from bson.int64 import Int64
from bson.son import SON
from pymongo.errors import AutoReconnect, OperationFailure

import harness
import mongowire as wire


def direct(address, **kw):
    host, port = address.rsplit(":", 1)
    return pymongo.MongoClient(host, int(port), directConnection=True,
                               serverSelectionTimeoutMS=5000, **kw)


def ops(entries, **want):
    return [e for e in entries if all(e.get(k) == v for k, v in want.items())]


# ---------------------------------------------------------------- isMaster

@pytest.fixture
def set_with_arbiter(replset_factory):
    return replset_factory(members=3, arbiters=1)


@pytest.mark.parametrize("node,ismaster,secondary,arbiter", [
    (0, True, False, False),
    (1, False, True, False),
    (3, False, False, True),
])
def test_is_master_reply_like_mongod_34(set_with_arbiter, node, ismaster, secondary,
                                        arbiter):
    rs = set_with_arbiter
    with wire.connect(rs.nodes[node]) as s:
        doc = wire.command(s, "admin", SON([("isMaster", 1), ("client", {"x": 1})]))
    assert list(doc) == (
        ["hosts", "arbiters", "setName", "setVersion", "ismaster", "secondary", "primary"]
        + (["arbiterOnly"] if arbiter else []) + ["me"]
        + (["electionId"] if ismaster else [])
        + ["maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
           "maxWireVersion", "minWireVersion", "readOnly", "ok"])
    assert doc["hosts"] == rs.members and doc["arbiters"] == rs.arbiters
    assert doc["setName"] == "rs0" and doc["primary"] == rs.members[0]
    assert doc["me"] == rs.nodes[node]
    assert (doc["ismaster"], doc["secondary"]) == (ismaster, secondary)
    assert doc["maxBsonObjectSize"] == 16777216 and doc["maxMessageSizeBytes"] == 48000000
    assert doc["maxWriteBatchSize"] == 1000 and doc["readOnly"] is False
    assert (doc["maxWireVersion"], doc["minWireVersion"]) == (5, 0)
    assert isinstance(doc["localTime"], datetime.datetime)
    assert doc["ok"] == 1.0 and isinstance(doc["ok"], float)


@pytest.mark.parametrize("key", ["isMaster", "ismaster", "ISMASTER"])
def test_is_master_key_in_any_case(shared_replset, key):
    with wire.connect(shared_replset.members[1]) as s:
        assert wire.command(s, "admin", {key: 1})["secondary"] is True


@pytest.mark.parametrize("options,host_prefix,wire_version", [
    ({"host_style": "name"}, "localhost:", 5),
    ({"max_wire_version": 4}, "127.0.0.1:", 4),
])
def test_start_options(replset_factory, options, host_prefix, wire_version):
    rs = replset_factory(**options)
    assert all(h.startswith(host_prefix) for h in rs.members)
    doc = direct(rs.members[0]).admin.command("isMaster")
    assert doc["maxWireVersion"] == wire_version and doc["me"] == rs.members[0]


def test_arbiter_answers_only_is_master(set_with_arbiter):
    with wire.connect(set_with_arbiter.arbiters[0]) as s:
        for cmd in ({"ping": 1}, {"find": "c"}, {"insert": "c", "documents": [{}]}):
            assert wire.command(s, "test", cmd, flags=wire.SLAVE_OK)["code"] == 13436


# ---------------------------------------------------------------- driver use

def test_driver_discovers_the_set_and_round_trips_data(replset):
    client = pymongo.MongoClient(replset.uri(), serverSelectionTimeoutMS=5000)
    coll = client.test.items
    coll.insert_many([{"i": i, "g": i % 3, "big": Int64(i)} for i in range(300)])
    assert client.primary == ("127.0.0.1", replset.port(0))
    got = list(coll.find({"i": {"$gte": 10}}, {"_id": 0, "i": 1}).sort("i", -1))
    assert got[0] == {"i": 299} and got[-1] == {"i": 10} and len(got) == 290
    assert coll.count_documents({"g": 1}) == 100
    assert sorted(coll.distinct("g")) == [0, 1, 2]
    groups = list(coll.aggregate([{"$match": {"i": {"$lt": 30}}},
                                  {"$group": {"_id": "$g", "n": {"$sum": 1},
                                              "total": {"$sum": "$i"}}},
                                  {"$sort": {"_id": 1}}]))
    assert groups == [{"_id": 0, "n": 10, "total": 135}, {"_id": 1, "n": 10, "total": 145},
                      {"_id": 2, "n": 10, "total": 155}]
    r = coll.update_many({"g": 2}, {"$inc": {"i": 1000}, "$set": {"tag": "x"}})
    assert (r.matched_count, r.modified_count) == (100, 100)
    assert coll.count_documents({"tag": "x", "i": {"$gt": 1000}}) == 100
    r = coll.update_one({"i": -1}, {"$set": {"new": True}}, upsert=True)
    assert r.upserted_id is not None and coll.find_one({"i": -1})["new"] is True
    doc = coll.find_one_and_update({"i": 0}, {"$set": {"seen": 1}},
                                   return_document=pymongo.ReturnDocument.AFTER)
    assert doc["seen"] == 1
    assert coll.delete_many({"g": 0}).deleted_count == 100
    # int64 stays int64 through the simulator.
    big = coll.find_one({"i": 1})["big"]
    assert isinstance(big, Int64) and big == 1
    # Data is shared: every member sees the writes at once.
    for host in replset.members[1:]:
        sec = direct(host, readPreference="secondaryPreferred")
        assert sec.test.items.count_documents({}) == 201


@pytest.mark.parametrize("flt,expected", [
    ({"a": 2}, [2]),
    ({"a": {"$ne": 2}}, [1, 3, 4, "s", True, None]),
    ({"a": {"$gt": 2}}, [3, 4]),
    ({"a": {"$gte": 2, "$lt": 4}}, [2, 3]),
    ({"a": {"$lte": 1}}, [1]),
    ({"a": {"$in": [1, "s", 9]}}, [1, "s"]),
    ({"a": True}, [True]),
    ({"a": 1.0}, [1]),
    ({"a": None}, [None]),
    ({"a": {"$exists": False}}, [None]),
    ({"tags": "x"}, [1, 2]),
    ({"sub.k": 3}, [3]),
    ({"$or": [{"a": 1}, {"a": 4}]}, [1, 4]),
])
def test_find_filters(shared_replset, flt, expected):
    client = pymongo.MongoClient(shared_replset.uri())
    coll = client.test.filters
    coll.insert_many([{"n": 0, "a": 1, "tags": ["x", "y"]}, {"n": 1, "a": 2, "tags": ["x"]},
                      {"n": 2, "a": 3, "sub": {"k": 3}}, {"n": 3, "a": 4},
                      {"n": 4, "a": "s"}, {"n": 5, "a": True}, {"n": 6}])
    assert [d.get("a") for d in coll.find(flt).sort("n", 1)] == expected
    client.close()


@pytest.mark.parametrize("kwargs,expected", [
    ({"sort": [("a", -1)], "limit": 3}, [5, 4, 3]),
    ({"sort": [("a", 1)], "skip": 1, "limit": 2}, [1, 2]),
    ({"sort": [("b", 1), ("a", -1)]}, [4, 2, 0, 5, 3, 1]),
])
def test_find_sort_skip_limit(shared_replset, kwargs, expected):
    with pymongo.MongoClient(shared_replset.uri()) as client:
        coll = client.test.sorted
        coll.insert_many([{"a": i, "b": i % 2} for i in range(6)])
        assert [d["a"] for d in coll.find({}, **kwargs)] == expected


def test_getmore_batches_and_cursor_ids(shared_replset):
    shared_replset.seed("test", "many", [{"i": i} for i in range(25)])
    with wire.connect(shared_replset.members[0]) as s:
        first = wire.command(s, "test", {"find": "many", "batchSize": 10})["cursor"]
        cid = first["id"]
        assert isinstance(cid, Int64) and cid > 2**32
        seen = [d["i"] for d in first["firstBatch"]]
        while cid:
            more = wire.command(s, "test", {"getMore": cid, "collection": "many",
                                            "batchSize": 10})["cursor"]
            seen += [d["i"] for d in more["nextBatch"]]
            cid = more["id"]
        assert seen == list(range(25))
        single = wire.command(s, "test", {"find": "many", "batchSize": 5,
                                          "singleBatch": True})["cursor"]
        assert single["id"] == 0 and len(single["firstBatch"]) == 5


# ---------------------------------------------------------------- reads and routing

def test_secondary_reads_are_served_by_secondaries(shared_replset):
    client = pymongo.MongoClient(shared_replset.uri(readPreference="secondary"))
    client.test.c.insert_one({"x": 1})
    shared_replset.reset()
    for _ in range(10):
        assert client.test.c.find_one({"x": 1})["x"] == 1
    finds = ops(shared_replset.log(), command="find")
    assert len(finds) == 10
    assert {e["host"] for e in finds} <= set(shared_replset.members[1:])
    assert all(e["flags"] & wire.SLAVE_OK for e in finds)
    client.close()


@pytest.mark.parametrize("cmd,flags,code", [
    ({"find": "c"}, 0, 13435),
    ({"count": "c"}, 0, 13435),
    ({"insert": "c", "documents": [{"a": 1}]}, wire.SLAVE_OK, 10107),
    ({"delete": "c", "deletes": [{"q": {}, "limit": 0}]}, wire.SLAVE_OK, 10107),
    ({"findAndModify": "c", "query": {}, "remove": True}, wire.SLAVE_OK, 10107),
    ({"frobnicate": 1}, 0, 59),
])
def test_secondary_refusals_and_unknown_commands(shared_replset, cmd, flags, code):
    with wire.connect(shared_replset.members[1]) as s:
        doc = wire.command(s, "test", cmd, flags=flags)
    assert doc["ok"] == 0.0 and doc["code"] == code
    if code == 59:
        assert doc["errmsg"] == "no such command: 'frobnicate'"
    if code == 10107:
        assert doc["errmsg"] == "not master"


def test_getmore_on_another_member_fails_with_43(shared_replset):
    shared_replset.seed("test", "cur", [{"i": i} for i in range(5)])
    with wire.connect(shared_replset.members[1]) as owner, \
            wire.connect(shared_replset.members[2]) as other:
        cid = wire.command(owner, "test", {"find": "cur", "batchSize": 2},
                           flags=wire.SLAVE_OK)["cursor"]["id"]
        doc = wire.command(other, "test", {"getMore": cid, "collection": "cur"})
        assert (doc["ok"], doc["code"]) == (0.0, 43)
        assert doc["errmsg"] == "cursor id %d not found" % cid
        # The legacy form answers with the CursorNotFound flag.
        reply = wire.roundtrip(other, wire.op_get_more("test.cur", cid))
        assert reply.flags & 1 and reply.cursor_id == 0 and reply.docs == []
        # The owner still serves it.
        doc = wire.command(owner, "test", {"getMore": cid, "collection": "cur"})
        assert [d["i"] for d in doc["cursor"]["nextBatch"]] == [2, 3, 4]
        assert doc["cursor"]["id"] == 0
    log = ops(shared_replset.log(), command="getMore")
    assert [(e["member"], e["cursor_id"], e.get("code")) for e in log] == [
        (2, cid, 43), (1, cid, None)]


def test_legacy_query_getmore_and_kill_cursors(shared_replset):
    shared_replset.seed("test", "leg", [{"i": i} for i in range(7)])
    with wire.connect(shared_replset.members[1]) as s:
        reply = wire.roundtrip(s, wire.op_query("test.leg", {"$query": {},
                                                             "$orderby": {"i": -1}},
                                                flags=wire.SLAVE_OK, n_return=3))
        assert [d["i"] for d in reply.docs] == [6, 5, 4] and reply.cursor_id > 2**32
        more = wire.roundtrip(s, wire.op_get_more("test.leg", reply.cursor_id, 2))
        assert [d["i"] for d in more.docs] == [3, 2] and more.starting_from == 3
        s.sendall(wire.op_kill_cursors([reply.cursor_id]))
        gone = wire.roundtrip(s, wire.op_get_more("test.leg", reply.cursor_id, 2))
        assert gone.flags & 1
        refused = wire.roundtrip(s, wire.op_query("test.leg", {}, flags=0))
        assert refused.flags & 2 and refused.doc["code"] == 13435
    assert [e["op"] for e in shared_replset.log(1)] == [
        "OP_QUERY", "OP_GET_MORE", "OP_KILL_CURSORS", "OP_GET_MORE", "OP_QUERY"]


def test_unacknowledged_writes_use_legacy_opcodes(shared_replset):
    client = pymongo.MongoClient(shared_replset.uri(w=0))
    coll = client.test.w0
    coll.insert_one({"_id": 1, "v": 1})
    coll.update_one({"_id": 1}, {"$set": {"v": 2}})
    coll.insert_one({"_id": 2})
    coll.delete_one({"_id": 2})
    harness.wait_until(lambda: len(ops(shared_replset.log(), op="OP_DELETE")) == 1, 5,
                       what="the OP_DELETE")
    assert [d for d in shared_replset.data("test", "w0")] == [{"_id": 1, "v": 2}]
    writes = [e["op"] for e in shared_replset.log() if e["op"] != "OP_QUERY"]
    assert writes == ["OP_INSERT", "OP_UPDATE", "OP_INSERT", "OP_DELETE"]
    client.close()


# ---------------------------------------------------------------- auth

def test_scram_login_with_a_real_driver(auth_replset):
    client = pymongo.MongoClient(auth_replset.uri(readPreference="secondaryPreferred"),
                                 serverSelectionTimeoutMS=5000)
    client.test.c.insert_one({"a": 1})
    assert client.test.c.find_one()["a"] == 1
    entries = auth_replset.log()
    sasl = [e["command"] for e in entries if e["command"] in ("saslStart", "saslContinue")]
    assert sasl[:3] == ["saslStart", "saslContinue", "saslContinue"]
    served = ops(entries, command="insert") + ops(entries, command="find")
    assert served and all(e["user"] == "pellux@admin" for e in served)


@pytest.mark.parametrize("user,password,source", [
    ("pellux", "wrong", "admin"),
    ("nobody", "secret", "admin"),
    ("pellux", "secret", "test"),
])
def test_scram_failures_answer_code_18(auth_replset, user, password, source):
    uri = "mongodb://%s:%s@%s/?authSource=%s&authMechanism=SCRAM-SHA-1" % (
        user, password, auth_replset.members[0], source)
    with pytest.raises(OperationFailure) as info:
        pymongo.MongoClient(uri, directConnection=True,
                            serverSelectionTimeoutMS=5000).test.c.find_one()
    assert info.value.code == 18 and "Authentication failed." in str(info.value)


def test_scram_conversation_on_the_wire(auth_replset):
    """The three exchanges as pellux sends them; the server signature checks out."""
    import base64
    import hashlib
    import hmac
    import os
    nonce = base64.b64encode(os.urandom(6)).decode()
    bare = "n=pellux,r=" + nonce
    with wire.connect(auth_replset.members[0]) as s:
        first = wire.command(s, "admin", SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-1"),
                                              ("payload", ("n,," + bare).encode()),
                                              ("autoAuthorize", 1)]))
        assert first["done"] is False and first["conversationId"] == 1
        server_first = first["payload"].decode()
        fields = dict(f.split("=", 1) for f in server_first.split(","))
        assert fields["r"].startswith(nonce) and int(fields["i"]) == 10000
        digest = hashlib.md5(b"pellux:mongo:secret").hexdigest().encode()
        salted = hashlib.pbkdf2_hmac("sha1", digest, base64.b64decode(fields["s"]),
                                     int(fields["i"]))
        without_proof = "c=biws,r=" + fields["r"]
        auth_msg = ",".join([bare, server_first, without_proof]).encode()
        client_key = hmac.new(salted, b"Client Key", hashlib.sha1).digest()
        signature = hmac.new(hashlib.sha1(client_key).digest(), auth_msg,
                             hashlib.sha1).digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature)))
        second = wire.command(s, "admin", SON([
            ("saslContinue", 1), ("conversationId", 1),
            ("payload", (without_proof + ",p=" + proof.decode()).encode())]))
        server_key = hmac.new(salted, b"Server Key", hashlib.sha1).digest()
        expected = base64.b64encode(hmac.new(server_key, auth_msg, hashlib.sha1).digest())
        assert second["done"] is False and second["payload"] == b"v=" + expected
        assert wire.command(s, "test", {"find": "c"})["code"] == 13
        third = wire.command(s, "admin", SON([("saslContinue", 1), ("conversationId", 1),
                                              ("payload", b"")]))
        assert third["done"] is True and third["ok"] == 1.0
        assert wire.command(s, "test", {"find": "c"})["ok"] == 1.0


@pytest.mark.parametrize("cmd,code", [
    ({"isMaster": 1}, None), ({"ping": 1}, None), ({"buildinfo": 1}, None),
    ({"find": "c"}, 13), ({"insert": "c", "documents": [{}]}, 13), ({"listCollections": 1}, 13),
])
def test_unauthenticated_commands(auth_replset, cmd, code):
    with wire.connect(auth_replset.members[0]) as s:
        doc = wire.command(s, "test", cmd)
    assert doc.get("code") == code
    if code:
        assert doc["errmsg"] == "unauthorized"


# ---------------------------------------------------------------- topology control

def test_step_down_and_the_driver_finds_the_new_primary(replset):
    client = pymongo.MongoClient(replset.uri(), serverSelectionTimeoutMS=10000,
                                 heartbeatFrequencyMS=500)
    client.test.c.insert_one({"n": 0})
    replset.elect(2)
    assert replset.primary == replset.members[2]

    def write():
        try:
            client.test.c.insert_one({"n": 1})
            return True
        except AutoReconnect:
            return False

    harness.wait_until(write, 15, interval=0.1, what="a write after the election")
    inserts = ops(replset.log(), command="insert")
    assert [e["member"] for e in inserts] == [0, 2]
    assert client.test.c.count_documents({}) == 2
    with wire.connect(replset.members[0]) as s:
        assert wire.command(s, "test", {"insert": "c", "documents": [{}]})["code"] == 10107


def test_stopped_member_refuses_connections_and_serves_after_start(replset):
    port = replset.port(1)
    with wire.connect(replset.members[1]) as s:
        wire.command(s, "admin", {"ping": 1})
        replset.stop_member(1)
        assert wire.closed_by_peer(s)
    with pytest.raises(ConnectionRefusedError):
        wire.connect("127.0.0.1:%d" % port).close()
    assert replset.state()["members"][1]["running"] is False
    replset.start_member(1)
    doc = direct(replset.members[1]).admin.command("isMaster")
    assert doc["me"] == "127.0.0.1:%d" % port and doc["secondary"] is True


def test_stopping_the_primary_leaves_no_primary_until_an_election(replset):
    replset.stop_member(0)
    with wire.connect(replset.members[1]) as s:
        assert "primary" not in wire.command(s, "admin", {"isMaster": 1})
        replset.elect(1)
        assert wire.command(s, "admin", {"isMaster": 1})["ismaster"] is True


def test_delay_swallow_and_pause(replset):
    replset.swallow(1)
    with wire.connect(replset.members[1]) as s:
        s.sendall(wire.op_query("admin.$cmd", {"ping": 1}))
        harness.wait_until(lambda: ops(replset.log(1), swallowed=True), 5,
                           what="the swallowed request")
        # Requests are handled in order, so a reply would already be queued.
        s.setblocking(False)
        with pytest.raises(BlockingIOError):
            s.recv(1)
        assert replset.counters()[1]["replies"] == 0
    replset.reset()
    assert replset.state()["members"][1]["swallow"] is False
    replset.delay(2, 50)
    assert replset.state()["members"][2]["delay_ms"] == 50
    with wire.connect(replset.members[2]) as s:
        assert wire.command(s, "admin", {"ping": 1})["ok"] == 1.0


def test_pause_for_some_commands_holds_only_their_replies(replset):
    replset.pause(0, commands=["insert"])
    assert replset.state()["members"][0]["paused_commands"] == ["insert"]
    with wire.connect(replset.members[0]) as held, wire.connect(replset.members[0]) as other:
        held.sendall(wire.op_query("test.$cmd", SON([("insert", "c"),
                                                     ("documents", [{"_id": 1}])])))
        # The insert is run at once; only its answer waits.
        harness.wait_until(lambda: replset.data("test", "c") == [{"_id": 1}], 5,
                           what="the insert to be applied")
        assert wire.command(other, "admin", {"ping": 1})["ok"] == 1.0
        held.setblocking(False)
        with pytest.raises(BlockingIOError):
            held.recv(1)
        held.setblocking(True)
        replset.pause(0, on=False)
        assert wire.read_reply(held).doc == {"n": 1, "ok": 1.0}
    assert replset.state()["members"][0]["paused_commands"] is None


def test_500_concurrent_driver_connections_to_one_member(replset):
    replset.seed("test", "load", [{"_id": i} for i in range(500)])
    client = direct(replset.members[0], maxPoolSize=1000)
    client.admin.command("ping")
    before = replset.counters()[0]["connections_current"]
    replset.pause(0)
    results = [None] * 500

    def work(i):
        results[i] = client.test.load.find_one({"_id": i})

    threads = [threading.Thread(target=work, args=(i,)) for i in range(500)]
    for t in threads:
        t.start()
    try:
        # With replies held back, each request holds its own connection.
        harness.wait_until(
            lambda: replset.counters()[0]["connections_current"] >= before + 499, 30,
            interval=0.1, what="500 open connections")
    finally:
        replset.pause(0, on=False)
        for t in threads:
            t.join(30)
    assert results == [{"_id": i} for i in range(500)]
    assert replset.counters()[0]["connections_peak"] >= 500


# ---------------------------------------------------------------- robustness

def _bad_messages():
    good = wire.op_query("admin.$cmd", {"ping": 1})
    doc_start = 16 + 4 + len(b"admin.$cmd\x00") + 8
    return {
        "length below header": struct.pack("<iiii", 8, 1, 0, 2004),
        "length above limit": struct.pack("<iiii", 48000001, 1, 0, 2004),
        "OP_MSG": wire.message(wire.OP_MSG, b"\x00\x00\x00\x00\x00" + bson.encode({"ping": 1})),
        "unknown opcode": wire.message(9999, b"abcd"),
        "bad BSON length": good[:doc_start] + b"\xff\xff\x00\x00" + good[doc_start + 4:],
        "bad BSON element": good[:doc_start + 4] + b"\x7f" + good[doc_start + 5:],
        "no cstring end": wire.message(wire.OP_QUERY, b"\x00\x00\x00\x00admin.$cmd"),
        "trailing garbage": wire.message(wire.OP_QUERY, good[16:] + bson.encode({}) + b"xx"),
    }


@pytest.mark.parametrize("name", sorted(_bad_messages()))
def test_bad_input_closes_only_that_connection(shared_replset, name):
    with wire.connect(shared_replset.members[0]) as bystander, \
            wire.connect(shared_replset.members[0]) as s:
        s.sendall(_bad_messages()[name])
        assert wire.closed_by_peer(s)
        assert wire.command(bystander, "admin", {"ping": 1})["ok"] == 1.0
    with wire.connect(shared_replset.members[0]) as fresh:
        assert wire.command(fresh, "admin", {"isMaster": 1})["ismaster"] is True


def test_counters_and_reset(shared_replset):
    with wire.connect(shared_replset.members[2]) as s:
        for _ in range(3):
            wire.command(s, "admin", {"ping": 1})
    c = shared_replset.counters()[2]
    assert c["command_counts"]["ping"] == 3 and c["connections_opened"] >= 1
    shared_replset.reset()
    assert shared_replset.log() == [] and shared_replset.counters()[2]["command_counts"] == {}


# ---------------------------------------------------------------- fields 3.4 does not know

LSID = {"id": bson.binary.Binary(b"\x01" * 16, 4)}


@pytest.mark.parametrize("cmd,field,errmsg", [
    (SON([("insert", "u"), ("documents", [{"_id": 1}])]), "lsid",
     "Unknown option to insert command: lsid"),
    (SON([("update", "u"), ("updates", [{"q": {}, "u": {"$set": {"a": 1}}}])]),
     "txnNumber", "Unknown option to update command: txnNumber"),
    (SON([("delete", "u"), ("deletes", [{"q": {}, "limit": 0}])]), "apiVersion",
     "Unknown option to delete command: apiVersion"),
    (SON([("find", "u")]), "lsid", "Unrecognized field 'lsid'."),
    (SON([("getMore", Int64(5 << 32)), ("collection", "u")]), "autocommit",
     "Unrecognized field 'autocommit'."),
    (SON([("aggregate", "u"), ("pipeline", []), ("cursor", {})]), "startTransaction",
     "unrecognized field 'startTransaction'"),
])
def test_strict_34_parsers_refuse_fields_of_later_releases(shared_replset, cmd, field, errmsg):
    shared_replset.seed("test", "u", [{"_id": 1, "a": 0}])
    value = {"lsid": LSID, "txnNumber": Int64(1), "autocommit": False,
             "startTransaction": True, "apiVersion": "1"}[field]
    bad = SON(cmd)
    bad[field] = value
    with wire.connect(shared_replset.members[0]) as s:
        doc = wire.command(s, "test", bad)
        assert (doc["ok"], doc["code"], doc["codeName"]) == (0.0, 9, "FailedToParse")
        assert doc["errmsg"].endswith(errmsg)
        if "find" in cmd or "getMore" in cmd:
            assert doc["errmsg"].startswith("Failed to parse: { %s: " % next(iter(cmd)))
        # Refused before anything ran; without the field the command runs (getMore as
        # far as the cursor lookup: there is no such cursor).
        assert shared_replset.data("test", "u") == [{"_id": 1, "a": 0}]
        plain = wire.command(s, "test", cmd)
        assert plain["ok"] == 1.0 or plain["code"] == 43 and "getMore" in cmd, plain


@pytest.mark.parametrize("cmd", [
    SON([("find", "u"), ("$db", "test"), ("$clusterTime", {"clusterTime": bson.Timestamp(1, 1)}),
         ("$readPreference", {"mode": "secondaryPreferred"})]),
    SON([("insert", "u"), ("documents", [{"_id": 2}]), ("$db", "test")]),
    SON([("count", "u"), ("lsid", LSID), ("txnNumber", Int64(1))]),
    SON([("ping", 1), ("lsid", LSID), ("apiVersion", "1")]),
])
def test_fields_34_lets_pass(shared_replset, cmd):
    shared_replset.seed("test", "u", [{"_id": 1}])
    with wire.connect(shared_replset.members[0]) as s:
        assert wire.command(s, "test", cmd)["ok"] == 1.0


def test_log_records_command_keys_wrapper_and_write_concern(shared_replset):
    with wire.connect(shared_replset.members[1]) as s:
        wrapped = SON([("$query", SON([("count", "k"), ("query", {})])),
                       ("$readPreference", {"mode": "secondary"})])
        assert wire.command(s, "test", wrapped, flags=wire.SLAVE_OK)["ok"] == 1.0
    with wire.connect(shared_replset.members[0]) as s:
        assert wire.command(s, "test", SON([("insert", "k"), ("documents", [{"_id": 1}]),
                                            ("writeConcern", {"w": 0})]))["ok"] == 1.0
    count, insert = [e for e in shared_replset.log() if e["command"] in ("count", "insert")]
    assert (count["keys"], count["wrapper_keys"]) == (["count", "query"],
                                                      ["$query", "$readPreference"])
    assert "write_concern" not in count
    assert insert["keys"] == ["insert", "documents", "writeConcern"]
    assert insert["write_concern"] == {"w": 0} and "wrapper_keys" not in insert


def test_command_in_a_leading_query_wrapper_runs(shared_replset):
    with wire.connect(shared_replset.members[0]) as s:
        wrapped = SON([("query", SON([("insert", "qw"), ("documents", [{"_id": 1}])]))])
        assert wire.command(s, "test", wrapped)["n"] == 1
        # Not leading: a field of a command that does not exist.
        assert wire.command(s, "test", SON([("qw", 1), ("query", {"ping": 1})]))["ok"] == 0
    insert = [e for e in shared_replset.log() if e["command"] == "insert"]
    assert [(e["keys"], e["wrapper_keys"]) for e in insert] == [(["insert", "documents"],
                                                                  ["query"])]
    assert shared_replset.data("test", "qw") == [{"_id": 1}]


def test_query_failure_fault(shared_replset):
    shared_replset.seed("test", "q", [{"_id": 1}])
    shared_replset.query_failure("find", code=13388, errmsg="stale config", count=2)
    with wire.connect(shared_replset.members[0]) as s:
        for _ in range(2):
            reply = wire.roundtrip(s, wire.op_query("test.$cmd", {"find": "q"}))
            assert reply.flags & 2 and reply.docs == [{"$err": "stale config", "code": 13388}]
        # Other commands are untouched, and the fault is used up.
        assert wire.command(s, "test", {"count": "q"})["n"] == 1
        assert wire.command(s, "test", {"find": "q"})["cursor"]["firstBatch"] == [{"_id": 1}]
        shared_replset.query_failure("count", count=None)
        assert all(wire.roundtrip(s, wire.op_query("test.$cmd", {"count": "q"})).flags & 2
                   for _ in range(3))
        log = shared_replset.log()
        shared_replset.reset()
        assert wire.command(s, "test", {"count": "q"})["n"] == 1
    assert [(e["command"], e.get("code"), e.get("query_failure")) for e in log] == \
        [("find", 13388, True)] * 2 + [("count", None, None), ("find", None, None)] + \
        [("count", 13388, True)] * 3
    assert [(e["command"], e.get("code")) for e in shared_replset.log()] == [("count", None)]


def _command_of_size(size):
    cmd = SON([("insert", "big"), ("documents", [SON([("_id", 0), ("pad", "")])])])
    cmd["documents"][0]["pad"] = "x" * (size - len(bson.encode(cmd)))
    assert len(bson.encode(cmd)) == size
    return cmd


@pytest.mark.parametrize("size,runs", [(16 * 1024 * 1024 + 16 * 1024, True),
                                       (16 * 1024 * 1024 + 16 * 1024 + 1, False)])
def test_command_size_limit_of_34(shared_replset, size, runs):
    with wire.connect(shared_replset.members[0]) as s:
        doc = wire.command(s, "test", _command_of_size(size))
    if runs:
        assert doc["ok"] == 1.0 and doc["n"] == 1
    else:
        assert (doc["ok"], doc["code"], doc["codeName"]) == (0.0, 10334, "BSONObjectTooLarge")
        assert doc["errmsg"] == ("BSONObj size: %d (0x%X) is invalid. Size must be between 0 "
                                 "and 16793600(16MB) First element: insert: \"big\""
                                 % (size, size))
    assert len(shared_replset.data("test", "big")) == (1 if runs else 0)
    [entry] = ops(shared_replset.log(), command="insert")
    assert entry.get("code") == (None if runs else 10334)
