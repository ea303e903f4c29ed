"""The bridge: with clientMaxWireVersion above the members' wire version, Pellux's
handshake advertises the setting, drivers speak OP_MSG to Pellux, and Pellux speaks
OP_QUERY commands to 3.4 members (the simulator's default, wire 5) and turns their
OP_REPLYs back into OP_MSG replies.  Driven by the pinned npm mongodb 6 and 7, by mongosh 2
(its --file and --eval modes), by pymongo 3.11 and by hand-built messages; the members'
request logs show what reached them."""

import json
import os
import socket
import subprocess

import bson
import pymongo
import pytest
from bson.binary import Binary
from bson.int64 import Int64
from bson.son import SON
from bson.timestamp import Timestamp
from pymongo.errors import BulkWriteError, DuplicateKeyError
from pymongo.write_concern import WriteConcern

import e2e
import harness
import mongowire as wire

NODE_ROOT = os.path.join(harness.REPO_ROOT, "tests", "integration", "node")
NODE_FOLDERS = {"modern": os.path.join(NODE_ROOT, "modern"),   # npm mongodb 6
                "wire9": os.path.join(NODE_ROOT, "wire9")}     # npm mongodb 7, mongosh 2
BRIDGE_PROBE = os.path.join(NODE_ROOT, "bridge_probe.js")
MONGOSH_PROBE = os.path.join(NODE_ROOT, "mongosh_probe.js")
LOOPBACK_GUARD = os.path.join(NODE_ROOT, "loopback_only.js")
MONGOSH = os.path.join(NODE_FOLDERS["wire9"], "node_modules", ".bin", "mongosh")
BRIDGE_WIRE = 8       # enough for npm mongodb 6 and pymongo
TODAY_WIRE = 9        # what npm mongodb 7, mongoose 9 and mongosh 2 need at least
MEMBER_MAX_MESSAGE = 48000000     # what the simulated members report
MEMBER_MAX_BSON = 16 * 1024 * 1024
# Fields that mean nothing to a 3.4 member and must never reach one.
DROPPED = {"$db", "lsid", "$clusterTime", "txnNumber", "apiVersion", "apiStrict",
           "apiDeprecationErrors", "$readPreference", "autocommit", "startTransaction"}
LSID = {"id": Binary(b"\x42" * 16, 4)}
CLUSTER_TIME = SON([("clusterTime", Timestamp(1700000000, 1)),
                    ("signature", SON([("hash", Binary(b"\x00" * 20)),
                                       ("keyId", Int64(0))]))])


def ops(log, **want):
    return [e for e in log if all(e.get(k) == v for k, v in want.items())]


def member_of(rs, entry):
    return rs.members.index(entry["host"])


def client_commands(rs, since=0):
    """Log entries of the commands that came from clients (not Pellux's own handshakes
    and refreshes), after seq `since`."""
    return [e for e in rs.log() if e["seq"] > since and e.get("command") not in
            (None, "isMaster", "ismaster", "buildinfo", "saslStart", "saslContinue")]


def assert_only_op_query(rs, log=None):
    """Nothing but OP_QUERY reached the members, and no command carried a field a 3.4
    member does not know."""
    log = rs.log() if log is None else log
    assert {e["op"] for e in log} == {"OP_QUERY"}, sorted({e["op"] for e in log})
    leaked = [(e["command"], sorted(DROPPED & set(e.get("keys", []) +
                                                  (e.get("wrapper_keys") or []))))
              for e in log if DROPPED & set(e.get("keys", []) + (e.get("wrapper_keys") or []))]
    assert not leaked, leaked
    assert not [e for e in log if e.get("code") == 9], "a member refused a field"


def last_seq(rs):
    log = rs.log()
    return log[-1]["seq"] if log else 0


@pytest.fixture
def bridged_at(replset, store_settings, pellux):
    """bridged_at(wire) -> (set, Pellux): a default (wire 5) set and a Pellux in front of
    it with clientMaxWireVersion `wire`, in debug mode (one line per forwarded request,
    naming the client's opcode)."""
    def start(wire):
        store_settings("bridge", replset, clientMaxWireVersion=wire)
        return replset, pellux("bridge", args=["-d"])
    return start


@pytest.fixture
def bridged(bridged_at):
    """bridged_at(8)."""
    return bridged_at(BRIDGE_WIRE)


def forwarded_opcodes(proxy):
    return {m.split(" --> ")[0] for m in e2e.messages(proxy.log_lines()) if " --> " in m}


# ---------------------------------------------------------------- handshake

