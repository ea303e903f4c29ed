"""Statistics through a running pellux: the slow-query records the table
service receives (member order, values, the request's JSON, the table per
environment, the threshold and isMaster), a table service that hangs or is
down, and the StatsD lines (bucket names, datagram batching, no address)."""

import json
import os
import re
import socket
import threading
import time

import pytest
from bson.son import SON

import e2e
import harness
import mongowire as wire

VERSION = "Pellux 2.1.1 (amd64-linux)"
MEMBERS = ["pelluxVer", "appId", "appName", "hostname", "queryTime", "reqPayload"]
HEADER = ["MessageLength", "RequestID", "ResponseTo", "OpCode"]
TRICKY = 'say "hi" \\ path C:\\tmp\\ <b> & \u00e9 \u2028 end'
STATSD_LINE = re.compile(r"^[^:]+:\d+\|(ms|c)$")
SAVE_E3 = "request.(*SlowLog)Save.e3: "
DROPPED = re.compile(r"request\.\(\*SlowLog\)Save: dropped (\d+) slow-query records")
POST_CAP = 256 + 10000          # posts in flight plus posts queued


@pytest.fixture
def replset(shared_replset):
    return shared_replset


# ---------------------------------------------------------------- helpers

def posted_pairs(table_service, table):
    """The bodies posted to `table`, parsed from the raw text with every
    object kept as its list of (key, value) pairs, in order."""
    raw = harness.http("GET", "%s/_control/tables/%s" % (table_service.url, table), raw=True)
    doc = json.loads(raw.decode(), object_pairs_hook=list)
    assert [k for k, _ in doc] == ["records"]
    return doc[0][1]


def wait_posted(table_service, table, count, timeout=15.0):
    def enough():
        rows = table_service.posted(table)
        return rows if len(rows) >= count else None
    return harness.wait_until(enough, timeout, interval=0.05,
                              what="%d record(s) posted to %s" % (count, table))


def find_query(tag, request_id=1, **filter_extra):
    filt = SON([("tag", tag)] + list(filter_extra.items()))
    return wire.op_query("db.$cmd", SON([("find", "c"), ("filter", filt)]),
                         request_id=request_id)


def tag_of(record):
    """The "tag" of the find a record carries (None for other requests)."""
    payload = json.loads(record["body"]["reqPayload"])
    for doc in payload["body"] or []:
        for el in doc:
            if el["Name"] == "filter":
                for f in el["Value"]:
                    if f["Name"] == "tag":
                        return f["Value"]
    return None


def run(sock, data):
    """One request through the proxy; its reply document must say ok."""
    reply = wire.roundtrip(sock, data)
    assert reply.doc.get("ok") == 1.0, reply.doc
    return reply


