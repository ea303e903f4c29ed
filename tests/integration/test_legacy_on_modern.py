"""Applications on old drivers against sets of MongoDB 5.1 and later, whose members take
only OP_MSG (and OP_QUERY isMaster for the handshake): with clientMaxWireVersion 5,
pymongo 3.11 speaks the legacy protocol (OP_QUERY commands, w=0 writes as the legacy
opcodes) to Pellux, which translates each request per member connection. The raw legacy
forms (OP_QUERY queries with modifiers, OP_GET_MORE, the write opcodes followed by
getLastError, OP_KILL_CURSORS) are driven by hand; a set in the middle of an upgrade
serves both forms."""

import pymongo
import pytest
from bson import SON
from pymongo.cursor import CursorType
from pymongo.errors import BulkWriteError
from pymongo.write_concern import WriteConcern

import harness
import mongowire as wire

QUERY_FAILURE = 2
CURSOR_NOT_FOUND = 1
EXHAUST = 64


def client(proxy, **kw):
    return pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000, **kw)


def since(rs, start):
    return [e for e in rs.log() if e["seq"] > start]


def last_seq(rs):
    log = rs.log()
    return log[-1]["seq"] if log else 0


def client_traffic_is_op_msg(rs, members=None):
    """Every request the members saw, but handshakes and Pellux's own refreshes and
    logins (which 5.1+ members take as OP_QUERY isMaster or as OP_MSG), was an OP_MSG."""
    odd = [e for e in rs.log()
           if (members is None or e["member"] in members) and e["op"] != "OP_MSG"
           and e["command"] not in ("isMaster", "ismaster")]
    return odd


@pytest.fixture(params=[17, 21], ids=["wire17", "wire21"])
def modern(request, replset_factory, store_settings, pellux):
    rs = replset_factory(max_wire_version=request.param)
    store_settings("legacy", rs, clientMaxWireVersion=5)
    return rs, pellux("legacy")


def test_pymongo_3_11_everyday_workload_at_wire_5(modern):
    rs, proxy = modern
    c = client(proxy)
    try:
        hello = c.admin.command("isMaster")
        assert hello["maxWireVersion"] == 5 and hello["ismaster"] is True
        assert "logicalSessionTimeoutMinutes" not in hello
        coll = c.test.items
        coll.insert_many([{"_id": i, "g": i % 3} for i in range(30)])
        assert coll.update_many({"g": 1}, {"$set": {"t": "x"}}).modified_count == 10
        assert coll.delete_many({"g": 2}).deleted_count == 10
        assert coll.replace_one({"_id": 0}, {"g": 0, "r": 1}).matched_count == 1

        # Bulk writes with a duplicate key: ordered stops there, unordered goes on.
        with pytest.raises(BulkWriteError) as ordered:
            coll.insert_many([{"_id": 500}, {"_id": 0}, {"_id": 501}], ordered=True)
        assert ordered.value.details["nInserted"] == 1
        assert ordered.value.details["writeErrors"][0]["code"] == 11000
        with pytest.raises(BulkWriteError) as unordered:
            coll.insert_many([{"_id": 502}, {"_id": 0}, {"_id": 503}], ordered=False)
        assert unordered.value.details["nInserted"] == 2
        assert coll.count_documents({"_id": {"$in": [500, 501, 502, 503]}}) == 3

        # A cursor paged to its end on the secondary that opened it.
        start = last_seq(rs)
        ids = [d["_id"] for d in coll.find({"g": {"$in": [0, 1]}}, batch_size=3).sort("_id", 1)]
        assert ids == sorted(i for i in range(30) if i % 3 != 2)
        log = since(rs, start)
        [find] = [e for e in log if e["command"] == "find"]
        get_mores = [e for e in log if e["command"] == "getMore"]
        assert len(get_mores) == 6 and find["member"] != 0
        assert {e["host"] for e in get_mores} == {find["host"]}

        # Exhaust: the legacy stream, fed by getMores Pellux sends.
        exhausted = list(coll.find({"g": {"$in": [0, 1]}}, batch_size=4,
                                   cursor_type=CursorType.EXHAUST).sort("_id", 1))
        assert [d["_id"] for d in exhausted] == ids

        assert list(coll.aggregate([{"$match": {"g": {"$in": [0, 1]}}},
                                    {"$group": {"_id": "$g", "n": {"$sum": 1}}},
                                    {"$sort": {"_id": 1}}])) == [
            {"_id": 0, "n": 10}, {"_id": 1, "n": 10}]
        assert c.test.command("count", "items", query={"g": 1})["n"] == 10
        assert sorted(coll.distinct("g")) == [0, 1]
        coll.create_index([("g", 1)], name="g_1")
        assert "g_1" in coll.index_information()

        # w=0 writes go as the legacy opcodes; the read after them finds them done.
        fire = coll.with_options(write_concern=WriteConcern(w=0))
        fire.insert_one({"_id": 300, "g": 7})
        fire.update_one({"_id": 300}, {"$set": {"u": 1}})
        fire.delete_one({"_id": 1})
        primary = coll.with_options(read_preference=pymongo.ReadPreference.PRIMARY)
        assert primary.find_one({"_id": 300}) == {"_id": 300, "g": 7, "u": 1}
        assert primary.find_one({"_id": 1}) is None

        # A cursor closed early is killed on the member that holds it.
        start = last_seq(rs)
        cur = coll.find({}, batch_size=2)
        next(cur)
        cur.close()
        log = since(rs, start)
        [find] = [e for e in log if e["command"] == "find"]
        [kill] = [e for e in log if e["command"] == "killCursors"]
        assert kill["host"] == find["host"]
    finally:
        c.close()
    assert client_traffic_is_op_msg(rs) == []
    assert proxy.alive()