@pytest.mark.parametrize("setting,advertised", [
    (None, 5),              # absent: the members' own wire version
    (0, 5),
    (5, 5),                 # not above the members': nothing changes
    (BRIDGE_WIRE, BRIDGE_WIRE),
    (str(BRIDGE_WIRE), BRIDGE_WIRE),   # settings numbers may come as strings
    (TODAY_WIRE, TODAY_WIRE),
    (13, 13),
], ids=["absent", "zero", "equal", "number", "string", "wire-9", "wire-13"])
def test_handshake_advertises_the_setting_above_the_members(replset, store_settings, pellux,
                                                            setting, advertised):
    extra = {} if setting is None else {"clientMaxWireVersion": setting}
    store_settings("hs", replset, **extra)
    proxy = pellux("hs")
    with e2e.raw(proxy) as s:
        legacy = wire.command(s, "admin", SON([("isMaster", 1), ("helloOk", True)]),
                              request_id=3)
        replies = [legacy]
        if advertised > 5:
            replies.append(wire.msg_command(s, "admin", {"hello": 1}, request_id=4))
            replies.append(wire.msg_command(s, "admin", {"isMaster": 1}, request_id=5))
    for doc in replies:
        assert doc["ok"] == 1.0 and doc["maxWireVersion"] == advertised
        assert doc["minWireVersion"] == 0
        # Bridged, batches are cut so that a folded one still fits a 3.4 command.
        assert doc["maxMessageSizeBytes"] == (doc["maxBsonObjectSize"] + 8 * 1024
                                              if advertised > 5 else MEMBER_MAX_MESSAGE)
        assert "logicalSessionTimeoutMinutes" not in doc, doc
        assert "setName" not in doc and "hosts" not in doc
    assert legacy["ismaster"] is True
    if advertised > 5:
        assert replies[1]["isWritablePrimary"] is True and replies[2]["ismaster"] is True
    # The members were asked in their own protocol.
    assert_only_op_query(replset)


def test_a_changed_setting_applies_to_later_handshakes(replset, store_settings, pellux):
    store_settings("later", replset)
    proxy = pellux("later", env={"PELLUX_TEST_TICK_MS": "300"})

    def advertised():
        with e2e.raw(proxy) as s:
            return wire.command(s, "admin", {"isMaster": 1})["maxWireVersion"]

    with e2e.raw(proxy) as kept:
        assert wire.command(kept, "admin", {"isMaster": 1})["maxWireVersion"] == 5
        store_settings("later", replset, clientMaxWireVersion=BRIDGE_WIRE)
        harness.wait_until(lambda: advertised() == BRIDGE_WIRE, 10,
                           what="the new setting in a handshake")
        # The setting is read at each handshake: a connection opened before sees it too.
        assert wire.command(kept, "admin", {"isMaster": 1})["maxWireVersion"] == BRIDGE_WIRE
        store_settings("later", replset)
        harness.wait_until(lambda: advertised() == 5, 10, what="the setting removed")


def test_without_the_setting_pymongo_keeps_the_legacy_protocol(replset, store_settings, pellux):
    store_settings("old", replset)
    proxy = pellux("old", args=["-d"])
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        assert c.admin.command("isMaster")["maxWireVersion"] == 5
        c.test.k.insert_many([{"_id": i} for i in range(5)])
        assert [d["_id"] for d in c.test.k.find({}, batch_size=2).sort("_id", 1)] == \
            list(range(5))
    finally:
        c.close()
    assert "MSG" not in forwarded_opcodes(proxy)
    assert "QUERY" in forwarded_opcodes(proxy)
    assert_only_op_query(replset)


# ---------------------------------------------------------------- today's Node.js clients

def node_env(tmp_path):
    """The environment of a Node.js client run by a test, and the path of its loopback log:
    no NODE_PATH (Debian's node-mongodb 3.6 stays out), a home of its own that holds
    mongosh's settings with telemetry and the update check off, and loopback_only.js
    preloaded, which records any attempt to leave loopback in that log and stops it."""
    settings = tmp_path / "node-home" / ".mongodb" / "mongosh"
    settings.mkdir(parents=True, exist_ok=True)
    (settings / "config").write_text(json.dumps(
        {"enableTelemetry": False, "updateURL": "", "telemetryEndpoint": ""}))
    off_loopback = str(tmp_path / "off-loopback.jsonl")
    env = {k: v for k, v in os.environ.items() if k not in ("NODE_PATH", "NODE_OPTIONS")}
    env.update(HOME=str(tmp_path / "node-home"), LOOPBACK_ONLY_LOG=off_loopback,
               NODE_OPTIONS='--require "%s"' % LOOPBACK_GUARD)
    return env, off_loopback


def run_node_client(cmd, cwd, tmp_path, **extra_env):
    """Runs a Node.js client to its end; it must not have tried to leave loopback."""
    env, off_loopback = node_env(tmp_path)
    env.update(extra_env)
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    attempts = open(off_loopback).read() if os.path.exists(off_loopback) else ""
    assert attempts == "", "the client tried to leave loopback:\n" + attempts
    return done


def last_json_line(done):
    lines = done.stdout.strip().splitlines()
    try:
        return json.loads(lines[-1]) if lines else {}
    except ValueError:
        return {}


def mongosh_uri(proxy, db="test"):
    return "mongodb://%s/%s?directConnection=true" % (proxy.address, db)


