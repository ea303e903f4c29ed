"""Hostile clients and members: memory follows the bytes that arrived, member
replies are capped and matched to their request, a connection a member dropped
after a no-reply write is not handed to the next client, client session state
never reaches a shared member connection, a member cannot freeze the proxy
with its login, a client that stops reading is cut off, and user documents are
never mistaken for the handshake."""

import re
import select
import socket
import struct
import time

import bson
import pymongo
import pytest
from bson.son import SON

import e2e
import harness
import mongowire as wire


@pytest.fixture
def hostile(tmp_path):
    """hostile(mode, **kw) -> harness.HostileMember, stopped at the end."""
    started = []

    def start(mode, **kw):
        m = harness.HostileMember(mode, events=str(tmp_path / ("events-%s.jsonl" % mode)), **kw)
        started.append(m)
        return m

    yield start
    for m in started:
        m.stop()


def echo(sock, text, request_id):
    """A command the hostile member answers with {ok: 1, echo: text}."""
    return wire.roundtrip(sock, wire.op_query(
        "test.$cmd", SON([("hostileEcho", 1), ("echo", text)]), request_id=request_id))


# ---- memory follows the bytes received ----

def test_announced_lengths_do_not_buy_memory(shared_replset, store_settings, pellux):
    store_settings("mem", shared_replset)
    proxy = pellux("mem")
    before = e2e.rss_kib(proxy.pid)
    socks = []
    for _ in range(20):
        s = e2e.raw(proxy)
        # A header announcing 16,000,000 bytes, then nothing more.
        s.sendall(struct.pack("<iiii", 16000000, 1, 0, wire.OP_QUERY))
        socks.append(s)
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        c.test.command("ping")
    finally:
        c.close()
    # Give every session the moment it needs to read its header (not a measurement).
    time.sleep(1.0)
    grown = e2e.rss_kib(proxy.pid) - before
    for s in socks:
        s.close()
    # 20 x 16 MB would be 320 MB; what arrived is 320 bytes.
    assert grown < 48 * 1024, "RSS grew by %d KiB" % grown


def test_reply_longer_than_the_member_accepts_is_refused_at_its_header(
        hostile, store_settings, pellux):
    member = hostile("huge-reply")
    store_settings("huge", member, connTimeout=60)
    proxy = pellux("huge")
    before = e2e.rss_kib(proxy.pid)
    s = e2e.raw(proxy)
    s.sendall(wire.op_query("test.$cmd", SON([("hostileEcho", 1)]), request_id=5))
    member.wait_for_event("huge-header-sent")
    # Refused at once, well before the 60 s member time-out.
    assert wire.closed_by_peer(s, timeout=20)
    proxy.wait_for_log(r"clientToServer\.e6: reply of 500000000 bytes from 127\.0\.0\.1:\d+ "
                       r"exceeds the member's maxMessageSizeBytes \(48000000\)")
    assert e2e.rss_kib(proxy.pid) - before < 64 * 1024


# ---- replies matched to their request ----

def test_unsolicited_reply_never_reaches_the_next_client(hostile, store_settings, pellux):
    member = hostile("stray-reply")
    store_settings("stray", member, wConnLimit=2)
    proxy = pellux("stray")
    a = e2e.raw(proxy)
    assert echo(a, "A", 101).doc["echo"] == "A"
    member.wait_for_event("stray-sent")
    # B's request goes out on the connection that holds the stray reply: the stray
    # must not be relayed to B.
    b = e2e.raw(proxy)
    b.sendall(wire.op_query("test.$cmd", SON([("hostileEcho", 1), ("echo", "B")]),
                            request_id=202))
    b.settimeout(20)
    try:
        got = wire.read_reply(b)
    except ConnectionError:
        got = None
    if got is not None:
        assert got.response_to == 202 and got.doc.get("echo") == "B", got.docs
    # The stray is caught either while the connection idles (it is closed before anyone
    # uses it) or when B's request finds it (its header answers request 101).
    caught = (r"(clientToServer\.e7: reply from 127\.0\.0\.1:\d+ answers request \d+, "
              r"not request \d+)|(idle connection to 127\.0\.0\.1:\d+ received bytes no "
              r"request asked for; connection closed)")
    proxy.wait_for_log(caught)
    if got is not None:
        # B was answered on another connection, and this member strays on every one: that
        # stray is caught too before C comes.
        member.wait_for_event("stray-sent", count=2)
        lines = [i for i, line in enumerate(proxy.log_lines()) if re.search(caught, line)]
        proxy.wait_for_log(caught, start=lines[0] + 1)
    # The out-of-step connection is gone for good: the next client is answered right.
    c = e2e.raw(proxy)
    reply = echo(c, "C", 303)
    assert reply.response_to == 303 and reply.doc["echo"] == "C"
    for s in (a, b, c):
        s.close()


