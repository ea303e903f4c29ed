"""When Pellux cannot serve a request through no fault of the client's (no primary for
a write, no member reachable, the member refusing Pellux's login), the client gets an
error reply in the form of its request and keeps its session; a client that reads no
reply sees its connection closed, as a server would close it."""

import json
import os
import subprocess

import pymongo
import pytest
from bson import SON
from pymongo.errors import AutoReconnect, NotMasterError

import e2e
import harness
import mongowire as wire

NODE_DIR = os.path.join(harness.REPO_ROOT, "tests", "integration", "node", "modern")
TICK = {"PELLUX_TEST_TICK_MS": "100"}

NO_PRIMARY = (10107, "NotWritablePrimary")
UNREACHABLE = (6, "HostUnreachable")
LOGIN_REFUSED = (18, "AuthenticationFailed")


def no_primary(rs, proxy):
    """Stops the primary and waits until Pellux's view has none (a write is refused)."""
    rs.stop_member(0)

    def refused():
        # A pooled connection to the stopped member may still take the request and then
        # fail: that session is closed, as for any failure after a request went out.
        try:
            with e2e.raw(proxy) as s:
                doc = wire.msg_command(s, "probe", {"insert": "probe", "documents": [{}]})
                return doc.get("code") == NO_PRIMARY[0]
        except ConnectionError:
            return False
    harness.wait_until(refused, 20, interval=0.1, what="a view without a primary")


def secondaries_down(rs, proxy):
    rs.stop_member(1)
    rs.stop_member(2)


def command_doc(reply):
    return reply.doc


# (what breaks, the request, how it is sent, what the client gets)
CASES = [
    ("no-primary", "op_msg", NO_PRIMARY),
    ("no-primary", "op_query_command", NO_PRIMARY),
    ("no-primary", "op_insert", None),
    ("no-primary", "op_msg_more_to_come", None),
    ("unreachable", "op_msg_find", UNREACHABLE),
    ("unreachable", "op_query_command_find", UNREACHABLE),
]


def send(s, form):
    """Sends one request of the form; returns how its reply is read (None: no reply)."""
    if form == "op_msg":
        s.sendall(wire.op_msg(SON([("insert", "e"), ("documents", [{"_id": 1}]),
                                   ("$db", "test")]), request_id=31))
        return "msg"
    if form == "op_msg_more_to_come":
        s.sendall(wire.op_msg(SON([("insert", "e"), ("documents", [{"_id": 1}]),
                                   ("$db", "test")]), flags=wire.MORE_TO_COME,
                              request_id=31))
        return None
    if form == "op_msg_find":
        s.sendall(wire.op_msg(SON([("find", "e"), ("$db", "test")]), request_id=31))
        return "msg"
    if form == "op_query_command":
        s.sendall(wire.op_query("test.$cmd", SON([("insert", "e"),
                                                  ("documents", [{"_id": 1}])]),
                                request_id=31))
        return "command"
    if form == "op_query_command_find":
        s.sendall(wire.op_query("test.$cmd", SON([("find", "e")]), flags=wire.SLAVE_OK,
                                request_id=31))
        return "command"
    if form == "op_get_more":
        s.sendall(wire.op_get_more("test.e", 12345, request_id=31))
        return "query"
    if form == "op_insert":
        s.sendall(wire.op_insert("test.e", [{"_id": 1}], request_id=31))
        return None
    raise AssertionError(form)


@pytest.mark.parametrize("fault,form,want", CASES,
                         ids=["%s-%s" % (f, r) for f, r, _ in CASES])