PROBE_DOCS = [{"_id": i, "i": i, "g": i % 3} for i in range(30)]


def check_probe(out, rs, proxy, advertised, coll):
    """What bridge_probe.js or mongosh_probe.js saw, and what reached the members."""
    docs = PROBE_DOCS
    assert out["hello"] == {"maxWireVersion": advertised, "minWireVersion": 0,
                            "sessions": False}
    assert (out["insertOne"], out["insertMany"]) == (0, len(docs) - 1)
    assert out["ids"] == [d["_id"] for d in docs]
    assert out["count"] == sum(d["g"] == 0 for d in docs)
    assert out["groups"] == [{"_id": g, "n": sum(d["g"] == g for d in docs),
                              "total": sum(d["i"] for d in docs if d["g"] == g)}
                             for g in range(3)]
    ones = [d for d in docs if d["g"] == 1]
    assert out["updateMany"] == [len(ones), len(ones)]
    assert out["deleteMany"] == sum(d["g"] == 2 for d in docs)
    assert out["remaining"] == [[d["_id"], d["i"] + 100 if d["g"] == 1 else d["i"],
                                 "u" if d["g"] == 1 else None]
                                for d in docs if d["g"] != 2]
    assert out["index"] == "g_1" and out["indexes"] == ["_id_", "g_1"]

    # Server errors surface as the driver's own error classes.
    one, many, stage = out["duplicateOne"], out["duplicateMany"], out["unknownStage"]
    assert one and (one["name"], one["code"]) == ("MongoServerError", 11000), one
    assert "E11000" in one["message"]
    assert many and (many["name"], many["code"]) == ("MongoBulkWriteError", 11000), many
    assert many["insertedCount"] == 1 and out["afterDuplicates"] == 1
    # A stage newer than 3.4 is answered by the member with its own error.
    assert stage and stage["name"] == "MongoServerError" and "$set" in stage["message"], stage
    # Unacknowledged writes: applied, in order, without a reply.
    assert out["unacknowledged"] == [False, False, [902]]
    # No sessions announced: the driver refuses an explicit one and sends nothing.
    session = out["explicitSession"]
    assert session and session["name"] == "MongoCompatibilityError", session
    assert 700 not in [d["_id"] for d in rs.data("test", coll)]
    assert out["firstOfEarly"] == 0

    log = rs.log()
    assert_only_op_query(rs, log)
    cmds = client_commands(rs)
    names = {e["command"] for e in cmds}
    assert {"insert", "find", "getMore", "aggregate", "update", "delete", "createIndexes",
            "listIndexes", "killCursors"} <= names, names
    # Writes and their failures went to the primary, as OP_QUERY commands on test.$cmd.
    writes = [e for e in cmds if e["command"] in ("insert", "update", "delete",
                                                   "createIndexes")]
    assert writes and {member_of(rs, e) for e in writes} == {0}
    assert {e["ns"] for e in writes} == {"test.$cmd"}
    for name, field in (("insert", "documents"), ("update", "updates"),
                        ("delete", "deletes")):
        assert all(field in e["keys"] for e in ops(cmds, command=name)), name
    assert sorted(e["command"] for e in writes if e.get("write_concern") == {"w": 0}) == \
        ["delete", "insert"]
    # The sorted find in batches of 4: opened on a secondary (with the SlaveOk flag, the
    # legacy form of the read preference) and read to its end there.
    first_find = ops(cmds, command="find")[0]
    assert member_of(rs, first_find) != 0 and first_find["flags"] & wire.SLAVE_OK
    after = [e for e in cmds if e["seq"] > first_find["seq"]]
    following = after[:next(i for i, e in enumerate(after) if e["command"] != "getMore")]
    assert len(following) == (len(docs) - 1) // 4
    assert {e["host"] for e in following} == {first_find["host"]}
    # The cursor closed early is killed where it lives.
    kill = ops(cmds, command="killCursors")[-1]
    early = [e for e in cmds if e["command"] == "find" and e["seq"] < kill["seq"]][-1]
    assert kill["host"] == early["host"]
    assert "MSG" in forwarded_opcodes(proxy) and forwarded_opcodes(proxy) <= {"MSG", "QUERY"}
    assert proxy.alive()


@pytest.mark.parametrize("folder,advertised", [("modern", BRIDGE_WIRE), ("modern", TODAY_WIRE),
                                         ("wire9", TODAY_WIRE)],
                         ids=["mongodb6-wire8", "mongodb6-wire9", "mongodb7-wire9"])
