"""The replica-set simulator as a newer server (--max-wire-version 6 and up):
OP_MSG, hello, sessions, transactions, SCRAM-SHA-256 and the refusal of the
legacy opcodes from 5.1 on, driven by pymongo 3.11 (OP_MSG at wire 6-9),
today's Node.js driver (wire 17 and 21) and raw messages.  The default set
(wire 5) must stay the legacy-only 3.4 it always was."""

import base64
import hashlib
import hmac
import json
import os
import struct
import subprocess

import bson
import pymongo
import pytest
from bson.binary import Binary
from bson.int64 import Int64
from bson.son import SON
from pymongo.errors import OperationFailure

import harness
import mongowire as wire
import simwire

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node", "modern")
REMOVAL = ("The client driver may require an upgrade. For more details see "
           "https://dochub.mongodb.org/core/legacy-opcode-removal")
LEGACY_OPS = {"OP_QUERY", "OP_GET_MORE", "OP_INSERT", "OP_UPDATE", "OP_DELETE",
              "OP_KILL_CURSORS"}


def ops(entries, **want):
    return [e for e in entries if all(e.get(k) == v for k, v in want.items())]


@pytest.fixture(scope="module")
def sets():
    """sets(wire) -> a three-member set of that wire version, shared by the
    module and reset (data, log, counters, topology) on every call."""
    started = {}

    def get(wire_version):
        if wire_version not in started:
            started[wire_version] = harness.ReplSet(max_wire_version=wire_version)
        rs = started[wire_version]
        rs.reset(data=True, topology=True)
        return rs

    yield get
    for rs in started.values():
        rs.stop()


def run(rs, member, db, cmd):
    """One command on a fresh connection: OP_MSG when the set speaks it."""
    with wire.connect(rs.nodes[member]) as s:
        if rs.max_wire_version >= 6:
            return wire.msg_command(s, db, cmd)
        return wire.command(s, db, cmd)


# ---------------------------------------------------------------- handshake

@pytest.mark.parametrize("wire_version", [6, 9, 13, 17, 21])
def test_hello_and_is_master_per_wire_version(replset_factory, wire_version):
    rs = replset_factory(max_wire_version=wire_version)
    with wire.connect(rs.members[0]) as p, wire.connect(rs.members[1]) as s:
        hello = wire.msg_command(p, "admin", {"hello": 1})
        sec = wire.msg_command(s, "admin", SON([("hello", 1), ("helloOk", True)]))
        # Drivers still open with isMaster as OP_QUERY, even at 6.0 and later.
        legacy = wire.command(s, "admin", SON([("isMaster", 1), ("helloOk", True)]))
    assert (hello["isWritablePrimary"], hello["secondary"]) == (True, False)
    assert (sec["isWritablePrimary"], sec["secondary"]) == (False, True)
    assert "ismaster" not in hello and "ismaster" not in sec
    assert legacy["ismaster"] is False and "isWritablePrimary" not in legacy
    for doc in (hello, sec, legacy):
        assert (doc["maxWireVersion"], doc["minWireVersion"]) == (wire_version, 0)
        assert doc["logicalSessionTimeoutMinutes"] == 30
        assert doc["setName"] == "rs0" and doc["hosts"] == rs.members
        assert "topologyVersion" not in doc and doc["ok"] == 1.0
    assert "helloOk" not in hello and sec["helloOk"] is True and legacy["helloOk"] is True
    assert isinstance(hello["connectionId"], int)
    assert hello["connectionId"] != sec["connectionId"] == legacy["connectionId"]


@pytest.mark.parametrize("wire_version,asked,user_mechanisms,mechs", [
    (6, "admin.pellux", None, ["SCRAM-SHA-1"]),
    (7, "admin.pellux", None, ["SCRAM-SHA-1", "SCRAM-SHA-256"]),
    (21, "admin.pellux", None, ["SCRAM-SHA-1", "SCRAM-SHA-256"]),
    (9, "admin.nobody", None, None),
    (9, "test.pellux", None, None),
    (9, "admin.pellux", ["SCRAM-SHA-256"], ["SCRAM-SHA-256"]),
    (9, "admin.pellux", ["SCRAM-SHA-1"], ["SCRAM-SHA-1"]),
    (6, "admin.pellux", ["SCRAM-SHA-256"], []),
])
def test_sasl_supported_mechs(replset_factory, wire_version, asked, user_mechanisms, mechs):
    rs = replset_factory(max_wire_version=wire_version, user="pellux", password="secret",
                         user_mechanisms=user_mechanisms)
    with wire.connect(rs.members[0]) as s:
        doc = wire.command(s, "admin", SON([("isMaster", 1), ("saslSupportedMechs", asked)]))
    assert doc.get("saslSupportedMechs") == mechs