def test_member_stalling_inside_a_reply_fails_the_request_at_the_deadline(
        hostile, store_settings, pellux):
    member = hostile("stall-mid-reply")
    store_settings("stall", member, connTimeout=1)
    proxy = pellux("stall")
    s = e2e.raw(proxy)
    s.sendall(wire.op_query("test.$cmd", SON([("hostileEcho", 1)]), request_id=9))
    member.wait_for_event("stalled")
    assert wire.closed_by_peer(s, timeout=20)
    proxy.wait_for_log(r"clientToServer\.e4: .*i/o timeout")


def test_connection_dropped_after_a_no_reply_write_is_not_reused(
        hostile, store_settings, pellux):
    member = hostile("close-after-write")
    store_settings("drop", member, wConnLimit=2)
    proxy = pellux("drop")
    a = e2e.raw(proxy)
    a.sendall(wire.op_insert("test.things", [{"x": 1}], request_id=11))
    member.wait_for_event("closed-after-write")
    b = e2e.raw(proxy)
    reply = echo(b, "B", 12)
    assert reply.doc["echo"] == "B"
    # The writer's session goes on as well.
    assert echo(a, "A", 13).doc["echo"] == "A"
    a.close()
    b.close()


# ---- session state stays with its client ----

def test_logout_is_answered_by_the_proxy_and_leaves_pooled_logins_alone(
        auth_replset, store_settings, pellux):
    store_settings("lo", auth_replset, wConnLimit=2)
    proxy = pellux("lo")
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        c.test.things.insert_one({"n": 1})
        assert c.test.command("logout")["ok"] == 1
        # Other clients' writes on the shared connection are still authenticated.
        other = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
        try:
            other.test.things.insert_one({"n": 2})
            assert other.test.things.count_documents({}) == 2
        finally:
            other.close()
    finally:
        c.close()
    assert not [e for e in auth_replset.log() if e.get("command") == "logout"]


@pytest.mark.parametrize("wrapper", ["$query", "query"])
def test_wrapped_logout_is_answered_by_the_proxy(auth_replset, store_settings, pellux, wrapper):
    # Members run the command a $query or query wrapper holds.
    store_settings("wlo", auth_replset, wConnLimit=1)
    proxy = pellux("wlo")
    with e2e.raw(proxy) as s:
        doc = wire.command(s, "admin", SON([(wrapper, SON([("logout", 1)]))]), request_id=31)
        assert doc["ok"] == 1
        # The one shared member connection is still logged in.
        assert wire.command(s, "test", SON([("insert", "things"), ("documents", [{"n": 1}])]),
                            request_id=32)["n"] == 1
    assert not [e for e in auth_replset.log() if e.get("command") == "logout"]


@pytest.mark.parametrize("cmd", [
    SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-1"), ("payload", b"n,,n=x,r=abc")]),
    SON([("saslContinue", 1), ("conversationId", 1), ("payload", b"")]),
    SON([("authenticate", 1), ("user", "x"), ("mechanism", "MONGODB-X509")]),
])
def test_client_login_commands_are_refused_and_the_session_goes_on(
        auth_replset, store_settings, pellux, cmd):
    store_settings("auth", auth_replset)
    proxy = pellux("auth")
    s = e2e.raw(proxy)
    doc = wire.command(s, "admin", cmd, request_id=21)
    assert doc["ok"] == 0 and doc["code"] == 18
    assert "Pellux logs in to the replica set itself" in doc["errmsg"]
    assert wire.command(s, "admin", {"ping": 1}, request_id=22)["ok"] == 1
    s.close()
    assert not [e for e in auth_replset.log()
                if e.get("command") in ("saslStart", "saslContinue", "authenticate")
                and e.get("user") is not None]