def test_node_driver_through_the_bridge(bridged_at, request, tmp_path, folder,
                                        advertised):
    pinned = (request.getfixturevalue("node_driver") if folder == "modern"
              else request.getfixturevalue("wire9_clients")["mongodb"])
    rs, proxy = bridged_at(advertised)
    uri = "mongodb://%s/?directConnection=true" % proxy.address
    done = run_node_client(["node", BRIDGE_PROBE, uri, "probe"], NODE_FOLDERS[folder],
                           tmp_path)
    out = last_json_line(done)
    assert done.returncode == 0 and "fatal" not in out, done.stdout + done.stderr
    assert out["driver"] == pinned
    check_probe(out, rs, proxy, advertised, "probe")
    # The driver's own classes: MongoBulkWriteError is a MongoServerError too.
    assert (out["duplicateOne"]["serverError"], out["duplicateOne"]["bulkError"]) == \
        (True, False)
    assert (out["duplicateMany"]["serverError"], out["duplicateMany"]["bulkError"]) == \
        (True, True)
    assert out["explicitSession"]["serverError"] is False


def test_mongosh_script_through_the_bridge(bridged_at, wire9_clients, tmp_path):
    rs, proxy = bridged_at(TODAY_WIRE)
    done = run_node_client([MONGOSH, "--quiet", "--norc", mongosh_uri(proxy), "--file",
                            MONGOSH_PROBE], NODE_FOLDERS["wire9"], tmp_path,
                           PROBE_COLL="shell")
    out = last_json_line(done)
    assert done.returncode == 0 and "shell" in out, done.stdout + done.stderr
    assert out["shell"] == wire9_clients["mongosh"]
    # The loopback guard was in mongosh's process, so the empty log above means something.
    assert out["guard"] == "loopbackOnlyConnect"
    check_probe(out, rs, proxy, TODAY_WIRE, "shell")


# (name, --eval script, exit status, result: the documents read, or the error's
# (name, code, insertedCount), then what test.e holds
EVAL_CASES = [
    ("read", "db.e.insertMany([{_id: 1}, {_id: 2}, {_id: 3}]);"
             "db.e.find().sort({_id: 1}).batchSize(2).toArray()",
     0, [{"_id": 1}, {"_id": 2}, {"_id": 3}], [1, 2, 3]),
    ("duplicate-key", "db.e.insertOne({_id: 1}); db.e.insertOne({_id: 1})",
     1, ("MongoServerError", 11000, None), [1]),
    ("bulk-write", "db.e.insertMany([{_id: 1}, {_id: 1}, {_id: 2}])",
     1, ("MongoBulkWriteError", 11000, 1), [1]),
]


@pytest.mark.parametrize("name,script,status,result,stored", EVAL_CASES,
                         ids=[c[0] for c in EVAL_CASES])
def test_mongosh_eval_through_the_bridge(bridged_at, wire9_clients, tmp_path, name, script,
                                         status, result, stored):
    rs, proxy = bridged_at(TODAY_WIRE)
    done = run_node_client([MONGOSH, "--quiet", "--norc", "--json=relaxed",
                            mongosh_uri(proxy), "--eval", script],
                           NODE_FOLDERS["wire9"], tmp_path)
    assert done.returncode == status, done.stdout + done.stderr
    try:
        out = json.loads(done.stdout)
    except ValueError:
        pytest.fail("not JSON: " + done.stdout + done.stderr)
    if status == 0:
        assert out == result
    else:
        assert (out.get("name"), out.get("code"),
                (out.get("result") or {}).get("insertedCount")) == result, out
    assert sorted(d["_id"] for d in rs.data("test", "e")) == stored
    assert_only_op_query(rs)


@pytest.mark.parametrize("client", ["mongodb7", "mongosh2"])
def test_todays_clients_need_wire_9(bridged_at, wire9_clients, tmp_path, client):
    """At clientMaxWireVersion 8 (enough for npm mongodb 6) the clients that need 4.4
    refuse Pellux before sending a command."""
    rs, proxy = bridged_at(BRIDGE_WIRE)
    if client == "mongodb7":
        cmd = ["node", BRIDGE_PROBE, "mongodb://%s/?directConnection=true" % proxy.address,
               "refused"]
    else:
        cmd = [MONGOSH, "--quiet", "--norc", mongosh_uri(proxy), "--eval", "db.e.findOne()"]
    done = run_node_client(cmd, NODE_FOLDERS["wire9"], tmp_path)
    assert done.returncode != 0
    assert ("reports maximum wire version 8, but this version of the Node.js Driver "
            "requires at least 9") in done.stdout + done.stderr, done.stdout + done.stderr
    assert client_commands(rs) == []


GUARD_SCRIPT = r"""
const net = require('net'), dns = require('dns'), dgram = require('dgram');
const code = (p) => p.then(() => 'done', (e) => (e.cause || e).code);
(async () => {
  const out = {};
  out.fetchAddress = await code(fetch('http://192.0.2.1:27017/'));
  out.fetchName = await code(fetch('https://downloads.mongodb.com/compass/mongosh.json'));
  out.srv = await code(dns.promises.resolveSrv('_mongodb._tcp.cluster.example.com'));
  out.lookup = await new Promise((r) => dns.lookup('example.com', (e) => r(e && e.code)));
  const udp = dgram.createSocket('udp4');
  out.udp = await new Promise((r) => udp.send('x', 8125, '192.0.2.1', (e) => r(e && e.code)));
  udp.close();
  out.loopback = await new Promise((r) => {
    const s = net.connect(Number(process.argv[1]), '127.0.0.1');
    s.on('connect', () => { s.destroy(); r('connected'); });
    s.on('error', (e) => r(e.code));
  });
  console.log(JSON.stringify(out));
})();
"""


