"""The table-service stand-in and the StatsD sink, driven over their own
protocols the way pellux and the tests use them."""

import http.client
import json
import socket
import threading
import urllib.error
import urllib.request

import pytest

import harness


def get(url, timeout=10):
    """(status, body bytes) of a GET, error statuses included."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


def post(url, body, timeout=10, headers=None):
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers=headers or {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    static = tmp_path_factory.mktemp("static")
    (static / "registry.json").write_text('{"latest": "1.2.3"}')
    (static / "releases").mkdir()
    (static / "releases" / "pellux-1.2.3").write_bytes(b"\x7fELF" + bytes(range(256)))
    svc = harness.TableService(static_dir=str(static))
    yield svc
    svc.stop()


@pytest.fixture
def table(service):
    service.reset(data=True)
    return service


# ---------------------------------------------------------------- settings reads

@pytest.mark.parametrize("record_id,app_id,status,error", [
    ("dep1", "settings", 200, None),
    ("missing", "settings", 404, "not found"),
    ("dep1", "slowlog", 403, "forbidden"),
    ("dep1", "", 403, "forbidden"),
])
def test_settings_read(table, record_id, app_id, status, error):
    record = {"_id": "dep1", "mongoAddr": "127.0.0.1:1,127.0.0.1:2", "slowMs": 5}
    table.put_record("dep1", record)
    ids = {"settings": table.settings_app_id, "slowlog": table.slowlog_app_id, "": ""}
    code, body = get("%s/v1/tables/pwds/%s?appId=%s" % (table.url, record_id, ids[app_id]))
    doc = json.loads(body)
    assert code == status and isinstance(doc, dict)
    if error is None:
        assert doc == record
    else:
        assert doc["error"] == error and doc["status"] == status


def test_record_replace_and_odd_values(table):
    table.put_record("d", {"_id": "d", "v": 1})
    table.put_record("d", {"_id": "d", "v": 2})
    assert json.loads(get(table.settings_url("d"))[1]) == {"_id": "d", "v": 2}
    table.put_record("d", None)
    assert get(table.settings_url("d")) == (200, b"null\n")
    table.delete_record("d")
    assert get(table.settings_url("d"))[0] == 404


def test_settings_record_helper_points_at_the_set(table, shared_replset_info):
    rec = harness.store_settings(table, "dep9", shared_replset_info, slowMs=0)
    assert json.loads(get(table.settings_url("dep9"))[1]) == rec
    assert rec["mongoAddr"] == ",".join(shared_replset_info.members)
    assert rec["slowMs"] == 0 and rec["_id"] == "dep9"
    assert set(rec) == {"_id", "mongoAddr", "user", "pwd", "dbName", "rConnLimit",
                        "wConnLimit", "connTimeout", "reqLimit", "slowMs", "appName",
                        "env", "statsdUrl"}


@pytest.fixture
def shared_replset_info():
    """Stands in for a ReplSet handle: only the attributes the record uses."""
    class Info:
        members = ["127.0.0.1:27017", "127.0.0.1:27018"]
        user, password, auth_db = "u", "p", "admin"
    return Info()


# ---------------------------------------------------------------- slow-log posts

@pytest.mark.parametrize("how", ["length", "chunked", "expect-continue"])
def test_posts_are_appended(table, how):
    url = "/v1/tables/slow_log_prod?appId=" + table.slowlog_app_id
    bodies = [{"QueryTime": 1, "ReqPayload": "x" * 2000}, {"QueryTime": 2}]
    host, port = table.url[len("http://"):].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    for body in bodies:
        data = json.dumps(body).encode()
        headers = {"Content-Type": "application/json"}
        if how == "chunked":
            conn.request("POST", url, body=iter([data[:10], data[10:]]),
                         headers=headers, encode_chunked=True)
        else:
            if how == "expect-continue":
                headers["Expect"] = "100-continue"
            conn.request("POST", url, body=data, headers=headers)
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 201
    conn.close()
    assert table.posted("slow_log_prod") == bodies


@pytest.mark.parametrize("app_id,body,status", [
    ("settings", b'{"a": 1}', 403),
    ("slowlog", b"not json", 400),
    ("slowlog", b"[1, 2]", 400),
])
def test_bad_posts_are_refused(table, app_id, body, status):
    ids = {"settings": table.settings_app_id, "slowlog": table.slowlog_app_id}
    code, _ = post("%s/v1/tables/slow_log?appId=%s" % (table.url, ids[app_id]), body)
    assert code == status and table.posted("slow_log") == []


# ---------------------------------------------------------------- faults

def test_hanging_requests_do_not_block_others(table):
    table.put_record("d", {"_id": "d"})
    table.hang(count=1)
    outcome = {}

    def hung_get():
        try:
            outcome["status"] = get(table.settings_url("d"), timeout=30)[0]
        except Exception as exc:    # the connection is closed on release
            outcome["error"] = exc

    t = threading.Thread(target=hung_get)
    t.start()
    harness.wait_until(lambda: table.state()["hung"] == 1, 5, what="a hung request")
    # The next request is served while the first one still hangs.
    assert get(table.settings_url("d"))[0] == 200
    assert table.release()["released"] == 1
    t.join(10)
    assert "error" in outcome and "status" not in outcome
    assert [r.get("fault") for r in table.requests()] == ["hang", None]


def test_hang_all_until_reset(table):
    table.put_record("d", {"_id": "d"})
    table.hang(match="/v1/tables/pwds")
    outcomes = []

    def hung_get():
        try:
            outcomes.append(get(table.settings_url("d"), timeout=30)[0])
        except Exception as exc:
            outcomes.append(type(exc).__name__)

    threads = [threading.Thread(target=hung_get) for _ in range(3)]
    for t in threads:
        t.start()
    harness.wait_until(lambda: table.state()["hung"] == 3, 5, what="three hung requests")
    assert post("%s/v1/tables/slow_log?appId=%s" % (table.url, table.slowlog_app_id),
                b"{}")[0] == 201
    table.reset()
    for t in threads:
        t.join(10)
    assert len(outcomes) == 3 and 200 not in outcomes
    assert table.state() == {"faults": [], "hung": 0}
    assert get(table.settings_url("d"))[0] == 200


@pytest.mark.parametrize("kind,args,status,body", [
    ("fail", {"status": 503}, 503, {"error": "service unavailable",
                                    "message": "injected failure", "status": 503}),
    ("fail", {"status": 500, "body": {"code": 7}}, 500, {"code": 7}),
    ("garbage", {}, 200, None),
    ("garbage", {"status": 502, "body": "oops"}, 502, None),
])
def test_injected_failures_apply_count_times(table, kind, args, status, body):
    table.put_record("d", {"_id": "d"})
    getattr(table, kind)(count=2, **args)
    for _ in range(2):
        code, raw = get(table.settings_url("d"))
        assert code == status
        if body is None:
            with pytest.raises(ValueError):
                json.loads(raw)
        else:
            assert json.loads(raw) == body
    assert get(table.settings_url("d")) == (200, b'{"_id": "d"}\n')


def test_fault_match_limits_the_paths(table):
    table.put_record("d", {"_id": "d"})
    table.fail(status=500, match="/v1/tables/slow_log")
    assert get(table.settings_url("d"))[0] == 200
    assert post("%s/v1/tables/slow_log?appId=%s" % (table.url, table.slowlog_app_id),
                b"{}")[0] == 500


# ---------------------------------------------------------------- static files

@pytest.mark.parametrize("path,status,content", [
    ("registry.json", 200, b'{"latest": "1.2.3"}'),
    ("releases/pellux-1.2.3", 200, b"\x7fELF" + bytes(range(256))),
    ("releases/none", 404, None),
    ("../etc/passwd", 404, None),
    ("%2e%2e/%2e%2e/etc/hostname", 404, None),
])
def test_static_files(table, path, status, content):
    code, body = get(table.static_url + "/" + path)
    assert code == status
    if content is not None:
        assert body == content


def test_malformed_http_closes_only_that_connection(table):
    host, port = table.url[len("http://"):].split(":")
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"NONSENSE\r\n\r\n")
        assert s.recv(100) == b""
    assert get(table.url + "/_control/state")[0] == 200


# ---------------------------------------------------------------- StatsD sink

def test_statsd_sink_keeps_every_datagram(tmp_path):
    path = str(tmp_path / "statsd.txt")
    sink = harness.StatsdSink(file=path)
    try:
        sent = ["pellux.a:1|c", "pellux.b:12|ms\npellux.c:1|c", "x" * 1400]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in sent:
                s.sendto(d.encode(), ("127.0.0.1", sink.port))
        lines = sink.wait_for_lines(r".", count=4)
        assert lines == ["pellux.a:1|c", "pellux.b:12|ms", "pellux.c:1|c", "x" * 1400]
        assert sink.datagrams() == sent
        with open(path) as f:
            assert f.read() == "".join(d + "\n" for d in sent)
        assert sink.wait_for_lines(r"^pellux\.b:\d+\|ms$") == ["pellux.b:12|ms"]
        sink.reset()
        assert sink.datagrams() == [] and sink.lines() == []
        assert sink.address == "127.0.0.1:%d" % sink.port
    finally:
        sink.stop()