def get_last_error(sock, db="test", request_id=99, **wc):
    cmd = SON([("getlasterror", 1)] + list(wc.items()))
    return wire.command(sock, db, cmd, request_id=request_id)


# Raw legacy requests, each with what the client must read back. `before` seeds the
# collection through the same socket.
SEED = [{"_id": i, "v": 10 - i} for i in range(6)]


def check_query_modifiers(sock, rs):
    reply = wire.roundtrip(sock, wire.op_query(
        "test.raw", SON([("$query", {"v": {"$gte": 6}}), ("$orderby", {"v": 1}),
                         ("$hint", {"_id": 1}), ("$comment", "legacy"), ("$maxTimeMS", 5000)]),
        n_return=0, fields={"v": 1}))
    assert reply.flags & QUERY_FAILURE == 0
    assert [d["v"] for d in reply.docs] == [6, 7, 8, 9, 10]
    assert reply.cursor_id == 0
    finds = [e for e in rs.log() if e["command"] == "find"]
    assert finds and finds[-1]["op"] == "OP_MSG"


def check_get_more(sock, rs):
    first = wire.roundtrip(sock, wire.op_query("test.raw", {}, n_return=2))
    assert len(first.docs) == 2 and first.cursor_id != 0
    more = wire.roundtrip(sock, wire.op_get_more("test.raw", first.cursor_id, n_return=3))
    assert [d["_id"] for d in more.docs] == [2, 3, 4] and more.cursor_id == first.cursor_id
    rest = wire.roundtrip(sock, wire.op_get_more("test.raw", first.cursor_id))
    assert [d["_id"] for d in rest.docs] == [5] and rest.cursor_id == 0
    gone = wire.roundtrip(sock, wire.op_get_more("test.raw", first.cursor_id))
    assert gone.flags & CURSOR_NOT_FOUND and gone.docs == []


def check_negative_limit(sock, rs):
    reply = wire.roundtrip(sock, wire.op_query("test.raw", {}, n_return=-3))
    assert len(reply.docs) == 3 and reply.cursor_id == 0


def check_insert_and_get_last_error(sock, rs):
    sock.sendall(wire.op_insert("test.raw", [{"_id": 100}], request_id=7))
    gle = get_last_error(sock)
    assert gle["ok"] == 1 and gle["err"] is None and gle["n"] == 0
    sock.sendall(wire.op_insert("test.raw", [{"_id": 100}, {"_id": 101}], request_id=8))
    gle = get_last_error(sock)
    assert gle["code"] == 11000 and "E11000" in gle["err"] and gle["ok"] == 1
    # ContinueOnError: the documents after the duplicate go in all the same.
    sock.sendall(wire.op_insert("test.raw", [{"_id": 100}, {"_id": 102}], flags=1))
    assert get_last_error(sock)["code"] == 11000
    ids = [d["_id"] for d in wire.roundtrip(sock, wire.op_query(
        "test.raw", {"_id": {"$gte": 100}}, n_return=0)).docs]
    assert ids == [100, 102]


def check_update_upsert(sock, rs):
    # The getLastError behind the write in the same packet gives the write its concern.
    sock.sendall(wire.op_update("test.raw", {"_id": 200}, {"$set": {"v": 1}}, flags=1) +
                 wire.op_query("test.$cmd", SON([("getlasterror", 1), ("w", 1),
                                                 ("wtimeout", 1000)]), request_id=9))
    gle = wire.read_reply(sock).doc
    assert gle["n"] == 1 and gle["updatedExisting"] is False and gle["upserted"] == 200
    [update] = [e for e in rs.log() if e["command"] == "update"][-1:]
    assert update["op"] == "OP_MSG"
    sock.sendall(wire.op_update("test.raw", {"v": {"$lt": 8}}, {"$set": {"m": 1}}, flags=2))
    gle = get_last_error(sock)
    assert gle["n"] == 4 and gle["updatedExisting"] is True  # v 7, 6, 5 and the upserted 1


def check_delete(sock, rs):
    sock.sendall(wire.op_delete("test.raw", {"v": {"$gte": 9}}, flags=1))
    assert get_last_error(sock)["n"] == 1
    sock.sendall(wire.op_delete("test.raw", {"v": {"$gte": 9}}))
    assert get_last_error(sock)["n"] == 1