def hammer(proxy, conns, per_conn, depth=20):
    """per_conn pings on each of `conns` connections, `depth` in the pipe at a
    time; returns the number of ok replies.  Every read has a 30 s time-out."""
    answered = [0] * conns
    errors = []

    def worker(i):
        try:
            with wire.connect(proxy.address, timeout=30.0) as s:
                sent = 0
                while sent < per_conn:
                    n = min(depth, per_conn - sent)
                    s.sendall(b"".join(
                        wire.op_query("admin.$cmd", {"ping": 1}, request_id=sent + k + 1)
                        for k in range(n)))
                    for _ in range(n):
                        if wire.read_reply(s).doc.get("ok") == 1.0:
                            answered[i] += 1
                    sent += n
        except Exception as exc:  # reported by the caller
            errors.append(repr(exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return sum(answered)


def udp_sockets(pid):
    """How many UDP sockets the process holds (from its descriptors and
    /proc/net/udp{,6})."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    n = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            n += sum(1 for row in f.read().splitlines()[1:] if row.split()[9] in inodes)
    return n


def settled(proxy):
    """Waits for the readiness probe's session to end; later lines are the test's."""
    proxy.wait_for_log(r"LoopAccept\.e3: ")
    return len(proxy.log_lines())


# ---------------------------------------------------------------- slow-query records

@pytest.mark.parametrize("env,table", [
    ("", "slow_log"),
    ("prod", "slow_log_prod"),
    ("production", "slow_log"),
    ("alta", "slow_log_alta"),
])
def test_slow_record_shape_and_table(replset, table_service, statsd_sink, store_settings,
                                     pellux, env, table):
    # statsdUrl is set so that no environment's StatsD host name is looked up.
    store_settings("rec", replset, statsd_sink, slowMs=0, env=env, appName="shop.front")
    proxy = pellux("rec")
    query = wire.op_query("db.$cmd", SON([("find", "c"), ("filter", {"q": TRICKY})]),
                          request_id=77)
    with e2e.raw(proxy) as s:
        run(s, query)
    wait_posted(table_service, table, 1)
    for other in {"slow_log", "slow_log_prod", "slow_log_alta"} - {table}:
        assert table_service.posted(other) == []

    [record] = posted_pairs(table_service, table)
    assert [k for k, _ in record] == ["body"]
    body = record[0][1]
    assert [k for k, _ in body] == MEMBERS
    values = dict(body)
    assert values["pelluxVer"] == VERSION
    assert values["appId"] == "rec"
    assert values["appName"] == "shop.front"
    assert values["hostname"] == socket.gethostname()
    assert type(values["queryTime"]) is int and values["queryTime"] >= 0
    assert isinstance(values["reqPayload"], str) and values["reqPayload"].endswith("\n")

    payload = json.loads(values["reqPayload"], object_pairs_hook=list)
    assert [k for k, _ in payload] == ["body", "header"]
    assert payload[1][1] == [("MessageLength", len(query)), ("RequestID", 77),
                             ("ResponseTo", 0), ("OpCode", wire.OP_QUERY)]
    # One document, as {"Name", "Value"} elements; the filter string survives the
    # JSON-in-JSON trip unchanged.
    assert payload[0][1] == [[
        [("Name", "find"), ("Value", "c")],
        [("Name", "filter"), ("Value", [[("Name", "q"), ("Value", TRICKY)]])],
    ]]


def test_threshold_counts_from_the_first_byte_of_the_request(replset, table_service,
                                                             store_settings, pellux):
    store_settings("wait", replset, slowMs=1000)
    proxy = pellux("wait")
    with e2e.raw(proxy) as s:
        run(s, find_query("first", 1))
        time.sleep(1.5)             # the client is idle between two requests: not counted
        run(s, find_query("late", 2))
        run(s, find_query("quick", 3))
        for member in (1, 2):       # finds go to the secondaries
            replset.delay(member, 1200)
        run(s, find_query("slow", 4))
    rows = harness.wait_until(
        lambda: (lambda r: r if "slow" in [tag_of(x) for x in r] else None)(
            table_service.posted("slow_log")),
        15.0, what="the slow request's record")
    assert [tag_of(r) for r in rows] == ["slow"]
    assert rows[0]["body"]["queryTime"] >= 1000


@pytest.mark.parametrize("key", ["isMaster", "ismaster", "ISMASTER", "IsMaster"])
def test_ismaster_is_never_recorded(replset, table_service, store_settings, pellux, key):
    store_settings("ism", replset, slowMs=0)
    proxy = pellux("ism")
    with e2e.raw(proxy) as s:
        for i in range(5):
            run(s, wire.op_query("admin.$cmd", {key: 1}, request_id=i + 1))
        run(s, find_query("after", 9))
    wait_posted(table_service, "slow_log", 1)
    # The find came last, on the same connection: the isMasters had their turn.
    assert [tag_of(r) for r in table_service.posted("slow_log")] == ["after"]


def test_pymongo_client_records_only_its_finds(replset, table_service, store_settings,
                                               pellux):
    import pymongo
    store_settings("pym", replset, slowMs=0)
    proxy = pellux("pym")
    client = pymongo.MongoClient(proxy.uri(), maxPoolSize=1, serverSelectionTimeoutMS=10000)
    try:
        client.db.c.find_one({"tag": "one"})
        client.db.c.find_one({"tag": "two"})
    finally:
        client.close()
    rows = wait_posted(table_service, "slow_log", 2)
    # The driver's handshakes and heartbeats are isMaster: never recorded.
    assert sorted(tag_of(r) for r in rows) == ["one", "two"]


# ---------------------------------------------------------------- table service faults

def test_hanging_table_service_delays_no_client(replset, table_service, statsd_sink,
                                                store_settings, pellux):
    store_settings("hang", replset, statsd_sink, slowMs=0, appName="hang")
    proxy = pellux("hang")
    table_service.hang(match="/v1/tables/")
    first_post = time.monotonic()
    assert hammer(proxy, conns=4, per_conn=500) == 2000
    harness.wait_until(lambda: table_service.state()["hung"] >= 256, 15.0,
                       what="the poster's posts to hang")
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.hang:\d+\|ms$")

    before = e2e.rss_kib(proxy.pid)
    total = 20000
    assert hammer(proxy, conns=4, per_conn=total // 4) == total
    elapsed = time.monotonic() - first_post
    after = e2e.rss_kib(proxy.pid)
    print("VmRSS before %d KiB, after %d KiB, growth %d KiB; %d slow requests, %.1f s"
          % (before, after, after - before, 2000 + total, elapsed))
    assert proxy.alive()
    assert after - before < 200 * 1024

    # Each post runs for at most 10 s, so no more than 256 slots free up per 10 s:
    # beyond the cap and the slots that could have freed, records were dropped, and
    # the (rate-limited) log lines add up to the count.
    posts = 2000 + total
    freed = 256 * (1 + int(elapsed // 10))
    if posts > POST_CAP + freed:
        def dropped():
            counts = [int(DROPPED.search(ln).group(1)) for ln in proxy.log_lines()
                      if DROPPED.search(ln)]
            return counts if sum(counts) >= posts - POST_CAP - freed else None
        counts = harness.wait_until(dropped, 25.0, interval=0.2, what="the drop reports")
        print("dropped records reported: %s" % counts)
        assert sum(counts) <= posts - POST_CAP
    # The client side is still served at once.
    with e2e.raw(proxy) as s:
        run(s, find_query("still", 1))


def test_table_service_down_logs_each_record(replset, table_service, store_settings, pellux):
    store_settings("down", replset, slowMs=0)
    proxy = pellux("down")
    start = settled(proxy)
    table_service.stop()
    n = 5
    with e2e.raw(proxy) as s:
        for i in range(n):
            reply = run(s, find_query("gone%d" % i, i + 1))
            assert reply.response_to == i + 1
    harness.wait_until(
        lambda: len([ln for ln in e2e.messages(proxy.log_lines()[start:])
                     if ln.startswith(SAVE_E3)]) >= n, 15.0, what="%d Save.e3 lines" % n)
    lines = [ln for ln in e2e.messages(proxy.log_lines()[start:]) if ln.startswith(SAVE_E3)]
    assert len(lines) == n
    assert all(len(ln) > len(SAVE_E3) for ln in lines)
    assert proxy.alive()


# ---------------------------------------------------------------- StatsD

def test_three_bucket_names(replset, statsd_sink, store_settings, pellux):
    store_settings("names", replset, statsd_sink, appName="a.b:c")
    proxy = pellux("names", env={"PELLUX_TEST_TICK_MS": "300"})
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.a_b-c\.ping:0\|ms$")
    with e2e.raw(proxy) as s:
        for i in range(3):
            run(s, wire.op_query("admin.$cmd", {"ping": 1}, request_id=i + 1))
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.a_b-c:\d+\|ms$", count=3)
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.a_b-c\.error:1\|c$", count=2)
    names = {ln.split(":", 1)[0] for ln in statsd_sink.lines()}
    assert names == {"web.vesk_pellux.a_b-c.ping", "web.vesk_pellux.a_b-c",
                     "web.vesk_pellux.a_b-c.error"}


@pytest.mark.parametrize("app_len", [3, 300, 1500])
def test_datagrams_hold_whole_lines(replset, statsd_sink, store_settings, pellux, app_len):
    app = "x" * app_len
    bucket = "web.vesk_pellux." + app
    store_settings("burst", replset, statsd_sink, appName=app)
    proxy = pellux("burst")
    conns, per_conn = 4, 60
    assert hammer(proxy, conns=conns, per_conn=per_conn, depth=30) == conns * per_conn
    statsd_sink.wait_for_lines(r"^%s:\d+\|ms$" % re.escape(bucket), count=conns * per_conn)
    # The four sessions end when their clients leave; the probe's session ended before.
    statsd_sink.wait_for_lines(r"^%s\.error:1\|c$" % re.escape(bucket), count=conns + 1)

    # The client probes its socket with two empty datagrams when it is created.
    everything = statsd_sink.datagrams()
    assert everything.count("") == 2
    datagrams = [d for d in everything if d]
    lines = [ln for d in datagrams for ln in d.split("\n")]
    assert all(STATSD_LINE.match(ln) for ln in lines), [ln for ln in lines
                                                       if not STATSD_LINE.match(ln)][:5]
    timings = [ln for ln in lines if ln.startswith(bucket + ":")]
    assert len(timings) == conns * per_conn
    line_len = len(bucket) + len(":0|ms")
    if line_len > 1440:
        assert all("\n" not in d for d in datagrams)
    else:
        assert all(len(d.encode()) <= 1440 for d in datagrams)
        assert max(d.count("\n") for d in datagrams) >= 1, "lines are batched"
    print("%d datagrams, largest %d bytes" % (len(datagrams),
                                              max(len(d.encode()) for d in datagrams)))


@pytest.mark.parametrize("with_address", [True, False], ids=["address", "none"])
def test_no_address_sends_nothing(replset, statsd_sink, store_settings, pellux, with_address):
    store_settings("quiet", replset, statsd_sink if with_address else None, env="")
    proxy = pellux("quiet", env={"PELLUX_TEST_TICK_MS": "300"})
    start = settled(proxy)
    with e2e.raw(proxy) as s:
        run(s, wire.op_query("admin.$cmd", {"ping": 1}))
    proxy.wait_for_log(r"LoopAccept\.e3: ", start=start)
    if with_address:
        statsd_sink.wait_for_lines(r"\.error:1\|c$", count=2)
        assert udp_sockets(proxy.pid) >= 1
        return
    # Several heartbeat periods and a session error later: no UDP socket at all,
    # and nothing but the sessions' own lines in the log.
    time.sleep(1.2)
    mark = len(proxy.log_lines())
    with e2e.raw(proxy) as s:
        run(s, wire.op_query("admin.$cmd", {"ping": 1}))
    proxy.wait_for_log(r"LoopAccept\.e3: ", start=mark)
    assert udp_sockets(proxy.pid) == 0
    others = [m for m in e2e.messages(proxy.log_lines())
              if not m.startswith(("proxy.(*Proxy)LoopAccept.e3: ", "protocol.IsValidMsg."))]
    assert not any(re.search(r"statsd|metric|udp", m, re.I) for m in others), others