def test_default_set_is_still_legacy_only(shared_replset):
    rs = shared_replset
    with wire.connect(rs.members[0]) as s:
        doc = wire.command(s, "admin", SON([("isMaster", 1), ("helloOk", True),
                                            ("saslSupportedMechs", "admin.pellux")]))
        assert doc["maxWireVersion"] == 5
        assert not {"helloOk", "logicalSessionTimeoutMinutes", "connectionId",
                    "saslSupportedMechs", "isWritablePrimary"} & set(doc)
        for name in ("hello", "commitTransaction", "endSessions"):
            assert wire.command(s, "admin", {name: 1})["code"] == 59
        s.sendall(wire.op_msg(SON([("ping", 1), ("$db", "admin")])))
        assert wire.closed_by_peer(s)
    assert [e.get("closed") for e in ops(rs.log(), op="OP_MSG")] == [True]
    rs.reset()
    with pymongo.MongoClient(rs.uri()) as client:
        client.test.c.insert_one({"a": 1})
        assert client.test.c.find_one({}, {"_id": 0}) == {"a": 1}
        client.test.get_collection("c", write_concern=pymongo.WriteConcern(w=0)).insert_one(
            {"a": 2})
        harness.wait_until(lambda: ops(rs.log(), op="OP_INSERT"), 5, what="the OP_INSERT")
    assert {e["op"] for e in rs.log()} == {"OP_QUERY", "OP_INSERT"}


# ---------------------------------------------------------------- OP_MSG framing

@pytest.mark.parametrize("data,crc", [
    (b"", 0), (b"123456789", 0xE3069283), (b"\x00" * 32, 0x8A9136AA),
    (b"\xff" * 32, 0x62A8AB43)])
def test_crc32c_known_values(data, crc):
    assert simwire.crc32c(data) == crc


def _framing_cases():
    ping = SON([("ping", 1), ("$db", "admin")])
    checked = wire.op_msg(ping, checksum=True, request_id=5)
    body = struct.pack("<I", 0) + b"\x00" + bson.encode(ping)
    return {
        "checksum verified": (checked, "ok"),
        "checksum wrong": (checked[:-1] + bytes([checked[-1] ^ 1]), "closed"),
        "exhaustAllowed ignored": (wire.op_msg(ping, flags=wire.EXHAUST_ALLOWED,
                                               request_id=5), "ok"),
        "unknown required flag": (wire.op_msg(ping, flags=1 << 4), "closed"),
        "two body sections": (wire.message(wire.OP_MSG, body + b"\x00" + bson.encode(ping)),
                              "closed"),
        "unknown section kind": (wire.message(wire.OP_MSG, body + b"\x02" + bson.encode(ping)),
                                 "closed"),
        "sequence repeats a body field": (
            wire.op_msg(SON([("insert", "c"), ("documents", []), ("$db", "test")]),
                        [("documents", [{}])]), "closed"),
        "sequence longer than the message": (
            wire.message(wire.OP_MSG, body + b"\x01" + struct.pack("<i", 99) + b"documents\x00"),
            "closed"),
        "no $db": (wire.op_msg(SON([("ping", 1)]), request_id=5), 40571),
    }


@pytest.mark.parametrize("name", sorted(_framing_cases()))
def test_op_msg_framing(sets, name):
    rs = sets(9)
    data, expected = _framing_cases()[name]
    with wire.connect(rs.members[0]) as s:
        s.sendall(data)
        if expected == "closed":
            assert wire.closed_by_peer(s)
            return
        reply = wire.read_msg(s)
    assert reply.response_to == 5 and reply.flags == 0
    if expected == "ok":
        assert reply.doc == {"ok": 1.0}
    else:
        assert (reply.doc["ok"], reply.doc["code"]) == (0.0, expected)


def test_document_sequences_fold_into_the_command(sets):
    rs = sets(9)
    with wire.connect(rs.members[0]) as s:
        r = wire.msg_command(s, "test", {"insert": "seq"},
                             sequences=[("documents", [{"_id": i} for i in range(3)])])
        assert r == {"n": 3, "ok": 1.0}
        r = wire.msg_command(s, "test", {"update": "seq"}, sequences=[(
            "updates", [{"q": {"_id": 0}, "u": {"$set": {"x": 1}}},
                        {"q": {"_id": 1}, "u": {"$set": {"x": 2}}}])])
        assert (r["n"], r["nModified"]) == (2, 2)
        r = wire.msg_command(s, "test", {"delete": "seq"},
                             sequences=[("deletes", [{"q": {"_id": 2}, "limit": 1}])])
        assert r["n"] == 1
    assert rs.data("test", "seq") == [{"_id": 0, "x": 1}, {"_id": 1, "x": 2}]
    assert [(e["command"], e["sequences"]) for e in rs.log()] == [
        ("insert", ["documents"]), ("update", ["updates"]), ("delete", ["deletes"])]


def test_more_to_come_runs_the_command_and_sends_nothing(sets):
    rs = sets(9)
    with wire.connect(rs.members[0]) as s:
        s.sendall(wire.op_msg(SON([("insert", "mtc"), ("$db", "test")]),
                              [("documents", [{"_id": 1}])], flags=wire.MORE_TO_COME,
                              request_id=7))
        s.sendall(wire.op_msg(SON([("find", "mtc"), ("$db", "test")]), request_id=8))
        # Replies leave in request order: a reply to the insert would come first.
        reply = wire.read_msg(s)
    assert reply.response_to == 8
    assert reply.doc["cursor"]["firstBatch"] == [{"_id": 1}]
    assert [e["flags"] for e in rs.log()] == [wire.MORE_TO_COME, 0]


