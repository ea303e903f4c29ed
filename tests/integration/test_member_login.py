"""Pellux's own login to the members, judged by the simulator's request log:
SCRAM-SHA-256 when the member lists it for Pellux's user in its handshake
reply, SCRAM-SHA-1 otherwise, and the logins Pellux refuses to run.  Clients
speak raw OP_QUERY to members below wire version 13 and raw OP_MSG from 13 on
(members of 5.1 and later take no other OP_QUERY command than the handshake),
as a driver would on seeing the member's wire version through the proxy."""

import collections

import pytest
from bson.son import SON

import e2e
import mongowire as wire

PASSWORD = "secret"
NON_ASCII = "p\u00e4ssw\u00f6rd"


def conversations(replset):
    """The login commands of each member connection, in order, keyed by
    connection id, with the mechanism its saslStart named."""
    commands = collections.defaultdict(list)
    mechanism = {}
    for e in replset.log():
        if e.get("command") in ("saslStart", "saslContinue"):
            commands[e["conn"]].append(e["command"])
        if e.get("command") == "saslStart":
            mechanism[e["conn"]] = e.get("mechanism")
    return commands, mechanism


def write_and_read(proxy, op_msg=False):
    """One write (the primary's pool) and one secondary read (the read pool)."""
    insert = SON([("insert", "c"), ("documents", [{"_id": 1}])])
    find = SON([("find", "c"), ("filter", {})])
    with e2e.raw(proxy) as s:
        if op_msg:
            doc = wire.msg_command(s, "test", insert, request_id=11)
        else:
            doc = wire.command(s, "test", insert, request_id=11)
        assert (doc["ok"], doc["n"]) == (1.0, 1)
        if op_msg:
            doc = wire.msg_command(s, "test", find, request_id=12)
        else:
            doc = wire.command(s, "test", find, flags=wire.SLAVE_OK, request_id=12)
        assert doc["ok"] == 1.0 and doc["cursor"]["firstBatch"] == [{"_id": 1}]


@pytest.mark.parametrize("wire_version,user_mechanisms,password,used", [
    # 3.4: no saslSupportedMechs in the reply; the field in the handshake is ignored.
    (5, None, PASSWORD, "SCRAM-SHA-1"),
    # SCRAM-SHA-1 needs no SASLprep: any password works as before.
    (5, None, NON_ASCII, "SCRAM-SHA-1"),
    # 3.6 lists only SCRAM-SHA-1.
    (6, None, PASSWORD, "SCRAM-SHA-1"),
    (9, None, PASSWORD, "SCRAM-SHA-256"),
    # A SCRAM-SHA-256-only user: a SCRAM-SHA-1 login would be refused.
    (9, ["SCRAM-SHA-256"], PASSWORD, "SCRAM-SHA-256"),
    # A user kept on SCRAM-SHA-1 by a newer member.
    (9, ["SCRAM-SHA-1"], NON_ASCII, "SCRAM-SHA-1"),
    # From 5.0 (wire 13) on the login goes as OP_MSG, whichever the mechanism; 5.1 and
    # later (14 and up) refuse it as OP_QUERY.
    (13, None, PASSWORD, "SCRAM-SHA-256"),
    (14, ["SCRAM-SHA-1"], NON_ASCII, "SCRAM-SHA-1"),
    (17, None, PASSWORD, "SCRAM-SHA-256"),
    (21, ["SCRAM-SHA-1"], PASSWORD, "SCRAM-SHA-1"),
    (25, None, PASSWORD, "SCRAM-SHA-256"),
])
def test_login_mechanism_follows_the_member(replset_factory, store_settings, pellux,
                                            wire_version, user_mechanisms, password, used):
    rs = replset_factory(max_wire_version=wire_version, user="pellux", password=password,
                         user_mechanisms=user_mechanisms)
    store_settings("login", rs)
    proxy = pellux("login")
    write_and_read(proxy, op_msg=wire_version >= 13)

    commands, mechanism = conversations(rs)
    assert commands and set(mechanism.values()) == {used}
    # The whole three-step conversation on every connection, nothing cut short.
    assert all(c == ["saslStart", "saslContinue", "saslContinue"] for c in commands.values())
    # The login is OP_MSG from 13 on and OP_QUERY below, as it always was; from 13 on
    # only the handshakes and the set's refreshes (isMaster) are OP_QUERY.
    log = rs.log()
    logins = [e for e in log if e.get("command") in ("saslStart", "saslContinue")]
    assert {e["op"] for e in logins} == {"OP_MSG" if wire_version >= 13 else "OP_QUERY"}
    if wire_version >= 13:
        assert {e["command"] for e in log if e["op"] == "OP_QUERY"} == {"isMaster"}
    assert not [e for e in log if e.get("code") == 352]
    served = [e for e in rs.log() if e.get("command") in ("insert", "find")]
    assert {(e["command"], e["member"] == 0) for e in served} == {("insert", True),
                                                                  ("find", False)}
    for e in served:
        assert e["user"] == "pellux@admin" and mechanism[e["conn"]] == used
    assert password not in proxy.log_text()


@pytest.mark.parametrize("settings,text,sasl_sent", [
    ({"password": NON_ASCII},
     r"auth\.Login\.e6: the password has non-ASCII characters, which SCRAM-SHA-256 would "
     r"need SASLprep for; use an ASCII password or a SCRAM-SHA-1 user", False),
    ({"password": PASSWORD, "scram_sha256_iterations": 1000},
     r"server asked for 1000 SCRAM-SHA-256 iterations, fewer than the 4096 required", True),
])
def test_refused_scram_sha256_logins(replset_factory, store_settings, pellux, settings, text,
                                     sasl_sent):
    rs = replset_factory(max_wire_version=9, user="pellux", **settings)
    store_settings("refused", rs)
    proxy = pellux("refused")
    s = e2e.raw(proxy)
    s.sendall(wire.op_query("test.$cmd", SON([("insert", "c"), ("documents", [{"_id": 1}])]),
                            request_id=21))
    # The client is told that the member refused Pellux's login, and keeps its session.
    s.settimeout(20)
    reply = wire.read_reply(s)
    assert reply.response_to == 21 and reply.doc["code"] == 18, reply.doc
    s.close()
    proxy.wait_for_log(r"pool\.newConn: login to member .*" + text)

    commands, mechanism = conversations(rs)
    assert set(mechanism.values()) == ({"SCRAM-SHA-256"} if sasl_sent else set())
    # Refused at the first server message at the latest: no proof ever left Pellux.
    assert "saslContinue" not in {c for cs in commands.values() for c in cs}
    assert not [e for e in rs.log() if e.get("user")]
    assert rs.data("test", "c") == []
    assert settings["password"] not in proxy.log_text()
