"""What the table service can do to a running pellux, and what large slow
requests cost it: an error response or a 200 answer that is no settings record
leaves the settings in force (with one log line when refreshes start failing
and one when they work again) and stops a start-up; a huge or deeply nested
settings body costs little memory; an out-of-range clientMaxWireVersion is
ignored; slow-query records stay small however large the request, also while
the table service holds every post."""

import json
import re
import struct

import bson
import pytest
from bson.son import SON

import e2e
import harness
import mongowire as wire

TICK_ENV = {"PELLUX_TEST_TICK_MS": "300"}
RELOAD_FAILED = "config.(*userConf)Reload: settings reload failed, the current settings stay: "
RELOAD_WORKS = "config.(*userConf)Reload: settings reload works again"
MARKER = re.compile(r"\.\.\.\[cut: (\d+) of (\d+) document bytes not shown\]$")
MAX_PAYLOAD = 64 * 1024


@pytest.fixture
def replset(shared_replset):
    return shared_replset


def ping(proxy, request_id=1):
    with e2e.raw(proxy) as s:
        return wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1},
                                               request_id=request_id)).doc


def settings_requests(table_service, deploy_id, fault=None):
    path = "/v1/tables/pwds/" + deploy_id
    return [r for r in table_service.requests()
            if r["path"] == path and r.get("fault") == fault]


def log_messages(proxy, prefix):
    return [m for m in e2e.messages(proxy.log_lines()) if m.startswith(prefix)]


def big_find(tag, size, request_id):
    """A find whose filter holds `size` characters that JSON writes as six bytes each."""
    query = SON([("find", "c"), ("filter", SON([("tag", tag), ("q", "<" * size)]))])
    return query, wire.op_query("db.$cmd", query, request_id=request_id)


# ---------------------------------------------------------------- settings refresh

def without(record, key):
    return {k: v for k, v in record.items() if k != key}


# Each row: the table service's answer to every settings refresh (a status and a body, or
# a function of the stored record giving the body) and the reason the log line gives.
E5 = "config.(*userConf)init.e5: settings service answered HTTP status %d"
NOT_RECORD = "config.(*userConf)init.e6: not a settings record: "
FAILED_LOADS = [
    (500, {"error": "internal", "status": 500}, E5 % 500),
    (503, {}, E5 % 503),
    # A 404 names the deployment id and the URL asked ("{url}").
    (404, None, E5 % 404 + ': no settings record for deployment id "keep" (GET {url}; -id '
     "names the record)"),
    # 200 answers that are no settings record; taken, each rejected every request or
    # dialled a host named "123".
    (200, {}, NOT_RECORD + "mongoAddr is missing"),
    (200, "null", "config.(*userConf)init.e4: json: cannot decode null into a map of settings"),
    (200, {"error": "no such record"}, NOT_RECORD + "mongoAddr is missing"),
    (200, lambda rec: without(rec, "reqLimit"), NOT_RECORD + "reqLimit is missing"),
    (200, lambda rec: dict(rec, reqLimit="ten"), NOT_RECORD + "reqLimit is not a number"),
    (200, lambda rec: dict(rec, mongoAddr=123), NOT_RECORD + "mongoAddr is not a string"),
    (200, lambda rec: dict(rec, mongoAddr=""), NOT_RECORD + "mongoAddr is empty"),
]
FAILED_LOAD_IDS = ["500", "503-empty", "404", "200-empty", "200-null", "200-error",
                   "200-no-reqLimit", "200-reqLimit-ten", "200-mongoAddr-123",
                   "200-mongoAddr-empty"]


def answer_every_refresh(table_service, status, body):
    """Every settings request gets this answer from now on."""
    if isinstance(body, str):
        table_service.garbage(status=status, match="/v1/tables/pwds/", body=body)
    else:
        table_service.fail(status=status, match="/v1/tables/pwds/", body=body)