# The same commands, run once as OP_QUERY and once as OP_MSG on a wire-9 set,
# must answer the same (database names and open cursor ids aside).
SAME_SEQUENCE = [
    {"create": "c"},
    {"insert": "c", "documents": [{"_id": i, "g": i % 2, "t": "ab"[i % 2]} for i in range(7)]},
    {"find": "c", "filter": {"g": 1}, "sort": {"_id": -1}, "projection": {"t": 0}},
    {"find": "c", "batchSize": 2},
    {"count": "c", "query": {"g": 0}},
    {"distinct": "c", "key": "t"},
    {"aggregate": "c", "pipeline": [{"$group": {"_id": "$g", "n": {"$sum": 1}}},
                                    {"$sort": {"_id": 1}}], "cursor": {}},
    {"update": "c", "updates": [{"q": {"g": 0}, "u": {"$inc": {"v": 1}}, "multi": True},
                                {"q": {"_id": 50}, "u": {"$set": {"v": 0}}, "upsert": True}]},
    {"findAndModify": "c", "query": {"_id": 1}, "update": {"$set": {"w": 1}}, "new": True},
    {"delete": "c", "deletes": [{"q": {"g": 1}, "limit": 0}]},
    {"insert": "c", "documents": [{"_id": 0}]},
    {"createIndexes": "c", "indexes": [{"key": {"g": 1}, "name": "g_1"}]},
    {"listIndexes": "c"},
    {"listCollections": 1},
    {"getMore": Int64(12345), "collection": "c"},
    {"frobnicate": 1},
    {"drop": "c"},
    {"insert": "d", "documents": [{"_id": 1}]},
    {"dropDatabase": 1},
    {"ping": 1},
]


def _normalized(value, db):
    if isinstance(value, dict):
        return {k: ("<open>" if k == "id" and v else _normalized(v, db))
                for k, v in value.items()}
    if isinstance(value, list):
        return [_normalized(v, db) for v in value]
    if isinstance(value, str):
        return value.replace(db, "<db>")
    return value


def test_commands_answer_the_same_over_op_msg_and_op_query(sets):
    rs = sets(9)
    with wire.connect(rs.members[0]) as s:
        by_query = [wire.command(s, "viaquery", SON(c)) for c in SAME_SEQUENCE]
        by_msg = [wire.msg_command(s, "viamsg", c) for c in SAME_SEQUENCE]
    assert [_normalized(d, "viaquery") for d in by_query] == \
        [_normalized(d, "viamsg") for d in by_msg]
    # And they did the work: counts, groups, errors where expected.
    assert by_msg[4]["n"] == 4 and by_msg[3]["cursor"]["id"] != 0
    assert by_msg[6]["cursor"]["firstBatch"] == [{"_id": 0, "n": 4}, {"_id": 1, "n": 3}]
    assert by_msg[10]["writeErrors"][0]["code"] == 11000
    assert [d.get("code") for d in by_msg[-6:]] == [43, 59, None, None, None, None]
    assert by_msg[-2]["dropped"] == "viamsg"
    log = rs.log()
    assert {e["op"] for e in ops(log, ns="viamsg.$cmd")} == {"OP_MSG"}
    assert {e["op"] for e in ops(log, ns="viaquery.$cmd")} == {"OP_QUERY"}


@pytest.mark.parametrize("wire_version,pref,code,errmsg", [
    (9, None, 13435, "not master and slaveOk=false"),
    (9, "primary", 13435, "not master and slaveOk=false"),
    (9, "secondaryPreferred", None, None),
    (17, None, 13435, "not primary and secondaryOk=false"),
    (17, "secondary", None, None),
])
def test_read_preference_decides_secondary_reads(sets, wire_version, pref, code, errmsg):
    cmd = SON([("find", "c")])
    if pref:
        cmd["$readPreference"] = {"mode": pref}
    doc = run(sets(wire_version), 1, "test", cmd)
    assert doc.get("code") == code and doc.get("errmsg") == errmsg


# ---------------------------------------------------------------- pymongo 3.11

def test_pymongo_crud_and_bulk_writes_over_op_msg(sets):
    rs = sets(9)
    with pymongo.MongoClient(rs.uri(), serverSelectionTimeoutMS=5000) as client:
        coll = client.test.items
        coll.insert_many([{"_id": i, "g": i % 3} for i in range(30)])
        r = coll.bulk_write([pymongo.UpdateMany({"g": 1}, {"$set": {"tag": "x"}}),
                             pymongo.DeleteMany({"g": 2}),
                             pymongo.InsertOne({"_id": 100, "g": 0})])
        assert (r.modified_count, r.deleted_count, r.inserted_count) == (10, 10, 1)
        assert coll.count_documents({"tag": "x"}) == 10
        assert coll.find_one({"_id": 4}) == {"_id": 4, "g": 1, "tag": "x"}
        groups = list(coll.aggregate([{"$group": {"_id": "$g", "n": {"$sum": 1}}},
                                      {"$sort": {"_id": 1}}]))
        assert groups == [{"_id": 0, "n": 11}, {"_id": 1, "n": 10}]
        doc = coll.find_one_and_update({"_id": 0}, {"$inc": {"v": 1}},
                                       return_document=pymongo.ReturnDocument.AFTER)
        assert doc == {"_id": 0, "g": 0, "v": 1}
    log = [e for e in rs.log() if e["command"] != "isMaster"]
    assert {e["op"] for e in log} == {"OP_MSG"}
    assert [e["sequences"] for e in ops(log, command="insert")] == [["documents"]] * 2
    assert [e["sequences"] for e in ops(log, command="update")] == [["updates"]]
    assert [e["sequences"] for e in ops(log, command="delete")] == [["deletes"]]


