"""Who may connect: with clientUsers in the settings, a client must log in to Pellux
(SCRAM-SHA-256 against that list) before it may use the set; the handshake, the login,
logout, ping and buildInfo are all it may run before. Driven by pymongo 3.11, the pinned
npm mongodb 6 and 7 and mongosh 2, with right and wrong passwords and without any; the
entries come from `pellux -hash-password`. Logins never reach the members."""

import json
import os
import subprocess

import pymongo
import pytest
from pymongo.errors import OperationFailure

import e2e
import harness
import mongowire as wire

NODE_ROOT = os.path.join(harness.REPO_ROOT, "tests", "integration", "node")
NODE_FOLDERS = {"mongodb6": os.path.join(NODE_ROOT, "modern"),
                "mongodb7": os.path.join(NODE_ROOT, "wire9")}
AUTH_PROBE = os.path.join(NODE_ROOT, "auth_probe.js")
MONGOSH = os.path.join(NODE_FOLDERS["mongodb7"], "node_modules", ".bin", "mongosh")
PASSWORD = "s3cret pass"


def hash_password(user, password):
    done = subprocess.run([harness.pellux_binary(), "-hash-password", user],
                          input=password + "\n", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def guarded(replset_factory, store_settings, pellux):
    """A wire-9 set (every client here speaks OP_MSG to it) behind a Pellux whose
    settings list one client user, alice on admin."""
    rs = replset_factory(max_wire_version=9)
    entry = hash_password("alice", PASSWORD)
    store_settings("guarded", rs, clientUsers=[entry])
    return rs, pellux("guarded")


def logins_reached_members(rs):
    return [e for e in rs.log() if e["command"] in ("saslStart", "saslContinue",
                                                    "authenticate")]


def test_hash_password_prints_an_entry_without_the_password():
    entry = hash_password("alice", PASSWORD)
    assert set(entry) == {"user", "db", "mechanism", "salt", "iterations", "storedKey",
                          "serverKey"}
    assert (entry["user"], entry["db"], entry["mechanism"]) == ("alice", "admin",
                                                                 "SCRAM-SHA-256")
    assert entry["iterations"] >= 4096
    assert PASSWORD not in json.dumps(entry)
    # A fresh salt each time: the same password never gives the same entry twice.
    assert hash_password("alice", PASSWORD)["salt"] != entry["salt"]


def test_pymongo_logs_in_and_works(guarded):
    rs, proxy = guarded
    c = pymongo.MongoClient(proxy.uri(), username="alice", password=PASSWORD,
                            authSource="admin", serverSelectionTimeoutMS=10000)
    try:
        c.test.auth.insert_many([{"_id": i} for i in range(5)])
        assert c.test.auth.count_documents({}) == 5
        assert [d["_id"] for d in c.test.auth.find().sort("_id", 1)] == list(range(5))
    finally:
        c.close()
    assert logins_reached_members(rs) == []
    assert proxy.alive()


@pytest.mark.parametrize("password", ["wrong", ""], ids=["wrong", "empty"])
def test_pymongo_wrong_password_is_refused_and_logged(guarded, password):
    rs, proxy = guarded
    c = pymongo.MongoClient(proxy.uri(), username="alice", password=password or "x",
                            authSource="admin", serverSelectionTimeoutMS=10000)
    try:
        with pytest.raises(OperationFailure) as failed:
            c.test.auth.find_one()
        assert failed.value.code == 18
    finally:
        c.close()
    line = proxy.wait_for_log(r'authentication failed for user "?alice"? on "?admin"? from 127\.0\.0\.1').group(0)
    assert "p=" not in line and PASSWORD not in proxy.log_text()
    assert logins_reached_members(rs) == []


def test_unknown_user_fails_like_a_wrong_password(guarded):
    rs, proxy = guarded
    c = pymongo.MongoClient(proxy.uri(), username="mallory", password=PASSWORD,
                            authSource="admin", authMechanism="SCRAM-SHA-256",
                            serverSelectionTimeoutMS=10000)
    try:
        with pytest.raises(OperationFailure) as failed:
            c.test.auth.find_one()
        assert failed.value.code == 18
    finally:
        c.close()


def test_a_client_that_skips_authentication_may_only_ask_the_basics(guarded):
    rs, proxy = guarded
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        assert c.admin.command("ping")["ok"] == 1
        assert c.admin.command("buildInfo")["ok"] == 1
        assert c.admin.command("isMaster")["ismaster"] is True
        for call in (lambda: c.test.auth.find_one(), lambda: c.test.auth.insert_one({}),
                     lambda: c.admin.command("listDatabases")):
            with pytest.raises(OperationFailure) as refused:
                call()
            assert refused.value.code == 13
            assert "requires authentication" in str(refused.value)
    finally:
        c.close()
    # Nothing but Pellux's own handshakes and the allowed commands reached the members.
    assert {e["command"] for e in rs.log()} <= {"isMaster", "ismaster", "ping", "buildinfo"}


def test_raw_legacy_requests_before_login(guarded):
    rs, proxy = guarded
    with wire.connect(proxy.address) as s:
        # A legacy query gets the refusal as a QueryFailure, a command as a command reply.
        reply = wire.roundtrip(s, wire.op_query("test.auth", {}))
        assert reply.flags & 2 and reply.doc["code"] == 13
        assert wire.command(s, "test", {"count": "auth"})["code"] == 13
        # A fire-and-forget write is dropped, and getLastError is refused like any
        # command outside the login's few.
        s.sendall(wire.op_insert("test.auth", [{"_id": 1}]))
        gle = wire.command(s, "test", {"getlasterror": 1})
        assert (gle["ok"], gle["code"], gle["errmsg"]) == (
            0.0, 13, "command getlasterror requires authentication"), gle
        assert wire.command(s, "admin", {"ping": 1})["ok"] == 1
    assert [e for e in rs.log() if e["op"] == "OP_INSERT" or e["command"] == "insert"] == []


@pytest.mark.parametrize("driver", ["mongodb6", "mongodb7"])
@pytest.mark.parametrize("creds,want", [
    ("alice:s3cret%20pass@", "ok"),
    ("alice:nope@", 18),
    ("", 13),
], ids=["right", "wrong", "none"])
def test_node_drivers(guarded, tmp_path, driver, creds, want):
    rs, proxy = guarded
    uri = "mongodb://%s%s/?directConnection=true&authSource=admin" % (creds, proxy.address)
    done = e2e.run_node(["node", AUTH_PROBE, uri], NODE_FOLDERS[driver], tmp_path)
    lines = done.stdout.strip().splitlines()
    assert lines, done.stdout + done.stderr
    out = json.loads(lines[-1])
    if want == "ok":
        assert out.get("ok") is True, out
    else:
        assert out.get("code") == want, out
    assert logins_reached_members(rs) == []


@pytest.mark.parametrize("creds,ok", [("alice:s3cret%20pass@", True), ("alice:nope@", False)],
                         ids=["right", "wrong"])
def test_mongosh(guarded, tmp_path, creds, ok):
    rs, proxy = guarded
    uri = "mongodb://%s%s/test?directConnection=true&authSource=admin" % (creds, proxy.address)
    done = e2e.run_node([MONGOSH, "--quiet", "--norc", uri, "--eval",
                     "const c = db.getCollection('auth'); c.insertOne({_id: 7}); "
                     "print(c.countDocuments())"],
                    NODE_FOLDERS["mongodb7"], tmp_path)
    if ok:
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.strip().splitlines()[-1] == "1"
    else:
        assert done.returncode != 0
        assert "Authentication failed" in done.stdout + done.stderr
    assert logins_reached_members(rs) == []


@pytest.mark.parametrize("bad,reason", [
    ({"mechanism": "SCRAM-SHA-1"}, "mechanism"),
    ({"storedKey": "AAAA"}, "storedKey"),
    ({"iterations": 10}, "iterations"),
])
def test_a_bad_client_user_list_stops_start_up(replset, store_settings, pellux, bad, reason):
    entry = hash_password("alice", PASSWORD)
    entry.update(bad)
    store_settings("bad-users", replset, clientUsers=[entry])
    proxy = pellux("bad-users", wait=False)
    assert proxy.proc.wait(timeout=30) == 1
    out = proxy.output() + proxy.log_text()
    assert "clientUsers" in out and reason in out


# ---------------------------------------------------------------- secrets in files

def test_password_and_client_users_from_files(replset_factory, store_settings, pellux,
                                              tmp_path):
    rs = replset_factory(max_wire_version=9, user="pellux", password="m3mber-secret")
    pwd_file = tmp_path / "pwd"
    pwd_file.write_text("m3mber-secret\n")
    pwd_file.chmod(0o600)
    users_file = tmp_path / "users.json"
    users_file.write_text(json.dumps([hash_password("alice", PASSWORD)]))
    users_file.chmod(0o600)
    store_settings("files", rs, pwd="", pwdFile=str(pwd_file),
                   clientUsersFile=str(users_file))
    proxy = pellux("files")
    c = pymongo.MongoClient(proxy.uri(), username="alice", password=PASSWORD,
                            authSource="admin", serverSelectionTimeoutMS=10000)
    try:
        c.test.files.insert_one({"_id": 1})
        assert c.test.files.count_documents({}) == 1
    finally:
        c.close()
    # Pellux logged in to the members with the password from its file.
    assert {e["user"] for e in rs.log() if e["command"] == "insert"} == {"pellux@admin"}
    # The list from its file is enforced as one in the record would be.
    anonymous = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        with pytest.raises(OperationFailure) as refused:
            anonymous.test.files.find_one()
        assert refused.value.code == 13
    finally:
        anonymous.close()
    assert "m3mber-secret" not in proxy.log_text()


@pytest.mark.parametrize("key,value,reason", [
    ("pwdFile", "/nonexistent/pwd", "pwdFile: cannot open"),
    ("clientUsersFile", "/nonexistent/users.json", "clientUsersFile: cannot open"),
    ("clientUsersFile", "{dir}", "is not a regular file"),
    ("clientUsersFile", "{bad}", "clientUsersFile"),
])
def test_unreadable_secret_files_stop_start_up(replset_factory, store_settings, pellux,
                                               tmp_path, key, value, reason):
    rs = replset_factory(user="pellux", password="m3mber-secret")
    bad = tmp_path / "bad.json"
    bad.write_text('[{"user": "x"')
    value = value.format(dir=str(tmp_path), bad=str(bad))
    store_settings("bad-files", rs, pwd="", **{key: value})
    proxy = pellux("bad-files", wait=False)
    assert proxy.proc.wait(timeout=30) == 1
    out = proxy.output() + proxy.log_text()
    assert reason in out, out


# ---------------------------------------------------------------- the members' login in mongoAddr

@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-1", "SCRAM-SHA-256"])
def test_credentials_in_the_connection_string(replset_factory, store_settings, pellux,
                                              mechanism):
    rs = replset_factory(max_wire_version=9, user="pellux", password="p@ss:w/rd")
    addr = "mongodb://pellux:p%%40ss%%3Aw%%2Frd@%s/?authSource=admin&authMechanism=%s" % (
        ",".join(rs.members), mechanism)
    store_settings("in-string", rs, user="", pwd="", dbName="", mongoAddr=addr)
    proxy = pellux("in-string")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        c.test.s.insert_one({"_id": 1})
        assert c.test.s.count_documents({}) == 1
    finally:
        c.close()
    assert {e["mechanism"] for e in rs.log() if e["command"] == "saslStart"} == {mechanism}
    assert {e["user"] for e in rs.log() if e["command"] == "insert"} == {"pellux@admin"}
    assert "p@ss" not in proxy.log_text() and "p%40ss" not in proxy.log_text()


@pytest.mark.parametrize("option", ["tlsInsecure=true", "w=majority"])
def test_unsupported_connection_string_options_stop_start_up(replset, store_settings, pellux,
                                                             option):
    store_settings("opts", replset, mongoAddr="mongodb://%s/?%s" % (replset.members[0], option))
    proxy = pellux("opts", wait=False)
    assert proxy.proc.wait(timeout=30) == 1
    name = option.split("=")[0]
    assert 'option "%s" is not supported' % name in proxy.output() + proxy.log_text()
