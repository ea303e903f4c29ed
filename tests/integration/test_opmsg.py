"""Today's drivers through Pellux: OP_MSG and hello against simulated sets of newer
wire versions (pymongo 3.11 speaks OP_MSG to a set of wire 6 and up, the pinned npm
driver speaks nothing else), the handshake in the form of the request, and the
OP_MSG-specific paths (moreToCome, exhaustAllowed, checksums, rejects) with raw
messages."""

import json
import os
import struct
import subprocess

import pymongo
import pytest
from bson import SON
from pymongo.write_concern import WriteConcern

import e2e
import harness
import mongowire as wire

NODE_DIR = os.path.join(harness.REPO_ROOT, "tests", "integration", "node", "modern")

# What the handshake may never show a client, whatever the member sent.
HIDDEN = {"setName", "hosts", "primary", "me", "topologyVersion", "compression",
          "speculativeAuthenticate", "saslSupportedMechs", "secondary", "passives",
          "arbiters", "setVersion", "electionId", "lastWrite"}


def client(proxy, **kw):
    return pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000, **kw)


def ops(log, **want):
    return [e for e in log if all(e.get(k) == v for k, v in want.items())]


def member_of(replset, entry):
    return replset.members.index(entry["host"])


@pytest.mark.parametrize("auth", [False, True], ids=["no-auth", "scram-sha-256"])
def test_pymongo_everyday_workload_over_op_msg(replset_factory, store_settings, pellux, auth):
    rs = replset_factory(max_wire_version=9,
                         **({"user": "pellux", "password": "secret"} if auth else {}))
    store_settings("msg", rs)
    proxy = pellux("msg")
    c = client(proxy)
    try:
        hello = c.admin.command("isMaster")
        assert hello["ismaster"] is True and hello["maxWireVersion"] == 9
        assert not HIDDEN & set(hello), hello
        coll = c.test.items
        coll.insert_many([{"_id": i, "g": i % 3} for i in range(30)])
        coll.insert_one({"_id": 100, "g": 9})
        assert coll.update_many({"g": 1}, {"$set": {"t": "x"}}).modified_count == 10
        assert coll.delete_many({"g": 2}).deleted_count == 10
        res = coll.bulk_write([pymongo.InsertOne({"_id": 200, "g": 0}),
                               pymongo.UpdateOne({"_id": 0}, {"$set": {"t": "y"}}),
                               pymongo.DeleteOne({"_id": 100})])
        assert (res.inserted_count, res.modified_count, res.deleted_count) == (1, 1, 1)
        assert coll.find_one({"_id": 0})["t"] == "y"

        start = rs.log()[-1]["seq"]
        ids = [d["_id"] for d in coll.find({}, batch_size=3).sort("_id", 1)]
        assert ids == sorted([i for i in range(30) if i % 3 != 2] + [200])
        log = [e for e in rs.log() if e["seq"] > start]
        [find] = ops(log, command="find")
        get_mores = ops(log, command="getMore")
        assert len(get_mores) == 6  # 21 documents, 3 in the first batch
        # The cursor is read to its end on the secondary that opened it.
        assert member_of(rs, find) != 0
        assert {e["host"] for e in get_mores} == {find["host"]}

        groups = list(coll.aggregate([{"$group": {"_id": "$g", "n": {"$sum": 1}}},
                                      {"$sort": {"_id": 1}}]))
        assert groups == [{"_id": 0, "n": 11}, {"_id": 1, "n": 10}]
        assert coll.count_documents({"g": 0}) == 11

        # w=0: moreToCome, no reply; the next acknowledged command finds the write done.
        coll.with_options(write_concern=WriteConcern(w=0)).insert_one({"_id": 300})
        assert coll.find_one({"_id": 300}, projection={"_id": 1}) is not None or \
            c.test.command("count", "items", query={"_id": 300})["n"] == 1

        # A cursor closed early is killed on the member that holds it.
        start = rs.log()[-1]["seq"]
        cur = coll.find({}, batch_size=2)
        next(cur)
        cur.close()
        log = [e for e in rs.log() if e["seq"] > start]
        [find] = ops(log, command="find")
        [kill] = ops(log, command="killCursors")
        assert kill["host"] == find["host"]

        # Transactions stay on the primary: one committed, one aborted.
        with c.start_session() as s:
            with s.start_transaction():
                coll.insert_one({"_id": 400}, session=s)
                coll.update_one({"_id": 0}, {"$set": {"txn": 1}}, session=s)
            s.start_transaction()
            coll.insert_one({"_id": 401}, session=s)
            s.abort_transaction()
        primary = coll.with_options(read_preference=pymongo.ReadPreference.PRIMARY)
        assert coll.count_documents({"_id": 400}) == 1
        assert coll.count_documents({"_id": 401}) == 0
        assert primary.find_one({"_id": 0})["txn"] == 1
        txn = [e for e in rs.log() if e.get("txn")]
        assert txn and all(member_of(rs, e) == 0 for e in txn)
        assert ops(rs.log(), command="commitTransaction")
        assert ops(rs.log(), command="abortTransaction")
    finally:
        c.close()
    # The client's traffic reached the members as OP_MSG (Pellux's own handshakes,
    # logins and refreshes are OP_QUERY).
    client_cmds = {e["command"] for e in ops(rs.log(), op="OP_MSG")}
    assert {"insert", "find", "getMore", "aggregate", "killCursors"} <= client_cmds
    if auth:
        assert {e["mechanism"] for e in ops(rs.log(), command="saslStart")} == {"SCRAM-SHA-256"}
    assert proxy.alive()


