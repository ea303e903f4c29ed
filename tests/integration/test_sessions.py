"""Client sessions: how a session ends (client gone, bad length, undecodable
message), what it logs and counts, that other clients are not disturbed, and
the request timings sent to StatsD."""

import struct

import pymongo
import pytest

import e2e
import harness
import mongowire as wire

INVALID = ("proxy.(*Proxy)LoopAccept.e3: "
           "proxy.(*Proxy)messageHandler.e1: request message is invalid")
# Heartbeats and refreshes come quickly, so "nothing more arrived" can be
# judged by what arrives after.
FAST_TICKS = {"PELLUX_TEST_TICK_MS": "200"}


@pytest.fixture
def replset(shared_replset):
    return shared_replset


def settled(proxy):
    """Waits for the session of the fixture's readiness probe (a connect and
    close) to end and returns the number of log lines so far: later lines
    belong to the test."""
    proxy.wait_for_log(r"LoopAccept\.e3: ")
    return len(proxy.log_lines())


def session_lines(proxy, start):
    return [m for m in e2e.messages(proxy.log_lines()[start:])
            if m.startswith("proxy.(*Proxy)LoopAccept.e3: ")]


def wait_more_datagrams(sink, n):
    """Waits until n datagrams more than now have arrived (heartbeats)."""
    base = len(sink.datagrams())
    harness.wait_until(lambda: len(sink.datagrams()) >= base + n, 15,
                       what="%d more StatsD datagrams" % n)


def test_connect_and_close_logs_and_counts_once(replset, statsd_sink, store_settings,
                                                pellux):
    store_settings("cc", replset, statsd_sink, appName="shop")
    proxy = pellux("cc", env=FAST_TICKS)
    start = settled(proxy)
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.shop\.error:1\|c$")
    wait_more_datagrams(statsd_sink, 2)
    statsd_sink.reset()
    s = e2e.raw(proxy)
    s.close()
    proxy.wait_for_log(r"LoopAccept\.e3: ", start=start)
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.shop\.error:1\|c$")
    wait_more_datagrams(statsd_sink, 3)
    msgs = e2e.messages(proxy.log_lines()[start:])
    assert session_lines(proxy, start) == [INVALID]
    i = msgs.index(INVALID)
    assert msgs[i - 1].startswith("protocol.IsValidMsg.e1: ")
    errors = [ln for ln in statsd_sink.lines() if ".error:" in ln]
    assert errors == ["web.vesk_pellux.shop.error:1|c"]


@pytest.mark.parametrize("length,shown", [
    (48000001, "48000001"),           # maxMessageSizeBytes + 1
    (0x7FFFFFFF, "2147483647"),
    (-1, "-1"),
    (None, "542393671"),              # "GET / HTTP/1.1": the bytes "GET " read as a length
])
def test_bad_length_closes_without_reply(replset, store_settings, pellux, length, shown):
    store_settings("len", replset)
    proxy = pellux("len")
    start = settled(proxy)
    other = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        other.db.c.insert_one({"before": 1})
        with e2e.raw(proxy) as s:
            if length is None:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            else:
                s.sendall(struct.pack("<iiii", length, 1, 0, wire.OP_QUERY) + b"\x00" * 64)
            assert wire.closed_by_peer(s, 10)
        proxy.wait_for_log(r"LoopAccept\.e3: ", start=start)
        msgs = e2e.messages(proxy.log_lines()[start:])
        assert session_lines(proxy, start) == [INVALID]
        assert msgs[msgs.index(INVALID) - 1] == "protocol.IsValidMsg.e2: invalid msg len(%s)" % shown
        other.db.c.insert_one({"after": 1})
        assert other.db.c.count_documents({}) == 2
    finally:
        other.close()