def test_client_gets_an_error_reply_in_the_form_of_its_request(
        replset_factory, store_settings, pellux, fault, form, want):
    rs = replset_factory(max_wire_version=9)
    store_settings("err", rs)
    proxy = pellux("err", env=TICK)
    (no_primary if fault == "no-primary" else secondaries_down)(rs, proxy)
    with e2e.raw(proxy) as s:
        how = send(s, form)
        if how is None:
            # No reply for a request that expects none: the connection closes instead.
            assert want is None
            assert wire.closed_by_peer(s, timeout=10)
            return
        code, code_name = want
        if how == "msg":
            reply = wire.read_msg(s)
            doc = reply.doc
        else:
            reply = wire.read_reply(s)
            doc = reply.doc
        assert reply.response_to == 31
        if how == "query":
            # A legacy query fails the legacy way.
            assert reply.flags & 2, reply.flags
            assert doc["code"] == code and isinstance(doc["$err"], str), doc
        else:
            assert reply.flags == 0
            assert (doc["ok"], doc["code"], doc["codeName"]) == (0.0, code, code_name), doc
            assert isinstance(doc["errmsg"], str)
        if code == NO_PRIMARY[0]:
            assert doc.get("errmsg", doc.get("$err")) == "no primary available for writes"
        # The reply names no member: clients never learn of them.
        text = json.dumps(doc, default=str)
        assert not any(m in text for m in rs.members), text
        # The session goes on (logout is answered by Pellux itself).
        assert wire.msg_command(s, "admin", {"logout": 1}, request_id=32)["ok"] == 1.0
    assert proxy.alive()


@pytest.mark.parametrize("form", ["op_msg", "op_query_command", "op_get_more"])
def test_refused_login_is_answered_as_such(replset_factory, store_settings, pellux, form):
    rs = replset_factory(max_wire_version=9, user="pellux", password="secret")
    store_settings("badpwd", rs, pwd="wrong-pwd")
    proxy = pellux("badpwd")
    with e2e.raw(proxy) as s:
        how = send(s, form)
        reply = wire.read_msg(s) if how == "msg" else wire.read_reply(s)
        doc = reply.doc
        assert reply.response_to == 31 and doc["code"] == LOGIN_REFUSED[0], doc
        text = doc.get("errmsg", doc.get("$err"))
        assert "login" in text and "wrong-pwd" not in json.dumps(doc, default=str)
        assert wire.msg_command(s, "admin", {"logout": 1}, request_id=32)["ok"] == 1.0
    # A driver's handshake, which reaches a member too, is refused the same way, and the
    # driver says why.
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=2000)
    try:
        with pytest.raises(pymongo.errors.ServerSelectionTimeoutError) as raised:
            c.test.e.insert_one({"_id": 1})
        assert "refused Pellux's login" in str(raised.value)
    finally:
        c.close()


def test_drivers_raise_their_retryable_error_without_a_primary(
        replset_factory, store_settings, pellux, node_driver):
    rs = replset_factory(max_wire_version=9)
    store_settings("drv", rs)
    proxy = pellux("drv", env=TICK)
    no_primary(rs, proxy)
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000, retryWrites=False)
    try:
        # pymongo takes 10107 for "not master": a retryable error of its own class.
        with pytest.raises(NotMasterError) as raised:
            c.test.e.insert_one({"_id": 1})
        assert raised.value.details["code"] == NO_PRIMARY[0]
    finally:
        c.close()
    env = {k: v for k, v in os.environ.items() if k != "NODE_PATH"}
    uri = "mongodb://%s/?directConnection=true" % proxy.address
    done = subprocess.run(["node", "error_probe.js", uri, "insert", "once"], cwd=NODE_DIR,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out.get("code") == NO_PRIMARY[0], done.stdout + done.stderr
    assert out["codeName"] == NO_PRIMARY[1] and out["name"].startswith("Mongo")


def test_write_retried_after_an_election_succeeds(replset_factory, store_settings, pellux):
    """Drivers see Pellux as a standalone server, and retry no write against one on their
    own; the error they raise for 10107 (pymongo's NotMasterError, an AutoReconnect) is the
    one applications retry. The write refused for want of a primary was sent nowhere, so
    the retry after the election stores it once."""
    rs = replset_factory(max_wire_version=9)
    store_settings("retry", rs)
    proxy = pellux("retry", env=TICK)
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=20000)
    try:
        c.admin.command("ping")
        no_primary(rs, proxy)
        with pytest.raises(AutoReconnect):
            c.test.e.insert_one({"_id": "retried"})
        rs.elect(1)

        def retried():
            try:
                return c.test.e.insert_one({"_id": "retried"}).inserted_id
            except AutoReconnect:
                return None
        assert harness.wait_until(retried, 20, interval=0.1, what="the retried write") == \
            "retried"
    finally:
        c.close()
    assert [d["_id"] for d in rs.data("test", "e")] == ["retried"]
    inserts = [e for e in rs.log() if e.get("command") == "insert" and e["ns"] == "test.$cmd"]
    assert [e["host"] for e in inserts] == [rs.members[1]]