@pytest.mark.parametrize("status,body,reason", FAILED_LOADS, ids=FAILED_LOAD_IDS)
def test_failed_load_keeps_the_settings(replset, table_service, store_settings, pellux,
                                        status, body, reason):
    record = store_settings("keep", replset, reqLimit=1000)
    proxy = pellux("keep", env=TICK_ENV)
    assert ping(proxy).get("ok") == 1.0

    # Every settings refresh now gets the answer; none of them may become the settings
    # (an error document without reqLimit would reject every request).
    answer_every_refresh(table_service, status, body(record) if callable(body) else body)
    def faulted():
        return (settings_requests(table_service, "keep", "fail")
                + settings_requests(table_service, "keep", "garbage"))
    harness.wait_until(lambda: len(faulted()) >= 3, 15.0, what="three failed settings refreshes")
    for i in range(3):
        doc = ping(proxy, request_id=i + 2)
        assert doc.get("ok") == 1.0, doc
    failed = log_messages(proxy, RELOAD_FAILED)
    assert failed == [RELOAD_FAILED + reason.replace("{url}", table_service.settings_url("keep"))]
    # The replica-set view was never asked to move.
    assert log_messages(proxy, "proxy.(*Proxy)reloadConf") == []

    # The service recovers: one line says so, and a changed record is taken again.
    table_service.reset()
    store_settings("keep", replset, reqLimit=0)
    harness.wait_until(lambda: log_messages(proxy, RELOAD_WORKS), 15.0,
                       what="the line saying reloads work again")
    harness.wait_until(lambda: ping(proxy, request_id=9).get("errmsg") == "req count max",
                       15.0, what="the new settings to take effect")
    assert len(log_messages(proxy, RELOAD_WORKS)) == 1
    assert len(log_messages(proxy, RELOAD_FAILED)) == 1
    assert proxy.alive()


NOT_RECORDS = [(body, reason) for status, body, reason in FAILED_LOADS if status == 200] + [
    (lambda rec: dict(rec, reqLimit=None), NOT_RECORD + "reqLimit is not a number"),
    (lambda rec: dict(rec, reqLimit=[1000]), NOT_RECORD + "reqLimit is not a number"),
    (lambda rec: dict(rec, mongoAddr=["127.0.0.1:1"]), NOT_RECORD + "mongoAddr is not a string"),
]


@pytest.mark.parametrize("body,reason", NOT_RECORDS, ids=[
    i for i, (status, _, _) in zip(FAILED_LOAD_IDS, FAILED_LOADS) if status == 200] + [
    "200-reqLimit-null", "200-reqLimit-list", "200-mongoAddr-list"])
def test_a_record_that_is_not_one_stops_start_up(replset, table_service, tmp_path, body,
                                                 reason):
    record = harness.settings_record("notrec", replset)
    value = body(record) if callable(body) else body
    table_service.put_record("notrec", None if value == "null" else value)
    res = e2e.run_pellux(["-id", "notrec", "-p", harness.free_port(), "-o", tmp_path / "log"],
                         env=e2e.pellux_env(table_service), timeout=40)
    assert res.returncode not in (0, 2), res
    assert (res.stdout, res.stderr) == ("", "config.NewUserConf.e1: " + reason + "\n")
    # Stopped at the settings: no member was asked anything.
    assert replset.log() == []


# ---------------------------------------------------------------- settings body size and depth