def test_length_at_the_bound_is_read(replset, store_settings, pellux):
    # maxBsonObjectSize itself passes the framing check: the session then waits
    # for the rest of the message, and a client that gives up ends it in Decode.
    store_settings("bound", replset)
    proxy = pellux("bound")
    start = settled(proxy)
    with e2e.raw(proxy) as s:
        s.sendall(struct.pack("<iiii", 16777216, 1, 0, wire.OP_QUERY))
        s.shutdown(1)
        assert wire.closed_by_peer(s, 10)
    m = proxy.wait_for_log(r"LoopAccept\.e3: (.*)", start=start)
    assert m.group(1).startswith("proxy.(*Proxy)messageHandler.e2: ")
    assert not any("IsValidMsg.e2" in ln for ln in proxy.log_lines())


@pytest.mark.parametrize("data,text", [
    # OP_MSG is decoded in full: two body sections are refused
    (wire.message(wire.OP_MSG, struct.pack("<I", 0) + (b"\x00" + b"\x05\x00\x00\x00\x00") * 2),
     "proxy.(*Proxy)messageHandler.e2: protocol.(*Message).readMsg.e6: more than one body section"),
    (wire.message(2012, b"\x00" * 8),
     "proxy.(*Proxy)messageHandler.e2: protocol.(*Message).parse.e1: unknow opCode(2012)"),
    (wire.message(1234, b"\x00" * 8),
     "proxy.(*Proxy)messageHandler.e2: protocol.(*Message).parse.e1: unknow opCode(1234)"),
    # a query whose document claims more bytes than the message holds
    (wire.message(wire.OP_QUERY, struct.pack("<i", 0) + b"db.$cmd\x00" + struct.pack("<ii", 0, -1)
                  + struct.pack("<i", 200) + b"\x10a\x00\x01\x00\x00\x00\x00"),
     "proxy.(*Proxy)messageHandler.e2: "),
])
def test_undecodable_message_ends_only_that_session(replset, store_settings, pellux,
                                                    data, text):
    store_settings("garb", replset)
    proxy = pellux("garb")
    start = settled(proxy)
    other = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        assert other.admin.command("ping")["ok"] == 1.0
        with e2e.raw(proxy) as s:
            s.sendall(data)
            assert wire.closed_by_peer(s, 10)
        proxy.wait_for_log(r"LoopAccept\.e3: ", start=start)
        lines = session_lines(proxy, start)
        assert len(lines) == 1
        assert lines[0].startswith("proxy.(*Proxy)LoopAccept.e3: " + text), lines
        if text.endswith(")"):
            assert lines[0] == "proxy.(*Proxy)LoopAccept.e3: " + text
        other.db.c.insert_one({"still": "served"})
        assert other.db.c.find_one({"still": "served"}) is not None
        # a fresh client is accepted as well
        with e2e.raw(proxy) as s2:
            assert wire.command(s2, "admin", {"ping": 1})["ok"] == 1.0
    finally:
        other.close()


def test_many_requests_on_one_session(replset, store_settings, pellux):
    store_settings("many", replset)
    proxy = pellux("many")
    start = settled(proxy)
    with e2e.raw(proxy) as s:
        for i in range(1, 51):
            reply = wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1}, request_id=i))
            assert reply.response_to == i and reply.doc["ok"] == 1.0
        # the session is still open and serving: no session line yet
        assert session_lines(proxy, start) == []
    proxy.wait_for_log(r"LoopAccept\.e3: ", start=start)
    assert session_lines(proxy, start) == [INVALID]


@pytest.mark.parametrize("app,bucket", [
    ("shop", "web.vesk_pellux.shop"),
    ("a.b:c", "web.vesk_pellux.a_b-c"),
])
def test_request_timings_and_errors_reach_statsd(replset, statsd_sink, store_settings,
                                                 pellux, app, bucket):
    store_settings("timing", replset, statsd_sink, appName=app)
    proxy = pellux("timing")
    with e2e.raw(proxy) as s:
        for i in range(3):
            assert wire.command(s, "admin", {"ping": 1}, request_id=i + 1)["ok"] == 1.0
    timings = statsd_sink.wait_for_lines(r"^%s:\d+\|ms$" % bucket.replace(".", r"\."),
                                         count=3)
    assert len(timings) >= 3
    statsd_sink.wait_for_lines(r"^%s\.error:1\|c$" % bucket.replace(".", r"\."))