def test_pymongo_secondary_cursor_pages_on_its_member_and_closes_early(sets):
    rs = sets(9)
    rs.seed("test", "paged", [{"_id": i} for i in range(45)])
    with pymongo.MongoClient(rs.uri(readPreference="secondary"),
                             serverSelectionTimeoutMS=5000) as client:
        coll = client.test.paged
        assert [d["_id"] for d in coll.find().sort("_id", 1).batch_size(10)] == list(range(45))
        early = coll.find().batch_size(5)
        assert next(early)["_id"] == 0
        early.close()
    log = rs.log()
    finds = ops(log, command="find")
    assert len(finds) == 2 and all(e["op"] == "OP_MSG" for e in finds)
    members = {e["member"] for e in finds}
    assert members <= {1, 2}
    get_mores = ops(log, command="getMore")
    assert len(get_mores) == 4 and {e["member"] for e in get_mores} == {finds[0]["member"]}
    assert len({e["cursor_id"] for e in get_mores}) == 1
    kills = ops(log, command="killCursors")
    assert len(kills) == 1 and kills[0]["member"] == finds[1]["member"]
    assert kills[0]["op"] == "OP_MSG" and len(kills[0]["cursor_ids"]) == 1
    gone = run(rs, kills[0]["member"], "test", {"getMore": Int64(kills[0]["cursor_ids"][0]),
                                                "collection": "paged"})
    assert gone["code"] == 43


def test_pymongo_unacknowledged_writes_use_more_to_come(sets):
    rs = sets(9)
    with pymongo.MongoClient(rs.uri(w=0), serverSelectionTimeoutMS=5000) as client:
        coll = client.test.w0
        coll.insert_one({"_id": 1, "v": 1})
        coll.update_one({"_id": 1}, {"$set": {"v": 2}})
        coll.insert_one({"_id": 2})
        coll.delete_one({"_id": 2})
        harness.wait_until(lambda: ops(rs.log(), command="delete"), 5, what="the delete")
    writes = [e for e in rs.log() if e["command"] in ("insert", "update", "delete")]
    assert [(e["op"], e["command"]) for e in writes] == [
        ("OP_MSG", "insert"), ("OP_MSG", "update"), ("OP_MSG", "insert"), ("OP_MSG", "delete")]
    assert all(e["flags"] & wire.MORE_TO_COME for e in writes)
    assert rs.counters()[0]["replies"] < rs.counters()[0]["requests"]
    assert rs.data("test", "w0") == [{"_id": 1, "v": 2}]


@pytest.mark.parametrize("outcome", ["commit", "abort"])
def test_pymongo_transaction(sets, outcome):
    rs = sets(9)
    rs.seed("test", "txn", [{"_id": 1, "v": 0}])
    with pymongo.MongoClient(rs.uri(), serverSelectionTimeoutMS=5000) as client:
        coll = client.test.txn
        with client.start_session() as session:
            session.start_transaction()
            coll.insert_one({"_id": 2}, session=session)
            coll.update_one({"_id": 1}, {"$set": {"v": 1}}, session=session)
            # Not visible outside the transaction, nor (in this model) inside it.
            assert rs.data("test", "txn") == [{"_id": 1, "v": 0}]
            assert coll.find_one({"_id": 2}, session=session) is None
            if outcome == "commit":
                session.commit_transaction()
            else:
                session.abort_transaction()
    expected = [{"_id": 1, "v": 1}, {"_id": 2}] if outcome == "commit" else [{"_id": 1, "v": 0}]
    assert rs.data("test", "txn") == expected
    in_txn = [e for e in rs.log() if "txn" in e]
    assert [e["command"] for e in in_txn] == ["insert", "update", "find",
                                             outcome + "Transaction"]
    assert {e["member"] for e in in_txn} == {0} and len({e["txn"] for e in in_txn}) == 1
    assert in_txn[-1]["ns"] == "admin.$cmd" and "code" not in in_txn[-1]


@pytest.mark.parametrize("wire_version,mechanism,used", [
    (9, "SCRAM-SHA-256", "SCRAM-SHA-256"),
    (9, None, "SCRAM-SHA-256"),
    (9, "SCRAM-SHA-1", "SCRAM-SHA-1"),
    (6, None, "SCRAM-SHA-1"),
])
def test_pymongo_scram_login(replset_factory, wire_version, mechanism, used):
    rs = replset_factory(max_wire_version=wire_version, user="pellux", password="secret")
    with pymongo.MongoClient(rs.uri(authMechanism=mechanism, readPreference="secondary"),
                             serverSelectionTimeoutMS=5000) as client:
        client.test.c.insert_one({"a": 1})
        assert client.test.c.find_one({}, {"_id": 0}) == {"a": 1}
    log = rs.log()
    assert {e["mechanism"] for e in ops(log, command="saslStart")} == {used}
    served = ops(log, command="insert") + ops(log, command="find")
    assert len(served) == 2 and all(e["user"] == "pellux@admin" for e in served)
    assert all(e["op"] == "OP_MSG" for e in served)
    # From 4.4 on the conversation ends one round early when the driver asks.
    rounds = len(ops(log, command="saslContinue")) / len(ops(log, command="saslStart"))
    assert rounds == (1 if wire_version >= 9 else 2)