def test_the_loopback_guard_stops_and_records_every_way_out(tmp_path):
    """The guard the client tests rely on: each way off loopback fails as refused and is
    recorded; loopback itself is untouched."""
    env, off_loopback = node_env(tmp_path)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with listener:
        done = subprocess.run(["node", "-e", GUARD_SCRIPT, str(listener.getsockname()[1])],
                              cwd=NODE_ROOT, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert last_json_line(done) == {
        "fetchAddress": "ECONNREFUSED", "fetchName": "ECONNREFUSED", "srv": "ECONNREFUSED",
        "lookup": "ECONNREFUSED", "udp": "ECONNREFUSED", "loopback": "connected"}
    with open(off_loopback) as f:
        recorded = [json.loads(line) for line in f]
    assert [(r["kind"], r["host"]) for r in recorded] == [
        ("connect", "192.0.2.1"), ("connect", "downloads.mongodb.com"),
        ("dns.resolveSrv", "_mongodb._tcp.cluster.example.com"),
        ("dns.lookup", "example.com"), ("udp", "192.0.2.1")]


# ---------------------------------------------------------------- pymongo 3.11 over OP_MSG

def test_pymongo_everyday_workload_over_the_bridge(bridged):
    rs, proxy = bridged
    model = {}      # what the collection should hold, by _id

    def expect(ids=None, **where):
        return [model[i] for i in sorted(model) if (ids is None or i in ids) and
                all(model[i].get(k) == v for k, v in where.items())]

    # One connection: a reply to a moreToCome request would answer the next request.
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000, maxPoolSize=1)
    try:
        hello = c.admin.command("isMaster")
        assert hello["maxWireVersion"] == BRIDGE_WIRE
        assert "logicalSessionTimeoutMinutes" not in hello
        coll = c.test.items
        docs = [{"_id": i, "g": i % 3} for i in range(30)] + [{"_id": 100, "g": 9}]
        coll.insert_many(docs[:-1])
        coll.insert_one(docs[-1])
        model.update((d["_id"], dict(d)) for d in docs)
        assert coll.update_many({"g": 1}, {"$set": {"t": "x"}}).modified_count == \
            len(expect(g=1))
        for d in expect(g=1):
            d["t"] = "x"
        assert coll.delete_many({"g": 2}).deleted_count == len(expect(g=2))
        model = {i: d for i, d in model.items() if d["g"] != 2}
        res = coll.bulk_write([pymongo.InsertOne({"_id": 200, "g": 0}),
                               pymongo.UpdateOne({"_id": 0}, {"$set": {"t": "y"}}),
                               pymongo.DeleteOne({"_id": 100})])
        assert (res.inserted_count, res.modified_count, res.deleted_count) == (1, 1, 1)
        model[200] = {"_id": 200, "g": 0}
        model[0]["t"] = "y"
        del model[100]
        assert coll.find_one({"_id": 0}) == model[0]
        with pytest.raises(DuplicateKeyError) as dup:
            coll.insert_one({"_id": 0})
        assert dup.value.code == 11000
        with pytest.raises(BulkWriteError) as bulk:
            coll.insert_many([{"_id": 300, "g": 1}, {"_id": 1}, {"_id": 301, "g": 1}])
        assert bulk.value.details["nInserted"] == 1
        assert [(e["index"], e["code"]) for e in bulk.value.details["writeErrors"]] == \
            [(1, 11000)]
        model[300] = {"_id": 300, "g": 1}

        start = last_seq(rs)
        got = list(coll.find({}, batch_size=3).sort("_id", 1))
        assert got == expect()
        log = client_commands(rs, start)
        [find] = ops(log, command="find")
        get_mores = ops(log, command="getMore")
        assert len(get_mores) == (len(model) - 1) // 3
        assert member_of(rs, find) != 0 and find["flags"] & wire.SLAVE_OK
        assert {e["host"] for e in get_mores} == {find["host"]}

        groups = list(coll.aggregate([{"$group": {"_id": "$g", "n": {"$sum": 1}}},
                                      {"$sort": {"_id": 1}}]))
        assert groups == [{"_id": g, "n": len(expect(g=g))}
                          for g in sorted({d["g"] for d in model.values()})]
        assert coll.count_documents({"g": 1}) == len(expect(g=1))
        assert c.test.command("count", "items")["n"] == len(model)

        # w=0: moreToCome; the write reaches the primary and a later read sees it.
        coll.with_options(write_concern=WriteConcern(w=0)).insert_one({"_id": 400, "g": 5})
        harness.wait_until(lambda: any(d["_id"] == 400 for d in rs.data("test", "items")),
                           10, what="the unacknowledged insert applied")
        assert coll.find_one({"_id": 400}) == {"_id": 400, "g": 5}

        # A cursor closed early is killed on the member that holds it.
        start = last_seq(rs)
        cur = coll.find({}, batch_size=2)
        next(cur)
        cur.close()
        log = client_commands(rs, start)
        [find] = ops(log, command="find")
        [kill] = ops(log, command="killCursors")
        assert kill["host"] == find["host"] and member_of(rs, find) != 0
    finally:
        c.close()
    [w0] = ops(rs.log(), command="insert", write_concern={"w": 0})
    assert member_of(rs, w0) == 0
    assert_only_op_query(rs)
    # pymongo spoke OP_MSG to Pellux (as it does to any server of wire 6 or more).
    assert "MSG" in forwarded_opcodes(proxy) and forwarded_opcodes(proxy) <= {"MSG", "QUERY"}
    assert proxy.alive()


