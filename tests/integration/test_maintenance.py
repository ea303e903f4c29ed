"""Background maintenance against the simulator, the table service and the
StatsD sink: the proxy follows elections, member outages and settings changes
on its own, sends its heartbeat, and writes its load report in debug mode.

pellux runs with PELLUX_TEST_TICK_MS so that every periodic task ticks every
few hundred milliseconds.  Requests go through raw single-connection clients
(no driver monitor threads), so the debug report's pool counts change only
when the proxy itself opens or drops member connections.  Each step's
requests use a database name of their own, so the simulator's log tells which
member served them.
"""

import os
import re
import threading
from contextlib import closing

import pytest
from bson.son import SON

import harness
import mongowire
from harness import wait_until

TICK_ENV = {"PELLUX_TEST_TICK_MS": "300"}
REPORT = re.compile(r"request count: (\d+), rPool conn count: (\d+), wPool conn count: (\d+)$")


def command(proxy, db, cmd, flags=0):
    with closing(mongowire.connect(proxy.address)) as sock:
        return mongowire.command(sock, db, cmd, flags)


def insert(proxy, db, doc):
    return command(proxy, db, SON([("insert", "c"), ("documents", [doc])]))


def find(proxy, db):
    # As a driver connected to a single server does, the read may run on a secondary.
    return command(proxy, db, SON([("find", "c"), ("filter", {})]), mongowire.SLAVE_OK)


def served_by(replset, db, command_name):
    """Indexes of the members that logged `command_name` on "<db>.$cmd"."""
    return [e["member"] for e in replset.log()
            if e.get("command") == command_name and e.get("ns") == db + ".$cmd"]


def reports(proxy, start=0):
    """(request count, rPool count, wPool count) of each report line from line `start`."""
    out = []
    for line in proxy.log_lines()[start:]:
        m = REPORT.search(line)
        if m:
            out.append(tuple(int(g) for g in m.groups()))
    return out


def wait_report(proxy, predicate, start=0, timeout=15.0, what="report"):
    def found():
        for r in reports(proxy, start):
            if predicate(r):
                return r
        return None
    return wait_until(found, timeout, interval=0.05, what=what)


def concurrent(n, fn):
    """Runs fn(i) in n threads at once; returns their results (exceptions included)."""
    results = [None] * n
    barrier = threading.Barrier(n)

    def run(i):
        barrier.wait()
        try:
            results[i] = fn(i)
        except Exception as exc:  # noqa: BLE001 - reported by the caller
            results[i] = exc
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return results


def test_election_reopens_both_pools_and_writes_reach_new_primary(
        replset, store_settings, pellux):
    store_settings("elect", replset)
    proxy = pellux("elect", args=["-d"], env=TICK_ENV)
    assert find(proxy, "before")["ok"] == 1.0
    assert insert(proxy, "before", {"x": 1})["ok"] == 1.0
    assert served_by(replset, "before", "insert") == [0]
    wait_report(proxy, lambda r: r[1] >= 1 and r[2] >= 1, what="both pools holding a connection")

    # Member 1 becomes primary; member 0 keeps its client connections, so only the
    # proxy's own refresh can tell that the pooled write connection leads to a secondary.
    mark = len(proxy.log_lines())
    replset.elect(1, close_connections=False)
    wait_report(proxy, lambda r: r[1] == 0 and r[2] == 0, start=mark,
                what="both pools reopened after the election")

    reply = insert(proxy, "after", {"x": 2})
    assert reply["ok"] == 1.0, reply
    assert served_by(replset, "after", "insert") == [1]
    # The secondaries are now members 0 and 2.
    results = concurrent(6, lambda i: find(proxy, "after"))
    assert all(isinstance(r, dict) and r["ok"] == 1.0 for r in results), results
    assert set(served_by(replset, "after", "find")) <= {0, 2}


def test_stopped_member_leaves_reads_and_comes_back(replset, store_settings, pellux):
    store_settings("outage", replset)
    proxy = pellux("outage", env=TICK_ENV)
    mark = len(proxy.log_lines())
    replset.stop_member(2)
    # Two failed probes of member 2: the refresh that saw it first has published its view.
    wait_until(lambda: sum("config.(*replsetConf)Reload.e1: load failed" in line
                           for line in proxy.log_lines()[mark:]) >= 2,
               15.0, what="two refreshes without member 2")
    results = concurrent(8, lambda i: find(proxy, "during"))
    assert all(isinstance(r, dict) and r["ok"] == 1.0 for r in results), results
    assert set(served_by(replset, "during", "find")) == {1}

    replset.start_member(2)

    def member2_reads_again():
        rs = concurrent(8, lambda i: find(proxy, "back"))
        assert all(isinstance(r, dict) and r["ok"] == 1.0 for r in rs), rs
        return 2 in served_by(replset, "back", "find")
    wait_until(member2_reads_again, 20.0, interval=0.2, what="reads on member 2 again")
    assert set(served_by(replset, "back", "find")) <= {1, 2}