@pytest.mark.parametrize("mechanism,used", [(None, "SCRAM-SHA-256"), ("SCRAM-SHA-1", None)])
def test_pymongo_with_a_scram_sha256_only_user(replset_factory, mechanism, used):
    rs = replset_factory(max_wire_version=9, user="pellux", password="secret",
                         user_mechanisms=["SCRAM-SHA-256"])
    with pymongo.MongoClient(rs.uri(authMechanism=mechanism), serverSelectionTimeoutMS=5000) \
            as client:
        if used is None:
            with pytest.raises(OperationFailure) as info:
                client.test.c.find_one()
            assert info.value.code == 18
        else:
            client.test.c.insert_one({"a": 1})
    starts = ops(rs.log(), command="saslStart")
    assert starts and {e["mechanism"] for e in starts} == {mechanism or used}
    assert bool(ops(rs.log(), command="insert", user="pellux@admin")) == (used is not None)


def test_pymongo_scram_sha256_wrong_password(replset_factory):
    rs = replset_factory(max_wire_version=9, user="pellux", password="secret")
    uri = "mongodb://pellux:wrong@%s/?authMechanism=SCRAM-SHA-256" % rs.members[0]
    with pytest.raises(OperationFailure) as info:
        pymongo.MongoClient(uri, directConnection=True,
                            serverSelectionTimeoutMS=5000).test.c.find_one()
    assert info.value.code == 18


# ---------------------------------------------------------------- SCRAM-SHA-256 on the wire

@pytest.mark.parametrize("iterations,skip_empty", [(None, True), (None, False), (4096, True)])
def test_scram_sha256_conversation(replset_factory, iterations, skip_empty):
    """Salted from the password itself (no MD5 step), HMAC-SHA-256, 15000
    iterations unless configured."""
    rs = replset_factory(max_wire_version=9, user="pellux", password="secret",
                         scram_sha256_iterations=iterations)
    nonce = base64.b64encode(os.urandom(18)).decode()
    bare = "n=pellux,r=" + nonce
    start = SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-256"),
                 ("payload", ("n,," + bare).encode()), ("autoAuthorize", 1)])
    if skip_empty:
        start["options"] = {"skipEmptyExchange": True}
    with wire.connect(rs.members[0]) as s:
        first = wire.msg_command(s, "admin", start)
        server_first = first["payload"].decode()
        fields = dict(f.split("=", 1) for f in server_first.split(","))
        assert fields["r"].startswith(nonce) and int(fields["i"]) == (iterations or 15000)
        salted = hashlib.pbkdf2_hmac("sha256", b"secret", base64.b64decode(fields["s"]),
                                     int(fields["i"]))
        without_proof = "c=biws,r=" + fields["r"]
        auth_msg = ",".join([bare, server_first, without_proof]).encode()
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        signature = hmac.new(hashlib.sha256(client_key).digest(), auth_msg,
                             hashlib.sha256).digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature)))
        second = wire.msg_command(s, "admin", SON([
            ("saslContinue", 1), ("conversationId", first["conversationId"]),
            ("payload", (without_proof + ",p=" + proof.decode()).encode())]))
        server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
        expected = base64.b64encode(hmac.new(server_key, auth_msg, hashlib.sha256).digest())
        assert second["payload"] == b"v=" + expected and second["done"] is skip_empty
        if not skip_empty:
            assert wire.msg_command(s, "test", {"find": "c"})["code"] == 13
            third = wire.msg_command(s, "admin", SON([("saslContinue", 1),
                                                      ("conversationId", 1),
                                                      ("payload", b"")]))
            assert third["done"] is True
        assert wire.msg_command(s, "test", {"find": "c"})["ok"] == 1.0


def test_scram_sha256_needs_wire_7(replset_factory):
    rs = replset_factory(max_wire_version=6, user="pellux", password="secret")
    doc = run(rs, 0, "admin", SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-256"),
                                   ("payload", b"n,,n=pellux,r=abc")]))
    assert (doc["ok"], doc["code"]) == (0.0, 2)


# ---------------------------------------------------------------- transactions on the wire

def _txn(cmd, lsid, number, start=False):
    cmd = SON(cmd)
    cmd["lsid"] = {"id": lsid}
    cmd["txnNumber"] = Int64(number)
    if start:
        cmd["startTransaction"] = True
    cmd["autocommit"] = False
    return cmd