def test_driver_with_credentials_gets_a_clear_error(auth_replset, store_settings, pellux):
    store_settings("cred", auth_replset)
    proxy = pellux("cred")
    host, port = proxy.address.rsplit(":", 1)
    c = pymongo.MongoClient(host, int(port), username="someone", password="pw",
                            authMechanism="SCRAM-SHA-1", serverSelectionTimeoutMS=5000)
    try:
        with pytest.raises(pymongo.errors.OperationFailure) as err:
            c.test.command("ping")
        assert err.value.code == 18
        assert "clients connect to Pellux without credentials" in str(err.value)
    finally:
        c.close()


# ---- the member's login cannot freeze the proxy ----

def test_huge_scram_iteration_count_is_refused(hostile, store_settings, pellux):
    member = hostile("huge-iterations", user="pellux", password="secret")
    store_settings("iter", member)
    proxy = pellux("iter")
    s = e2e.raw(proxy)
    s.sendall(wire.op_query("test.$cmd", SON([("hostileEcho", 1)]), request_id=31))
    member.wait_for_event("huge-iterations-sent")
    # The login is refused at once; the client is told so and keeps its session.
    s.settimeout(20)
    reply = wire.read_reply(s)
    assert reply.response_to == 31 and reply.doc["code"] == 18, reply.doc
    proxy.wait_for_log(r"server asked for 2000000000 SCRAM-SHA-1 iterations, more than the "
                       r"1000000 accepted")


# ---- clients that stop reading ----

def test_client_that_never_reads_its_replies_is_cut_off(shared_replset, store_settings,
                                                        pellux):
    big = "x" * (1024 * 1024)
    shared_replset.seed("test", "big", [{"_id": i, "pad": big} for i in range(12)])
    store_settings("slow", shared_replset, connTimeout=3)
    proxy = pellux("slow")
    start = len(proxy.log_lines())
    socks = []
    for i in range(10):
        s = e2e.raw(proxy)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(wire.op_query("test.$cmd", SON([("find", "big"), ("batchSize", 12)]),
                                flags=wire.SLAVE_OK, request_id=40 + i))
        # One at a time: the reply has been read from the member once it starts to arrive.
        readable, _, _ = select.select([s], [], [], 30)
        assert readable, "no reply started for client %d" % i
        socks.append(s)
    try:
        harness.wait_until(
            lambda: len([m for m in e2e.messages(proxy.log_lines()[start:])
                         if "LoopAccept.e3: write tcp" in m and "i/o timeout" in m]) >= 10,
            60, what="ten sessions ended by the write time-out")
    except TimeoutError:
        raise AssertionError("\n".join(proxy.log_lines()[start:]))
    for s in socks:
        s.close()


# ---- only the answer to an isMaster request is the handshake ----

def test_user_document_with_an_ismaster_field_is_relayed_unchanged(
        shared_replset, store_settings, pellux):
    shared_replset.seed("test", "odd", [{"_id": 1, "isMaster": 1, "name": "mine"}])
    store_settings("odd", shared_replset)
    proxy = pellux("odd")
    s = e2e.raw(proxy)
    reply = wire.roundtrip(s, wire.op_query("test.odd", {}, flags=wire.SLAVE_OK,
                                            request_id=51))
    assert reply.docs == [SON([("_id", 1), ("isMaster", 1), ("name", "mine")])]
    # The handshake itself is still rewritten.
    hs = wire.command(s, "admin", {"isMaster": 1}, request_id=52)
    assert hs["ismaster"] is True and "hosts" not in hs
    s.close()