@pytest.mark.parametrize("wire_version", [17, 21])
def test_node_driver_through_pellux(replset_factory, store_settings, pellux, node_driver,
                                    wire_version):
    rs = replset_factory(max_wire_version=wire_version, user="pellux", password="secret")
    store_settings("node", rs)
    proxy = pellux("node")
    env = {k: v for k, v in os.environ.items() if k != "NODE_PATH"}
    uri = "mongodb://%s/?directConnection=true" % proxy.address
    done = subprocess.run(["node", "crud_probe.js", uri, "probe"], cwd=NODE_DIR, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    out = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
    assert done.returncode == 0 and "fatal" not in out, done.stdout + done.stderr
    assert out.pop("driver") == node_driver
    assert out["insertedCount"] == 25 and out["bulk"] == [1, 1, 2]
    assert out["ids"] == [0, 1] + list(range(4, 24)) + [50, 99]
    assert out["count"] == 7 and out["ping"] == 1
    assert out["indexes"] == ["_id_", "g_1"]
    log = rs.log()
    # A wire-17 member refuses legacy commands: everything of the client's went as OP_MSG.
    assert not [e for e in log if e.get("errmsg")]
    find = ops(log, command="find")
    get_mores = ops(log, command="getMore", op="OP_MSG")
    assert len(find) == 1 and member_of(rs, find[0]) != 0
    assert {e["host"] for e in get_mores if e.get("collection", "probe") == "probe"} >= \
        {find[0]["host"]}
    assert proxy.alive()


@pytest.mark.parametrize("form", ["op_msg_hello", "op_msg_ismaster", "op_query_hello_ok",
                                  "op_query_hello"])
def test_handshake_answers_in_the_form_of_the_request(replset_factory, store_settings, pellux,
                                                      form):
    rs = replset_factory(max_wire_version=13)
    store_settings("hs", rs)
    proxy = pellux("hs")
    with e2e.raw(proxy) as s:
        if form == "op_msg_hello":
            doc = wire.msg_command(s, "admin", {"hello": 1}, request_id=7)
            first = "isWritablePrimary"
        elif form == "op_msg_ismaster":
            doc = wire.msg_command(s, "admin", {"isMaster": 1, "helloOk": True}, request_id=7)
            first = "ismaster"
        else:
            cmd = {"hello": 1} if form == "op_query_hello" else {"isMaster": 1, "helloOk": True}
            s.sendall(wire.op_query("admin.$cmd", cmd, request_id=7))
            reply = wire.read_reply(s)
            assert reply.response_to == 7
            doc = reply.docs[0]
            first = "isWritablePrimary" if form == "op_query_hello" else "ismaster"
    keys = list(doc)
    assert keys[0] == first and doc[first] is True
    assert doc["maxWireVersion"] == 13 and doc["ok"] == 1.0
    assert isinstance(doc["connectionId"], int) and doc["connectionId"] > 0
    assert doc["logicalSessionTimeoutMinutes"] == 30
    assert doc.get("helloOk") is (True if "hello_ok" in form or form == "op_msg_ismaster"
                                  else None)
    assert not HIDDEN & set(doc), doc


def test_legacy_ismaster_to_a_34_set_is_unchanged(replset, store_settings, pellux):
    store_settings("legacy", replset)
    proxy = pellux("legacy")
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_query("admin.$cmd", {"isMaster": 1}, request_id=9))
        doc = wire.read_reply(s).docs[0]
    assert list(doc) == ["ismaster", "maxBsonObjectSize", "maxMessageSizeBytes",
                         "maxWriteBatchSize", "localTime", "maxWireVersion", "minWireVersion",
                         "readOnly", "ok"]