def test_transaction_rules(sets):
    rs = sets(9)
    rs.seed("test", "t", [{"_id": 1}])
    lsid = Binary(os.urandom(16), 4)
    with wire.connect(rs.members[0]) as s:
        def cmd(db, c):
            return wire.msg_command(s, db, c)

        def no_such(number):
            doc = cmd("admin", _txn({"commitTransaction": 1}, lsid, number))
            return (doc["code"], doc["errorLabels"]) == (251, ["TransientTransactionError"])

        assert cmd("test", _txn({"insert": "t", "documents": [{"_id": 2}]}, lsid, 1,
                                start=True))["n"] == 1
        found = cmd("test", _txn({"find": "t"}, lsid, 1))["cursor"]["firstBatch"]
        assert found == [{"_id": 1}]
        assert rs.state()["members"][0]["transactions"] == 1
        assert cmd("admin", _txn({"commitTransaction": 1}, lsid, 1))["ok"] == 1.0
        assert rs.data("test", "t") == [{"_id": 1}, {"_id": 2}]
        # A retried commit answers the same; an abort after it is refused.
        assert cmd("admin", _txn({"commitTransaction": 1}, lsid, 1))["ok"] == 1.0
        assert cmd("admin", _txn({"abortTransaction": 1}, lsid, 1))["code"] == 251
        # A write error aborts the transaction, and so does a command that may
        # not run inside one.
        dup = cmd("test", _txn({"insert": "t", "documents": [{"_id": 3}, {"_id": 1}]},
                               lsid, 2, start=True))
        assert dup["n"] == 1 and dup["writeErrors"][0]["code"] == 11000
        assert no_such(2)
        cmd("test", _txn({"delete": "t", "deletes": [{"q": {}, "limit": 0}]}, lsid, 3,
                         start=True))
        assert cmd("test", _txn({"count": "t"}, lsid, 3))["code"] == 263
        assert no_such(3)
        assert cmd("test", _txn({"find": "t"}, lsid, 1, start=True))["code"] == 225
        # Outside any transaction the session's plain writes apply at once.
        plain = SON([("insert", "t"), ("documents", [{"_id": 4}]), ("lsid", {"id": lsid}),
                     ("txnNumber", Int64(4))])
        assert cmd("test", plain)["n"] == 1
    assert rs.data("test", "t") == [{"_id": 1}, {"_id": 2}, {"_id": 4}]


@pytest.mark.parametrize("wire_version,member,command,code,code_name", [
    (9, 1, "insert", 10107, "NotMaster"),
    (17, 1, "insert", 10107, "NotWritablePrimary"),
    (17, 1, "commitTransaction", 10107, "NotWritablePrimary"),
    (6, 0, "insert", 40415, "Location40415"),
    (6, 0, "commitTransaction", 59, "CommandNotFound"),
    (9, 0, "commitTransaction", 251, "NoSuchTransaction"),
    (5, 0, "commitTransaction", 59, "CommandNotFound"),
])
def test_transaction_refusals(sets, wire_version, member, command, code, code_name):
    lsid = Binary(os.urandom(16), 4)
    cmd = ({"insert": "t", "documents": [{"_id": 1}]} if command == "insert"
           else {command: 1})
    rs = sets(wire_version)
    doc = run(rs, member, "test" if command == "insert" else "admin",
              _txn(cmd, lsid, 1, start=command == "insert"))
    assert (doc["ok"], doc["code"], doc["codeName"]) == (0.0, code, code_name)
    assert rs.data("test", "t") == []


def test_a_new_primary_knows_no_old_transaction(replset_factory):
    rs = replset_factory(max_wire_version=9)
    lsid = Binary(os.urandom(16), 4)
    doc = run(rs, 0, "test", _txn({"insert": "t", "documents": [{"_id": 1}]}, lsid, 1,
                                  start=True))
    assert doc["ok"] == 1.0
    rs.elect(1, close_connections=False)
    assert run(rs, 0, "admin", _txn({"commitTransaction": 1}, lsid, 1))["code"] == 10107
    assert run(rs, 1, "admin", _txn({"commitTransaction": 1}, lsid, 1))["code"] == 251
    assert rs.data("test", "t") == []


# ---------------------------------------------------------------- legacy opcodes from 5.1 on

LEGACY_REQUESTS = {
    "OP_QUERY find command": wire.op_query("test.$cmd", {"find": "leg"}),
    "OP_QUERY on a collection": wire.op_query("test.leg", {}),
    "OP_GET_MORE": wire.op_get_more("test.leg", 12345),
    "OP_INSERT": wire.op_insert("test.leg", [{"_id": 9}]),
    "OP_UPDATE": wire.op_update("test.leg", {"_id": 1}, {"$set": {"x": 1}}),
    "OP_DELETE": wire.op_delete("test.leg", {"_id": 1}),
    "OP_KILL_CURSORS": wire.op_kill_cursors([12345]),
}
NO_REPLY = ("OP_INSERT", "OP_UPDATE", "OP_DELETE", "OP_KILL_CURSORS")