# ---------------------------------------------------------------- hand-built messages

TRANSACTION_REQUESTS = {
    "start": ("test", SON([("insert", "t"), ("documents", [{"_id": 1}]), ("lsid", LSID),
                           ("txnNumber", Int64(1)), ("startTransaction", True),
                           ("autocommit", False)])),
    "inside": ("test", SON([("find", "t"), ("lsid", LSID), ("txnNumber", Int64(1)),
                            ("autocommit", False)])),
    "commit": ("admin", SON([("commitTransaction", 1), ("lsid", LSID),
                             ("txnNumber", Int64(1)), ("autocommit", False)])),
    "abort": ("admin", SON([("abortTransaction", 1), ("lsid", LSID),
                            ("txnNumber", Int64(1)), ("autocommit", False)])),
}


@pytest.mark.parametrize("name", sorted(TRANSACTION_REQUESTS))
def test_transactions_are_answered_by_pellux(bridged, name):
    rs, proxy = bridged
    db, cmd = TRANSACTION_REQUESTS[name]
    rs.seed("test", "t", [{"_id": 0}])
    start = last_seq(rs)
    with e2e.raw(proxy) as s:
        doc = wire.msg_command(s, db, cmd, request_id=31)
        assert doc["ok"] == 0, doc
        assert isinstance(doc["errmsg"], str) and doc["errmsg"], doc
        # The connection goes on serving.
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=32)["ok"] == 1.0
    assert not ops(client_commands(rs, start), command=next(iter(cmd)))
    assert rs.data("test", "t") == [{"_id": 0}]
    assert_only_op_query(rs)


def _body(*pairs):
    return SON(list(pairs) + [("$db", "bridged"), ("lsid", LSID),
                              ("$clusterTime", CLUSTER_TIME)])


# (name, body, sequences, checksum, expected reply fields, member kind, data after)
SEQUENCE_CASES = [
    ("insert", _body(("insert", "s"), ("ordered", True),
                     ("$readPreference", {"mode": "primary"})),
     [("documents", [{"_id": 3, "v": 3}, {"_id": 4, "v": 4}])], False,
     {"n": 2}, "primary", [1, 2, 3, 4]),
    ("insert-checksum", _body(("insert", "s"), ("apiVersion", "1"), ("apiStrict", False)),
     [("documents", [{"_id": 5, "v": 5}])], True, {"n": 1}, "primary", [1, 2, 5]),
    ("update", _body(("update", "s")),
     [("updates", [{"q": {"_id": 1}, "u": {"$set": {"v": 10}}},
                   {"q": {"_id": 9}, "u": {"$set": {"v": 9}}, "upsert": True}])], False,
     {"n": 2, "nModified": 1}, "primary", [1, 2, 9]),
    ("delete", _body(("delete", "s"), ("apiVersion", "1"), ("apiDeprecationErrors", True)),
     [("deletes", [{"q": {"_id": 1}, "limit": 1}, {"q": {"_id": 2}, "limit": 1}])], False,
     {"n": 2}, "primary", []),
    ("find", _body(("find", "s"), ("filter", {"_id": 2}),
                   ("$readPreference", {"mode": "secondaryPreferred"})),
     [], False, {}, "secondary", [1, 2]),
]


@pytest.mark.parametrize("name,body,sequences,checksum,fields,kind,after", SEQUENCE_CASES,
                         ids=[c[0] for c in SEQUENCE_CASES])
