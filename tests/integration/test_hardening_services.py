"""What the table service can do to a running pellux, and what large slow
requests cost it: an error response to a settings refresh leaves the settings
in force (with one log line when refreshes start failing and one when they
work again), and slow-query records stay small however large the request,
also while the table service holds every post."""

import json
import re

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

@pytest.mark.parametrize("status,body", [
    (500, {"error": "internal", "status": 500}),
    (503, {}),
    (404, None),
])
def test_error_response_keeps_the_settings(replset, table_service, store_settings, pellux,
                                           status, body):
    store_settings("keep", replset, reqLimit=1000)
    proxy = pellux("keep", env=TICK_ENV)
    assert ping(proxy).get("ok") == 1.0

    # Every settings refresh now gets the error; the body is a JSON object, which
    # would have become the settings (without reqLimit: every request rejected).
    table_service.fail(status=status, match="/v1/tables/pwds/", body=body)
    harness.wait_until(lambda: len(settings_requests(table_service, "keep", "fail")) >= 3,
                       15.0, what="three failed settings refreshes")
    for i in range(3):
        doc = ping(proxy, request_id=i + 2)
        assert doc.get("ok") == 1.0, doc
    failed = log_messages(proxy, RELOAD_FAILED)
    assert failed == [RELOAD_FAILED + "config.(*userConf)init.e5: settings service answered "
                      "HTTP status %d" % status]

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