@pytest.mark.parametrize("name", sorted(LEGACY_REQUESTS))
@pytest.mark.parametrize("wire_version", [14, 17, 21])
def test_legacy_opcodes_refused_from_5_1(sets, wire_version, name):
    rs = sets(wire_version)
    rs.seed("test", "leg", [{"_id": 1}])
    with wire.connect(rs.members[0]) as s:
        s.sendall(LEGACY_REQUESTS[name])
        if name in NO_REPLY:
            assert wire.closed_by_peer(s)
        else:
            reply = wire.read_reply(s)
    assert rs.data("test", "leg") == [{"_id": 1}]
    entry = rs.log()[-1]
    if name in NO_REPLY:
        assert entry["closed"] is True
        assert entry["errmsg"] == "%s is no longer supported" % name
    elif name == "OP_QUERY find command":
        assert not reply.flags & 2 and reply.doc == {
            "ok": 0.0, "errmsg": "Unsupported OP_QUERY command: find. " + REMOVAL,
            "code": 352, "codeName": "UnsupportedOpQueryCommand"}
        assert (entry["command"], entry["code"]) == ("find", 352)
    else:
        opname = name.split()[0]
        assert reply.flags == 2 and reply.cursor_id == 0
        assert reply.doc == {"$err": "%s is no longer supported. %s" % (opname, REMOVAL),
                             "code": 5739101, "ok": 0.0}


@pytest.mark.parametrize("name", sorted(LEGACY_REQUESTS))
def test_wire_13_still_serves_legacy_opcodes(sets, name):
    rs = sets(13)
    rs.seed("test", "leg", [{"_id": 1}])
    with wire.connect(rs.members[0]) as s:
        s.sendall(LEGACY_REQUESTS[name])
        if name in NO_REPLY:
            # Handled in order: once the ping is answered, so was the request.
            assert wire.command(s, "admin", {"ping": 1})["ok"] == 1.0
        else:
            reply = wire.read_reply(s)
    expected_data = {"OP_INSERT": [{"_id": 1}, {"_id": 9}], "OP_UPDATE": [{"_id": 1, "x": 1}],
                     "OP_DELETE": []}.get(name, [{"_id": 1}])
    assert rs.data("test", "leg") == expected_data
    if name == "OP_QUERY find command":
        assert reply.doc["cursor"]["firstBatch"] == [{"_id": 1}]
    elif name == "OP_QUERY on a collection":
        assert reply.docs == [{"_id": 1}]
    elif name == "OP_GET_MORE":
        assert reply.flags & 1


# Every OP_QUERY command a driver or a proxy might still send, and whether a
# member from 5.1 on takes it: only the handshake.  (mongod still lets saslStart,
# saslContinue, buildinfo, authenticate and _isSelf through as deprecated; the
# simulator refuses them already.)
OP_QUERY_COMMANDS = [
    ("isMaster", True), ("ismaster", True), ("hello", True),
    ("ISMASTER", False), ("ping", False), ("insert", False), ("buildInfo", False),
    ("buildinfo", False), ("saslStart", False), ("saslContinue", False),
    ("authenticate", False), ("_isSelf", False), ("getLastError", False),
]


@pytest.mark.parametrize("command,allowed", OP_QUERY_COMMANDS)
@pytest.mark.parametrize("wire_version", [13, 14, 17, 21])
def test_op_query_commands_from_5_1(sets, wire_version, command, allowed):
    rs = sets(wire_version)
    with wire.connect(rs.members[0]) as s:
        reply = wire.roundtrip(s, wire.op_query("admin.$cmd", {command: 1}, request_id=5))
        # Answered, and the connection stays usable.
        assert wire.command(s, "admin", {"isMaster": 1})["ok"] == 1.0
    assert reply.response_to == 5 and not reply.flags & 2 and len(reply.docs) == 1
    entry = [e for e in rs.log() if e["op"] == "OP_QUERY"][0]
    if allowed or wire_version < 14:
        assert reply.doc.get("code") != 352
        if allowed:
            assert reply.doc["ok"] == 1.0
    else:
        assert reply.doc == {
            "ok": 0.0, "errmsg": "Unsupported OP_QUERY command: %s. %s" % (command, REMOVAL),
            "code": 352, "codeName": "UnsupportedOpQueryCommand"}
        assert entry["code"] == 352


@pytest.mark.parametrize("wire_version,over_op_msg,served", [
    (13, False, True), (13, True, True),
    (14, False, False), (17, False, False), (21, False, False),
    (14, True, True), (17, True, True), (21, True, True),
])
def test_login_from_5_1_needs_op_msg(replset_factory, wire_version, over_op_msg, served):
    rs = replset_factory(max_wire_version=wire_version, user="pellux", password="secret")
    start = SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-256"),
                 ("payload", b"n,,n=pellux,r=fixednonce"), ("autoAuthorize", 1)])
    with wire.connect(rs.members[0]) as s:
        if over_op_msg:
            doc = wire.msg_command(s, "admin", start)
        else:
            doc = wire.command(s, "admin", start)
    if served:
        assert doc["ok"] == 1.0 and doc["payload"].startswith(b"r=fixednonce")
    else:
        assert (doc["ok"], doc["code"]) == (0.0, 352)
        assert doc["errmsg"].startswith("Unsupported OP_QUERY command: saslStart. ")
    assert ops(rs.log(), command="saslStart")[0]["op"] == ("OP_MSG" if over_op_msg
                                                          else "OP_QUERY")