def test_failed_refresh_logs_once_per_tick_and_keeps_view(replset, store_settings, pellux):
    store_settings("allgone", replset)
    proxy = pellux("allgone", env=TICK_ENV)
    assert insert(proxy, "before", {"x": 1})["ok"] == 1.0
    mark = len(proxy.log_lines())
    for m in range(3):
        replset.stop_member(m)
    line = ("proxy.(*Proxy)flushReplset.e1: "
            "config.(*replsetConf)Reload.e3: all load failed")
    wait_until(lambda: sum(l.endswith(line) for l in proxy.log_lines()[mark:]) >= 3,
               20.0, what="three failed refreshes")
    for m in range(3):
        replset.start_member(m)
    # A stopped primary steps down: the set needs an election to have one again.
    replset.elect(1)
    end = len(proxy.log_lines())

    # Each failed tick probed the three members and wrote exactly one failure line.
    lines = proxy.log_lines()[mark:end]
    failures = [i for i, l in enumerate(lines) if l.endswith(line)]
    assert len(failures) >= 3
    for a, b in zip(failures, failures[1:]):
        probes = [l for l in lines[a + 1:b] if "Reload.e1: load failed" in l]
        assert len(probes) == 3, lines[a:b + 1]
        assert not any("flushReplset" in l for l in lines[a + 1:b])

    # The failed refreshes kept the view: the next refresh finds the members through
    # its host list again and follows the new primary.
    def write_ok():
        try:
            return insert(proxy, "after", {"x": 2}).get("ok") == 1.0
        except (ConnectionError, OSError):
            return False
    wait_until(write_ok, 15.0, interval=0.1, what="a write after the outage")
    assert 1 in served_by(replset, "after", "insert")
    wait_until(lambda: insert(proxy, "after2", {"x": 3}).get("ok") == 1.0, 10.0, interval=0.1,
               what="a second write")
    assert served_by(replset, "after2", "insert")[-1] == 1


def test_read_limit_change_reopens_read_pool_only(replset, table_service, store_settings, pellux):
    record = store_settings("rlimit", replset, rConnLimit=10)
    proxy = pellux("rlimit", args=["-d"], env=TICK_ENV)
    assert find(proxy, "x")["ok"] == 1.0
    assert insert(proxy, "x", {"x": 1})["ok"] == 1.0
    wait_report(proxy, lambda r: r[1] >= 1 and r[2] >= 1, what="both pools holding a connection")
    # Nothing else changes the pools while no client is connected.
    steady_mark = len(proxy.log_lines())
    wait_until(lambda: len(reports(proxy, steady_mark)) >= 3, 10.0, what="three reports")
    assert all(r[1] >= 1 and r[2] >= 1 for r in reports(proxy, steady_mark))

    mark = len(proxy.log_lines())
    record["rConnLimit"] = 20
    table_service.put_record("rlimit", record)
    wait_report(proxy, lambda r: r[1] == 0, start=mark, what="the read pool reopened")
    later = len(proxy.log_lines())
    wait_until(lambda: len(reports(proxy, later)) >= 2, 10.0, what="two more reports")
    assert all(r[2] >= 1 for r in reports(proxy, mark)), "the write pool was left alone"


def test_statsd_address_change_moves_heartbeat(replset, statsd_sink, table_service,
                                              store_settings, pellux):
    record = store_settings("sink", replset, statsd_sink, appName="moving")
    proxy = pellux("sink", env=TICK_ENV)
    ping = r"^web\.vesk_pellux\.moving\.ping:0\|ms$"
    statsd_sink.wait_for_lines(ping, count=2)
    other = harness.StatsdSink()
    try:
        record["statsdUrl"] = other.address
        table_service.put_record("sink", record)
        other.wait_for_lines(ping, count=2, timeout=15.0)
        assert proxy.alive()
    finally:
        other.stop()


def test_mongo_address_change_moves_the_view(replset, replset_factory, table_service,
                                            store_settings, pellux):
    record = store_settings("moveset", replset)
    proxy = pellux("moveset", env=TICK_ENV)
    assert insert(proxy, "first", {"x": 1})["ok"] == 1.0
    assert served_by(replset, "first", "insert") == [0]
    other = replset_factory(set_name="rs1")
    record["mongoAddr"] = ",".join(other.members)
    table_service.put_record("moveset", record)

    def write_in_other_set():
        reply = insert(proxy, "moved", {"x": 2})
        assert reply["ok"] == 1.0, reply
        return served_by(other, "moved", "insert")
    wait_until(write_in_other_set, 15.0, interval=0.1, what="a write in the new set")
    results = concurrent(4, lambda i: find(proxy, "moved2"))
    assert all(isinstance(r, dict) and r["ok"] == 1.0 for r in results), results
    assert served_by(replset, "moved2", "find") == []
    assert set(served_by(other, "moved2", "find")) <= {1, 2}