def test_op_msg_reaches_the_member_as_one_op_query_command(bridged, name, body, sequences,
                                                           checksum, fields, kind, after):
    rs, proxy = bridged
    rs.seed("bridged", "s", [{"_id": 1, "v": 1}, {"_id": 2, "v": 2}])
    start = last_seq(rs)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(body, sequences=sequences, request_id=41, checksum=checksum))
        reply = wire.read_msg(s)
    assert reply.response_to == 41 and reply.opcode == wire.OP_MSG
    assert reply.doc["ok"] == 1.0, reply.doc
    assert {k: reply.doc.get(k) for k in fields} == fields
    if name == "find":
        assert reply.doc["cursor"]["firstBatch"] == [{"_id": 2, "v": 2}]
    command = next(iter(body))
    [entry] = client_commands(rs, start)
    assert (entry["op"], entry["command"], entry["ns"]) == ("OP_QUERY", command,
                                                            "bridged.$cmd")
    assert e2e.member_kind(rs, entry) == kind
    if kind == "secondary":
        assert entry["flags"] & wire.SLAVE_OK
    # Body and sequences folded into one document, the fields 3.4 does not know gone.
    kept = [k for k in body if k not in DROPPED]
    assert entry["keys"][0] == command
    assert sorted(entry["keys"]) == sorted(kept + [ident for ident, _ in sequences])
    assert not entry.get("wrapper_keys")
    assert sorted(d["_id"] for d in rs.data("bridged", "s")) == after


@pytest.mark.parametrize("own", [None, {"w": 1, "j": True}], ids=["none", "w1"])
def test_more_to_come_is_sent_unacknowledged_and_gets_no_reply(bridged, own):
    rs, proxy = bridged
    body = SON([("insert", "w"), ("$db", "test"), ("lsid", LSID)])
    if own is not None:
        body["writeConcern"] = own
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(body,
                              sequences=[("documents", [{"_id": 1}, {"_id": 2}])],
                              flags=wire.MORE_TO_COME, request_id=51))
        harness.wait_until(lambda: len(rs.data("test", "w")) == 2, 10,
                           what="the unacknowledged insert applied")
        doc = wire.msg_command(s, "test", {"count": "w"}, request_id=52)
        # The first reply on the connection answers the count.
        assert doc["n"] == 2
    [insert] = ops(rs.log(), command="insert")
    assert insert["op"] == "OP_QUERY" and member_of(rs, insert) == 0
    assert insert["write_concern"] == {"w": 0}
    assert insert["keys"][0] == "insert"
    assert sorted(insert["keys"]) == ["documents", "insert", "writeConcern"]
    assert proxy.alive()


@pytest.mark.parametrize("db,cmd,command", [
    ("test", SON([("find", "f"), ("filter", {})]), "find"),
    ("test", SON([("insert", "f"), ("documents", [{"_id": 7}])]), "insert"),
    ("admin", SON([("listDatabases", 1)]), "listDatabases"),
])
def test_query_failure_becomes_a_command_error(bridged, db, cmd, command):
    rs, proxy = bridged
    rs.query_failure(command, code=13388, errmsg="version mismatch for %s" % command)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(SON(list(cmd.items()) + [("$db", db)]), request_id=61))
        reply = wire.read_msg(s)
        assert reply.response_to == 61
        doc = reply.doc
        assert (doc["ok"], doc["errmsg"], doc["code"]) == \
            (0, "version mismatch for %s" % command, 13388), doc
        assert "$err" not in doc
        # The fault is used up: the same request now runs.
        s.sendall(wire.op_msg(SON(list(cmd.items()) + [("$db", db)]), request_id=62))
        again = wire.read_msg(s)
        assert again.response_to == 62 and again.doc["ok"] == 1.0, again.doc
    failed = [e for e in rs.log() if e.get("query_failure")]
    assert [(e["op"], e["command"]) for e in failed] == [("OP_QUERY", command)]
    assert proxy.alive()


def _refused(*pairs, db="bridged"):
    body = SON(list(pairs))
    if db is not None:
        body["$db"] = db
    return body


BIG = "x" * (1024 * 1024)

# (name, body, sequences, code, codeName or None when not pinned)
REFUSED = [
    ("no-db", _refused(("insert", "r"), db=None), [("documents", [{"_id": 1}])],
     40571, None),
    ("db-not-a-string", SON([("insert", "r"), ("$db", 7)]),
     [("documents", [{"_id": 1}])], 40571, None),
    ("empty-db", _refused(("insert", "r"), db=""), [("documents", [{"_id": 1}])],
     73, "InvalidNamespace"),
    ("dotted-db", _refused(("insert", "r"), db="a.b"), [("documents", [{"_id": 1}])],
     73, "InvalidNamespace"),
    ("nul-in-db", _refused(("insert", "r"), db="bri\x00dged"),
     [("documents", [{"_id": 1}])], 73, "InvalidNamespace"),
    ("sequence-repeats-body", _refused(("insert", "r"), ("documents", [{"_id": 1}])),
     [("documents", [{"_id": 2}])], 40, None),
    ("sequence-twice", _refused(("insert", "r")),
     [("documents", [{"_id": 1}]), ("documents", [{"_id": 2}])], 40, None),
    ("sequence-removed-field", _refused(("insert", "r"), ("documents", [{"_id": 1}])),
     [("lsid", [LSID])], 2, None),
    # A 3.4 member runs what a $query or query wrapper holds; an OP_MSG server knows no
    # such command.
    ("insert-in-$query", _refused(("$query", SON([("insert", "r"),
                                                  ("documents", [{"_id": 1}])]))),
     [], 59, "CommandNotFound"),
    ("insert-in-query", _refused(("query", SON([("insert", "r"),
                                                ("documents", [{"_id": 1}])]))),
     [], 59, "CommandNotFound"),
    ("commit-in-$query", _refused(("$query", SON([("commitTransaction", 1)]))), [], 59,
     "CommandNotFound"),
    ("too-large", _refused(("insert", "r")),
     [("documents", [{"_id": i, "pad": BIG} for i in range(17)])], 10334,
     "BSONObjectTooLarge"),
]


