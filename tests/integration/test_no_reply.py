"""Requests whose client reads no reply (OP_MSG moreToCome), and kill requests whose
cursors live on several members: whatever a member answers or fails to answer, each
client gets exactly the replies it asked for, in step, and keeps its session."""

import socket

import pytest
from bson import SON

import e2e
import harness
import mongowire as wire

BRIDGE_WIRE = 8


@pytest.fixture(params=["pass-through", "bridge"])
def one_conn_proxy(request, replset_factory, store_settings, pellux):
    """A Pellux whose pools keep one idle connection each when used one request at a
    time (a pool keeps a returned connection while it has fewer than its limit), so that
    whatever a request leaves on a member connection meets the next request; in front of a wire-9 set (OP_MSG
    relayed) or a wire-5 set with clientMaxWireVersion 8 (OP_MSG translated)."""
    if request.param == "pass-through":
        rs = replset_factory(max_wire_version=9)
        store_settings("one", rs, rConnLimit=2, wConnLimit=2)
    else:
        rs = replset_factory()
        store_settings("one", rs, rConnLimit=2, wConnLimit=2,
                       clientMaxWireVersion=BRIDGE_WIRE)
    return rs, pellux("one")


def more_to_come(body, request_id):
    return wire.op_msg(body, flags=wire.MORE_TO_COME, request_id=request_id)


# Requests with moreToCome that Pellux answers itself or forwards in another form; none of
# them may reach the client as a reply, now or as the answer to a later request.
SILENT = [
    ("hello", SON([("hello", 1), ("$db", "admin")])),
    ("isMaster", SON([("isMaster", 1), ("$db", "admin")])),
    ("logout", SON([("logout", 1), ("$db", "admin")])),
    ("saslStart", SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-256"),
                       ("payload", b""), ("$db", "admin")])),
    ("authenticate", SON([("authenticate", 1), ("user", "x"), ("$db", "admin")])),
]


@pytest.mark.parametrize("name,body", SILENT, ids=[n for n, _ in SILENT])
def test_more_to_come_requests_get_no_reply_and_cross_nothing(one_conn_proxy, name, body):
    rs, proxy = one_conn_proxy
    with e2e.raw(proxy) as a:
        for i in range(6):
            rid = 700 + i
            # Members answer late, so that an answer owed on a connection is still on its
            # way when the next request takes that connection.
            for m in range(3):
                rs.delay(m, 150)
            a.sendall(more_to_come(body, rid))
            # Other clients, at once, on the connections the request may have used
            # (either pool serves a handshake), with the very request id an unread answer
            # would carry.
            with e2e.raw(proxy) as b, e2e.raw(proxy) as c:
                b.sendall(wire.op_msg(SON([("insert", "c"), ("documents", [{"_id": i}]),
                                           ("$db", "test")]), request_id=rid))
                c.sendall(wire.op_msg(SON([("count", "c"), ("$db", "test")]),
                                      request_id=rid))
                reply = wire.read_msg(b)
                assert reply.response_to == rid and reply.doc.get("n") == 1, reply.doc
                reply = wire.read_msg(c)
                assert reply.response_to == rid and "n" in reply.doc, reply.doc
            for m in range(3):
                rs.delay(m, 0)
        # The client that sent them reads the answer to its next request first.
        a.sendall(wire.op_msg(SON([("ping", 1), ("$db", "admin")]), request_id=800))
        reply = wire.read_msg(a)
        assert reply.response_to == 800 and reply.doc == {"ok": 1.0}, reply.doc
    assert sorted(d["_id"] for d in rs.data("test", "c")) == list(range(6))
    assert not [m for m in proxy.log_lines() if "clientToServer" in m]


def test_unanswered_bridged_write_never_holds_its_client(replset, store_settings, pellux):
    """An unacknowledged write translated for a 3.4 member is a legacy command that the
    member answers; when that answer never comes, the client's next requests are served
    all the same, on other connections."""
    store_settings("late", replset, clientMaxWireVersion=BRIDGE_WIRE, connTimeout=60)
    proxy = pellux("late")
    with e2e.raw(proxy) as s:
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=1)["ok"] == 1.0
        replset.swallow(0)
        s.sendall(more_to_come(SON([("insert", "w"), ("documents", [{"_id": 1}]),
                                    ("$db", "test")]), 2))
        harness.wait_until(
            lambda: [e for e in replset.log(0) if e.get("swallowed")], 10,
            what="the write swallowed by the primary")
        replset.swallow(0, on=False)
        # The answer that never comes is not awaited on this client's path: with the
        # connection's 60 s time-out, the ping would otherwise wait for it.
        s.settimeout(15)
        doc = wire.msg_command(s, "admin", {"ping": 1}, request_id=3)
        assert doc["ok"] == 1.0
    assert proxy.alive()


def cursors_on_two_members(rs, proxy):
    """Opens cursors until two secondaries hold one each; returns {member index: cursor
    id}. Reads in flight at once open a connection each, to a secondary drawn at random."""
    rs.seed("test", "k", [{"_id": i} for i in range(10)])
    for attempt in range(10):
        for m in (1, 2):
            rs.delay(m, 200)
        socks = [e2e.raw(proxy) for _ in range(6)]
        try:
            for i, s in enumerate(socks):
                s.sendall(wire.op_query("test.$cmd", SON([("find", "k"), ("batchSize", 2)]),
                                        wire.SLAVE_OK, request_id=100 + i))
            ids = [wire.read_reply(s).doc["cursor"]["id"] for s in socks]
        finally:
            for s in socks:
                s.close()
        for m in (1, 2):
            rs.delay(m, 0)
        held = {}
        with e2e.raw(proxy) as s:
            for cid in ids:
                wire.command(s, "test", SON([("getMore", cid), ("collection", "k"),
                                             ("batchSize", 1)]), flags=wire.SLAVE_OK)
                [entry] = [e for e in rs.log() if e.get("command") == "getMore"
                           and e.get("cursor_id") == cid][-1:]
                held.setdefault(rs.index_of(entry["host"]), cid)
        if len(held) == 2:
            return held
    pytest.fail("the reads never reached two secondaries")


def test_kill_cursors_survives_an_unreachable_member(replset, store_settings, pellux):
    store_settings("kill", replset)
    proxy = pellux("kill")
    held = cursors_on_two_members(replset, proxy)
    with e2e.raw(proxy) as s:
        (up, up_id), (down, down_id) = sorted(held.items())
        replset.stop_member(down)
        doc = wire.command(s, "test", SON([("killCursors", "k"),
                                           ("cursors", [up_id, down_id])]), request_id=200)
        assert doc["ok"] == 1.0, doc
        assert doc["cursorsKilled"] == [up_id]
        assert doc["cursorsUnknown"] == [down_id]
        # The client's session goes on.
        assert wire.command(s, "admin", {"ping": 1}, request_id=201)["ok"] == 1.0
    kills = [e for e in replset.log() if e.get("command") == "killCursors"]
    assert [replset.index_of(e["host"]) for e in kills] == [up]
    assert proxy.alive()