def check_kill_cursors(sock, rs):
    first = wire.roundtrip(sock, wire.op_query("test.raw", {}, n_return=2))
    assert first.cursor_id != 0
    sock.sendall(wire.op_kill_cursors([first.cursor_id]))
    # No reply; the cursor is gone on its member.
    after = wire.roundtrip(sock, wire.op_get_more("test.raw", first.cursor_id))
    assert after.flags & CURSOR_NOT_FOUND
    kills = [e for e in rs.log() if e["command"] == "killCursors"]
    assert kills and kills[-1]["op"] == "OP_MSG"


def check_system_indexes(sock, rs):
    sock.sendall(wire.op_insert("test.system.indexes", [
        {"ns": "test.raw", "key": {"v": 1}, "name": "v_1"}]))
    assert get_last_error(sock)["err"] is None
    [create] = [e for e in rs.log() if e["command"] == "createIndexes"][-1:]
    assert create["op"] == "OP_MSG"
    cmd = wire.command(sock, "test", {"listIndexes": "raw"})
    assert "v_1" in [i["name"] for i in cmd["cursor"]["firstBatch"]]


def check_snapshot_refused(sock, rs):
    reply = wire.roundtrip(sock, wire.op_query("test.raw", {"$query": {}, "$snapshot": True}))
    assert reply.flags & QUERY_FAILURE and "$snapshot" in reply.doc["$err"]


def check_explain(sock, rs):
    reply = wire.roundtrip(sock, wire.op_query("test.raw", {"$query": {"v": 7},
                                                            "$explain": True}))
    assert reply.flags & QUERY_FAILURE == 0 and len(reply.docs) == 1
    assert "queryPlanner" in reply.doc


def check_getnonce(sock, rs):
    doc = wire.command(sock, "admin", {"getnonce": 1})
    assert doc["ok"] == 1 and len(doc["nonce"]) == 16


def check_exhaust(sock, rs):
    sock.sendall(wire.op_query("test.raw", {}, flags=EXHAUST, n_return=2, request_id=40))
    replies = [wire.read_reply(sock)]
    while replies[-1].cursor_id != 0:
        replies.append(wire.read_reply(sock))
    # Each reply answers the one before, the first one the query.
    assert replies[0].response_to == 40
    for a, b in zip(replies, replies[1:]):
        assert b.response_to == a.request_id
    assert [d["_id"] for r in replies for d in r.docs] == list(range(6))


RAW_CASES = [check_query_modifiers, check_get_more, check_negative_limit,
             check_insert_and_get_last_error, check_update_upsert, check_delete,
             check_kill_cursors, check_system_indexes, check_snapshot_refused, check_explain,
             check_getnonce, check_exhaust]


@pytest.fixture(scope="module", params=[17, 21], ids=["wire17", "wire21"])
def modern_shared(request, tmp_path_factory):
    """One set and one Pellux per wire version for the table below, the set's data and
    log cleared before each case (the cases use fresh client connections)."""
    table = harness.TableService()
    rs = proxy = None
    try:
        rs = harness.ReplSet(max_wire_version=request.param)
        harness.store_settings(table, "legacy", rs, None, clientMaxWireVersion=5)
        proxy = harness.Pellux("legacy", table, str(tmp_path_factory.mktemp("pellux")))
        yield rs, proxy
    finally:
        for item in (proxy, rs, table):
            if item is not None:
                item.stop()


@pytest.mark.parametrize("case", RAW_CASES, ids=[c.__name__[6:] for c in RAW_CASES])
def test_raw_legacy_forms(modern_shared, case):
    rs, proxy = modern_shared
    rs.reset(data=True)
    with wire.connect(proxy.address) as sock:
        sock.sendall(wire.op_insert("test.raw", SEED))
        assert get_last_error(sock)["err"] is None
        case(sock, rs)
        # The session is still usable after the case.
        assert wire.command(sock, "admin", {"ping": 1})["ok"] == 1
    assert client_traffic_is_op_msg(rs) == []
    assert proxy.alive()


def test_mixed_set_serves_both_forms(replset_factory, store_settings, pellux):
    # The primary still runs 3.4 (wire 5); the secondaries have moved to wire 17.
    rs = replset_factory(member_wire_versions=[5, 17, 17])
    store_settings("mixed", rs, clientMaxWireVersion=5)
    proxy = pellux("mixed")
    c = client(proxy)
    try:
        coll = c.test.mixed
        coll.insert_many([{"_id": i} for i in range(10)])
        fire = coll.with_options(write_concern=WriteConcern(w=0))
        fire.insert_one({"_id": 10})
        assert [d["_id"] for d in coll.find({}, batch_size=4).sort("_id", 1)] == list(range(11))
        assert c.test.command("count", "mixed")["n"] == 11
    finally:
        c.close()
    log = rs.log()
    legacy_writes = [e for e in log if e["member"] == 0 and e["command"] == "insert"]
    assert legacy_writes and all(e["op"] == "OP_QUERY" for e in legacy_writes)
    assert [e for e in log if e["member"] == 0 and e["op"] == "OP_INSERT"]
    reads = [e for e in log if e["member"] != 0 and e["command"] in ("find", "getMore")]
    assert reads and all(e["op"] == "OP_MSG" for e in reads)
    assert client_traffic_is_op_msg(rs, members={1, 2}) == []
    assert proxy.alive()