@pytest.mark.parametrize("name,body,sequences,code,code_name", REFUSED,
                         ids=[c[0] for c in REFUSED])
def test_requests_no_legacy_command_can_carry_are_refused(bridged, name, body, sequences,
                                                          code, code_name):
    rs, proxy = bridged
    start = last_seq(rs)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(body, sequences=sequences, request_id=71))
        reply = wire.read_msg(s)
        assert reply.response_to == 71
        doc = reply.doc
        assert doc["ok"] == 0 and doc["code"] == code, doc
        assert isinstance(doc["errmsg"], str) and doc["errmsg"]
        assert doc["codeName"] == code_name if code_name else isinstance(doc["codeName"], str)
        # The same request with moreToCome gets no reply: the next reply answers the ping.
        s.sendall(wire.op_msg(body, sequences=sequences, flags=wire.MORE_TO_COME,
                              request_id=72))
        pong = wire.msg_command(s, "admin", {"ping": 1}, request_id=73)
        assert pong["ok"] == 1.0
    assert not ops(client_commands(rs, start), command="insert")
    assert rs.data("bridged", "r") == []
    assert proxy.alive()


def test_unacknowledged_write_with_a_write_concern_sequence_is_refused(bridged):
    """Pellux puts {w: 0} on an unacknowledged write: a sequence named writeConcern would
    make a second field of that name, so the write is refused (without a reply)."""
    rs, proxy = bridged
    start = last_seq(rs)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(_refused(("insert", "wc")),
                              sequences=[("documents", [{"_id": 1}]),
                                         ("writeConcern", [{"w": 1}])],
                              flags=wire.MORE_TO_COME, request_id=95))
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=96)["ok"] == 1.0
    assert not ops(client_commands(rs, start), command="insert")
    assert rs.data("bridged", "wc") == []
    assert proxy.alive()


def test_the_largest_batch_the_handshake_allows_fits_a_34_command(bridged):
    """A batch cut at the advertised maxMessageSizeBytes still fits once folded."""
    rs, proxy = bridged
    with e2e.raw(proxy) as s:
        hello = wire.msg_command(s, "admin", {"hello": 1}, request_id=80)
        limit = hello["maxMessageSizeBytes"]
        body = SON([("insert", "big"), ("$db", "test")])
        empty = len(wire.op_msg(body, sequences=[("documents", [])]))
        # Documents of 1 MiB, then one that fills the message to its limit exactly.
        docs, used = [], empty
        while True:
            doc = {"_id": len(docs), "pad": BIG}
            size = len(bson.encode(doc))
            if used + size > limit:
                break
            docs.append(doc)
            used += size
        filler = {"_id": len(docs), "pad": ""}
        filler["pad"] = "y" * (limit - used - len(bson.encode(filler)))
        docs.append(filler)
        msg = wire.op_msg(body, sequences=[("documents", docs)], request_id=81)
        assert len(msg) == limit
        s.sendall(msg)
        doc = wire.read_msg(s).doc
    assert doc["ok"] == 1.0 and doc["n"] == len(docs), doc
    assert len(rs.data("test", "big")) == len(docs)


@pytest.mark.parametrize("over", [0, 1], ids=["at-the-limit", "one-byte-over"])
def test_folded_command_size_limit(bridged, over):
    """A folded command may be as large as a 3.4 member takes (its largest document plus
    16 KiB); one byte more is refused by Pellux before the member sees it."""
    rs, proxy = bridged
    size = MEMBER_MAX_BSON + 16 * 1024 + over
    folded = SON([("insert", "edge"), ("documents", [SON([("_id", 0), ("pad", "")])])])
    folded["documents"][0]["pad"] = "z" * (size - len(bson.encode(folded)))
    assert len(bson.encode(folded)) == size
    start = last_seq(rs)
    with e2e.raw(proxy) as s:
        s.sendall(wire.op_msg(SON([("insert", "edge"), ("$db", "test"), ("lsid", LSID)]),
                              sequences=[("documents", folded["documents"])], request_id=91))
        doc = wire.read_msg(s).doc
    inserts = ops(client_commands(rs, start), command="insert")
    if over:
        assert (doc["ok"], doc["code"], doc["codeName"]) == (0, 10334, "BSONObjectTooLarge")
        assert inserts == [] and rs.data("test", "edge") == []
    else:
        assert doc["ok"] == 1.0 and doc["n"] == 1, doc
        assert [e.get("code") for e in inserts] == [None]
        assert len(rs.data("test", "edge")) == 1