def test_a_query_failure_fault_never_answers_a_refused_op_query(sets):
    rs = sets(17)
    rs.query_failure("find", count=1)
    with wire.connect(rs.members[0]) as s:
        reply = wire.roundtrip(s, wire.op_query("test.$cmd", {"find": "c"}))
    assert not reply.flags & 2 and reply.doc["code"] == 352
    [entry] = rs.log()
    assert entry["code"] == 352 and "query_failure" not in entry


# ---------------------------------------------------------------- today's Node.js driver

NODE_EXPECTED = {
    "insertedCount": 25, "updateOne": 1, "updateMany": 8, "upserted": 99, "deleteOne": 1,
    "bulk": [1, 1, 2],
    "ids": [0, 1] + list(range(4, 24)) + [50, 99],
    "count": 7,
    "groups": [{"_id": None, "n": 1}, {"_id": 0, "n": 7}, {"_id": 1, "n": 8},
               {"_id": 2, "n": 8}],
    "found": {"_id": 0, "i": 0, "g": 0, "tag": "a", "seen": True},
    "distinct": ["a", "b"], "index": "g_1", "indexes": ["_id_", "g_1"], "ping": 1,
}


@pytest.mark.parametrize("wire_version,direct,auth", [
    (17, True, False), (17, False, True), (21, True, True), (21, False, False),
])
def test_node_driver(replset_factory, node_driver, wire_version, direct, auth):
    rs = replset_factory(max_wire_version=wire_version,
                         **({"user": "pellux", "password": "secret"} if auth else {}))
    if direct:
        creds = "pellux:secret@" if auth else ""
        uri = "mongodb://%s%s/?directConnection=true" % (creds, rs.members[0])
    else:
        uri = rs.uri(authMechanism=None)
    env = {k: v for k, v in os.environ.items() if k != "NODE_PATH"}
    done = subprocess.run(["node", "crud_probe.js", uri, "probe"], cwd=NODE_DIR, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    out = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
    assert done.returncode == 0 and "fatal" not in out, done.stdout + done.stderr
    assert out.pop("driver") == node_driver
    assert out == NODE_EXPECTED
    log = rs.log()
    assert {e["op"] for e in log} == {"OP_QUERY", "OP_MSG"}
    assert {e["command"] for e in ops(log, op="OP_QUERY")} == {"isMaster"}
    find = ops(log, command="find")
    get_mores = ops(log, command="getMore")
    # 24 documents in batches of 4, then 4 groups in batches of 1.
    assert len(find) == 1 and len(get_mores) == 5 + 3
    assert {e["member"] for e in get_mores} == {find[0]["member"]} == {0}
    if auth:
        assert {e["mechanism"] for e in ops(log, command="saslStart")} == {"SCRAM-SHA-256"}
        assert all(e["user"] == "pellux@admin" for e in ops(log, command="insert"))


# ---------------------------------------------------------------- strict parsers, mixed sets

@pytest.mark.parametrize("cmd,field", [
    (SON([("find", "c"), ("$orderby", {"a": 1})]), "FindCommandRequest.$orderby"),
    (SON([("find", "c"), ("snapshot", True)]), "FindCommandRequest.snapshot"),
    (SON([("getMore", Int64(5)), ("collection", "c"), ("ntoreturn", 3)]), "getMore.ntoreturn"),
    (SON([("insert", "c"), ("documents", [{}]), ("continueOnError", True)]),
     "insert.continueOnError"),
])
@pytest.mark.parametrize("wire_version", [17, 21])
def test_strict_parsers_refuse_unknown_fields_from_5_1(sets, wire_version, cmd, field):
    rs = sets(wire_version)
    doc = run(rs, 0, "test", cmd)
    assert doc["ok"] == 0 and doc["code"] == 40415
    assert doc["errmsg"] == "BSON field '%s' is an unknown field." % field


def test_known_find_options_are_taken_from_5_1(sets):
    rs = sets(17)
    run(rs, 0, "test", {"insert": "c", "documents": [{"_id": 1}, {"_id": 2}]})
    doc = run(rs, 0, "test", SON([("find", "c"), ("filter", {}), ("sort", {"_id": -1}),
                                  ("hint", {"_id": 1}), ("comment", "x"), ("maxTimeMS", 100),
                                  ("showRecordId", False), ("noCursorTimeout", True)]))
    assert doc["ok"] == 1 and [d["_id"] for d in doc["cursor"]["firstBatch"]] == [2, 1]


def test_members_of_one_set_may_differ_in_wire_version(replset_factory):
    rs = replset_factory(member_wire_versions=[5, 17, 17])
    wires = []
    for node in rs.members:
        with wire.connect(node) as s:
            wires.append(wire.command(s, "admin", {"isMaster": 1})["maxWireVersion"])
    assert wires == [5, 17, 17]
    # The 3.4 member takes the legacy forms and closes on an OP_MSG; the others refuse
    # OP_QUERY commands.
    with wire.connect(rs.members[0]) as s:
        assert wire.command(s, "admin", {"ping": 1})["ok"] == 1
        s.sendall(wire.op_msg({"ping": 1, "$db": "admin"}))
        assert wire.closed_by_peer(s)
    with wire.connect(rs.members[1]) as s:
        assert wire.command(s, "admin", {"ping": 1})["code"] == 352
        assert wire.msg_command(s, "admin", {"ping": 1})["ok"] == 1