RELOAD_E1 = "config.(*replsetConf)Reload.e1: load failed"


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def test_silent_member_does_not_stall_failover(replset, store_settings, pellux):
    # connTimeout 60: each member's probe may take up to 5 s.
    store_settings("silent", replset)
    proxy = pellux("silent", env=TICK_ENV)
    assert insert(proxy, "before", {"x": 1})["ok"] == 1.0
    assert served_by(replset, "before", "insert") == [0]
    threads_before = max(thread_count(proxy.pid) for _ in range(20))

    # Member 2 accepts connections and reads requests but never answers. Member 0 keeps
    # its client connections when it steps down, so a write that still goes to it is
    # answered "not master".
    replset.swallow(2)
    replset.elect(1, close_connections=False)

    def write_on_new_primary():
        reply = insert(proxy, "after", {"x": 2})
        return reply.get("ok") == 1.0 and served_by(replset, "after", "insert")[-1:] == [1]
    wait_until(write_on_new_primary, 20.0, interval=0.2, what="a write on the new primary")

    # Every refresh gives up on member 2 at its probe deadline: neither threads nor
    # connections to it pile up, and reads leave it.
    mark = len(proxy.log_lines())
    samples = []

    def silent_refreshes():
        samples.append((thread_count(proxy.pid),
                        replset.state()["members"][2]["connections"]))
        return sum(RELOAD_E1 in line for line in proxy.log_lines()[mark:]) >= 3
    wait_until(silent_refreshes, 40.0, interval=0.1, what="three refreshes past member 2")
    assert max(t for t, _ in samples) <= threads_before + 4, (threads_before, samples)
    assert max(c for _, c in samples) <= 2, samples
    results = concurrent(6, lambda i: find(proxy, "reads"))
    assert all(isinstance(r, dict) and r["ok"] == 1.0 for r in results), results
    assert set(served_by(replset, "reads", "find")) == {0}
    assert insert(proxy, "later", {"x": 3})["ok"] == 1.0
    assert served_by(replset, "later", "insert") == [1]


def test_mongo_address_change_to_a_set_that_is_down_is_retried(
        replset, replset_factory, table_service, store_settings, pellux):
    record = store_settings("retryset", replset)
    proxy = pellux("retryset", env=TICK_ENV)
    other = replset_factory(set_name="rs1")
    for m in range(3):
        other.stop_member(m)
    mark = len(proxy.log_lines())
    record["mongoAddr"] = ",".join(other.members)
    table_service.put_record("retryset", record)
    proxy.wait_for_log(r"proxy\.\(\*Proxy\)reloadConf\.e1: config\.InitReplset\.e1: ",
                       start=mark)

    # The old set serves while the new one is down, through several settings refreshes.
    def settings_reads():
        return sum(r["method"] == "GET" and "/retryset" in r["path"]
                   for r in table_service.requests())
    reads = settings_reads()
    wait_until(lambda: settings_reads() >= reads + 4, 15.0, what="four more settings refreshes")
    assert insert(proxy, "meanwhile", {"x": 1})["ok"] == 1.0
    assert served_by(replset, "meanwhile", "insert") == [0]

    for m in range(3):
        other.start_member(m)
    other.elect(0)

    def write_in_other_set():
        reply = insert(proxy, "moved", {"x": 2})
        return reply.get("ok") == 1.0 and served_by(other, "moved", "insert")
    wait_until(write_in_other_set, 15.0, interval=0.1, what="a write in the new set")
    assert insert(proxy, "moved2", {"x": 3})["ok"] == 1.0
    assert served_by(other, "moved2", "insert") == [0]
    assert served_by(replset, "moved2", "insert") == []

    # One line when the new address started failing, one when its view was built.
    lines = proxy.log_lines()[mark:]
    assert sum("proxy.(*Proxy)reloadConf.e1: " in l for l in lines) == 1, lines
    built = [l for l in lines if "new mongoAddr" in l]
    assert len(built) == 1, lines


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_heartbeat_and_debug_report(debug, replset, statsd_sink, store_settings, pellux):
    store_settings("beat", replset, statsd_sink, appName="beat.app:x")
    proxy = pellux("beat", args=["-d"] if debug else [], env=TICK_ENV)
    statsd_sink.wait_for_lines(r"^web\.vesk_pellux\.beat_app-x\.ping:0\|ms$", count=4,
                               timeout=15.0)
    if debug:
        proxy.wait_for_log(REPORT.pattern)
        # A client waiting inside the handler is counted.
        with closing(mongowire.connect(proxy.address)) as sock:
            assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
            mark = len(proxy.log_lines())
            wait_report(proxy, lambda r: r[0] == 1, start=mark, what="request count 1")
    else:
        # Four heartbeats took at least three periods of the same length as the
        # report's: a report task would have written by now.
        assert reports(proxy) == []