def peak_rss_kib(pid):
    """The most memory process pid has held resident so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


MiB = 1 << 20


@pytest.mark.parametrize("body,reason", [
    # A body of nested arrays once cost about 37 times its size before the depth limit
    # refused it; beyond 1 MiB a body is not even received whole.
    ("[" * (8 * MiB), "config.(*userConf)init.e3: response body larger than 1048576 bytes"),
    ('{"d":' + "[" * (MiB // 2 - 8) + "]" * (MiB // 2 - 8) + "}",
     "config.(*userConf)init.e4: json: nesting deeper than 100"),
    ('{"d":' + '{"a":' * (MiB // 6 - 8) + "{}" + "}" * (MiB // 6 - 8) + "}",
     "config.(*userConf)init.e4: json: nesting deeper than 100"),
], ids=["arrays-8MiB", "arrays-1MiB", "objects-1MiB"])
def test_hostile_settings_bodies_cost_little_memory(replset, table_service, store_settings,
                                                    pellux, body, reason):
    store_settings("deep", replset)
    proxy = pellux("deep", env=TICK_ENV)
    assert ping(proxy).get("ok") == 1.0
    before = peak_rss_kib(proxy.pid)

    table_service.garbage(status=200, match="/v1/tables/pwds/", body=body)
    harness.wait_until(lambda: len(settings_requests(table_service, "deep", "garbage")) >= 3,
                       15.0, what="three refreshes answered with the body")
    # The third answer may still be in hand: wait for the fourth request, which comes only
    # after the third was dealt with.
    harness.wait_until(lambda: len(settings_requests(table_service, "deep", "garbage")) >= 4,
                       15.0, what="a fourth refresh")
    after = peak_rss_kib(proxy.pid)
    print("VmHWM before %d KiB, after %d KiB, growth %d KiB" % (before, after, after - before))
    assert after - before < 16 * 1024
    assert log_messages(proxy, RELOAD_FAILED) == [RELOAD_FAILED + reason]
    assert ping(proxy, request_id=7).get("ok") == 1.0
    assert proxy.alive()


# ---------------------------------------------------------------- clientMaxWireVersion

WIRE_LINE = "config.(*userConf)Reload: clientMaxWireVersion"


def ignored_line(value):
    return ("config.(*userConf)Reload: clientMaxWireVersion %s is above 25, the newest wire "
            "version, and is ignored" % value)


def advertised(proxy):
    with e2e.raw(proxy) as s:
        return wire.command(s, "admin", {"isMaster": 1})["maxWireVersion"]


def test_client_max_wire_version_above_25_is_ignored(replset, table_service, store_settings,
                                                     pellux):
    store_settings("wire", replset, clientMaxWireVersion=99)
    proxy = pellux("wire", env=TICK_ENV)
    # The members' own version (the simulator's 3.4 members: 5) is advertised.
    assert advertised(proxy) == 5
    count = len(settings_requests(table_service, "wire"))
    harness.wait_until(lambda: len(settings_requests(table_service, "wire")) >= count + 3,
                       15.0, what="three settings refreshes")
    assert advertised(proxy) == 5
    # One line for the value (from the first refresh: the start-up load comes before the
    # log is open), not one per refresh.
    assert log_messages(proxy, WIRE_LINE) == [ignored_line(99)]

    # Another value above the bound, as a string: a line for it.
    store_settings("wire", replset, clientMaxWireVersion="26")
    harness.wait_until(lambda: len(log_messages(proxy, WIRE_LINE)) == 2, 15.0,
                       what="the line for the new value")
    assert log_messages(proxy, WIRE_LINE)[1] == ignored_line(26)
    # A value within the bound is taken as it is.
    store_settings("wire", replset, clientMaxWireVersion=25)
    harness.wait_until(lambda: advertised(proxy) == 25, 15.0, what="wire version 25")
    assert len(log_messages(proxy, WIRE_LINE)) == 2
    assert proxy.alive()


# ---------------------------------------------------------------- slow-query records

def test_large_request_record_is_cut_with_a_marker(replset, table_service, store_settings,
                                                  pellux):
    store_settings("bigrec", replset, slowMs=0)
    proxy = pellux("bigrec")
    query, data = big_find("big", 1 << 20, 5)
    with e2e.raw(proxy) as s:
        reply = wire.roundtrip(s, data)
        assert reply.doc.get("ok") == 1.0, reply.doc

    def big_record():
        for r in table_service.posted("slow_log"):
            if '"Value":"big"' in r["body"]["reqPayload"]:
                return r
        return None
    record = harness.wait_until(big_record, 15.0, what="the large request's record")
    payload = record["body"]["reqPayload"]
    assert len(payload.encode()) <= MAX_PAYLOAD
    m = MARKER.search(payload)
    assert m, payload[-200:]
    kept = payload[:m.start()]
    lead = ('{"body":[[{"Name":"find","Value":"c"},{"Name":"filter","Value":'
            '[{"Name":"tag","Value":"big"},{"Name":"q","Value":"')
    assert kept.startswith(lead)
    shown = kept[len(lead):]
    # Whole escapes only, right up to the bound.
    assert len(shown) % 6 == 0 and set(shown[i:i + 6] for i in range(0, len(shown), 6)) == \
        {"\\u003c"}
    assert len(payload) > MAX_PAYLOAD - 200
    total = len(bson.encode(query))
    assert int(m.group(2)) == total
    # Not shown: the characters left out, the string's zero byte and the ends of the
    # filter and of the command document.
    assert int(m.group(1)) == (1 << 20) - len(shown) // 6 + 1 + 2
    assert proxy.alive()


def test_slow_records_held_by_a_hanging_service_stay_small(replset, table_service,
                                                          store_settings, pellux):
    store_settings("bigheld", replset, slowMs=0)
    proxy = pellux("bigheld")
    # Warm up: one slow request posted and stored, so the poster and its
    # connections exist before the first measurement.
    with e2e.raw(proxy) as s:
        assert wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1})).doc.get("ok") == 1.0
    harness.wait_until(lambda: table_service.posted("slow_log"), 15.0,
                       what="the warm-up record")
    before = e2e.rss_kib(proxy.pid)

    table_service.hang(match="/v1/tables/slow_log")
    n = 10
    with e2e.raw(proxy) as s:
        for i in range(n):
            _, data = big_find("held%d" % i, 2 << 20, i + 1)
            reply = wire.roundtrip(s, data)
            assert reply.doc.get("ok") == 1.0, reply.doc
    # Every record is now inside a post the service holds.
    harness.wait_until(lambda: table_service.state()["hung"] >= n, 15.0,
                       what="%d held posts" % n)
    after = e2e.rss_kib(proxy.pid)
    print("VmRSS before %d KiB, after %d KiB, growth %d KiB" % (before, after, after - before))
    # Rendered in full, each record's body would be about 14 MB (six bytes per
    # character, then escaped once more); cut, it is under 80 KiB.
    assert after - before < 48 * 1024
    table_service.release()
    assert proxy.alive()


# ---- requests whose memory must stay near their size (judged on the release binary) ----

def empty_documents_insert(count, request_id):
    """An OP_MSG insert whose one document sequence holds `count` empty documents: the
    most documents a byte can buy."""
    cmd = bson.encode(SON([("insert", "c"), ("$db", "test")]))
    seq = b"documents\x00" + b"\x05\x00\x00\x00\x00" * count
    body = struct.pack("<I", 0) + b"\x00" + cmd + b"\x01" + struct.pack("<i", 4 + len(seq)) + seq
    return struct.pack("<iiii", 16 + len(body), request_id, 0, wire.OP_MSG) + body


@pytest.mark.parametrize("bridge", [False, True], ids=["pass-through", "bridge"])
def test_document_sequence_of_empty_documents_costs_its_bytes(
        replset_factory, store_settings, pellux, bridge):
    # Members of wire 9 take the OP_MSG as it is; members of wire 5 get it folded into
    # one legacy command.
    if bridge:
        rs = replset_factory()
        store_settings("seqmem", rs, clientMaxWireVersion=8)
    else:
        rs = replset_factory(max_wire_version=9)
        store_settings("seqmem", rs)
    proxy = pellux("seqmem")
    with e2e.raw(proxy) as s:
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=1)["ok"] == 1.0
    before = e2e.peak_rss_kib(proxy.pid)
    # 8,000,000 documents in 40 MB, within the members' 48,000,000-byte messages.
    data = empty_documents_insert(8000000, 2)
    with e2e.raw(proxy) as s:
        s.sendall(data)
        closed = wire.closed_by_peer(s, timeout=120)
    grown = e2e.peak_rss_kib(proxy.pid) - before
    print("sent %d KiB, peak RSS grew by %d KiB" % (len(data) // 1024, grown))
    # The message is held once as it arrives (its buffer grows with the bytes, so two
    # copies meet at most while it grows); no structure per document.
    assert grown < 3 * len(data) // 1024, "peak RSS grew by %d KiB" % grown
    # More documents than a write batch may hold: the request is refused and its
    # session closed, and no member saw it.
    assert closed
    proxy.wait_for_log(r"protocol\.\(\*Message\)\.readSequence\.e5: more than 100000 "
                       r"documents in the document sequences")
    assert not [e for e in rs.log() if e.get("command") == "insert"]
    with e2e.raw(proxy) as s:
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=3)["ok"] == 1.0