def test_raw_op_msg_paths(replset_factory, store_settings, pellux):
    rs = replset_factory(max_wire_version=9)
    store_settings("raw", rs)
    proxy = pellux("raw")
    with e2e.raw(proxy) as s:
        # Document sequences and a checksum, relayed to the primary.
        s.sendall(wire.op_msg(SON([("insert", "r"), ("$db", "test")]),
                              sequences=[("documents", [{"_id": 1}, {"_id": 2}])],
                              request_id=11, checksum=True))
        reply = wire.read_msg(s)
        assert reply.response_to == 11 and reply.doc["n"] == 2
        # moreToCome: no reply; the write is done by the time the next reply comes.
        s.sendall(wire.op_msg(SON([("insert", "r"), ("documents", [{"_id": 3}]),
                                   ("$db", "test")]), flags=2, request_id=12))
        doc = wire.msg_command(s, "test", {"count": "r"}, request_id=13)
        assert doc["n"] == 3
        # exhaustAllowed is cleared on the way: exactly one reply answers the request.
        s.sendall(wire.op_msg(SON([("find", "r"), ("batchSize", 1), ("$db", "test")]),
                              flags=1 << 16, request_id=14))
        reply = wire.read_msg(s)
        assert reply.response_to == 14 and reply.flags == 0
        doc = wire.msg_command(s, "admin", {"ping": 1}, request_id=15)
        assert doc["ok"] == 1.0
        # Client logins are answered by Pellux in OP_MSG form.
        doc = wire.msg_command(s, "admin", {"saslStart": 1, "mechanism": "SCRAM-SHA-256",
                                            "payload": b""}, request_id=16)
        assert doc["ok"] == 0 and doc["code"] == 18
    forwarded = [e for e in ops(rs.log(), op="OP_MSG")]
    exhaust = [e for e in forwarded if e.get("command") == "find"]
    assert exhaust and all(member_of(rs, e) != 0 for e in exhaust)
    assert not [e for e in forwarded if e.get("command") == "saslStart"]
    assert proxy.alive()


def test_op_msg_over_the_limit_is_rejected_in_its_form(replset_factory, store_settings, pellux):
    rs = replset_factory(max_wire_version=9)
    store_settings("rej", rs, reqLimit=0)
    proxy = pellux("rej")
    with e2e.raw(proxy) as s:
        # The in-flight count includes this request, so every request is over a limit of 0.
        doc = wire.msg_command(s, "admin", {"ping": 1}, request_id=21)
        assert doc["ok"] is False and doc["errmsg"] == "req count max"
        # No reply to a request that expects none, then the next one is answered.
        s.sendall(wire.op_msg(SON([("insert", "r"), ("documents", [{"_id": 1}]),
                                   ("$db", "test")]), flags=2, request_id=22))
        doc = wire.msg_command(s, "admin", {"ping": 1}, request_id=23)
        assert doc["errmsg"] == "req count max"
    assert not ops(rs.log(), command="insert")


def test_pymongo_keeps_the_legacy_protocol_in_front_of_a_34_set(replset, store_settings, pellux):
    store_settings("old", replset)
    proxy = pellux("old")
    c = client(proxy)
    try:
        c.test.k.insert_many([{"_id": i} for i in range(5)])
        assert len(list(c.test.k.find({}, batch_size=2))) == 5
        assert c.test.k.count_documents({}) == 5
    finally:
        c.close()
    ops_seen = {e["op"] for e in replset.log()}
    assert "OP_MSG" not in ops_seen and "OP_QUERY" in ops_seen, ops_seen
