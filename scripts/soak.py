"""The soak: pellux in front of the simulated replica set for a given time, under
pymongo load and hostile raw clients, while faults come and go, then a verdict.

Load: a few pymongo threads (each its own MongoClient, so its own client sessions in
pellux) doing CRUD, cursors paged to the end or abandoned early, w=0 writes, aggregates
and counts on one shared collection; every document carries its thread's token, so a
reply holding another token, or a wrong count, is a reply that answered someone else's
request. A raw client sends exact messages with random request ids and checks responseTo
and content; a hostile client half-sends messages, announces huge lengths, sends garbage,
connects and closes, and reads its replies slowly.

Faults, one at a time, in a loop: a secondary stopped and started, the primary stopped
and another elected, a forced election, a forced election while the other secondary
accepts connections and reads requests but answers nothing, the table service killed and
restarted, the table service hanging, the table service answering 200 with a body that is
no settings record (pellux must keep serving with the settings it has), the StatsD sink
killed and restarted, a SIGHUP hand-over.

Verdict (exit status 1 when any fails): no crossed reply; RSS after warm-up within the
stated bound; descriptors back to the baseline once clients leave; member connections
within the pool bound; pellux serving again within one refresh period after each fault
(after the election with a silent member: one refresh period plus the probe deadline, the
longest a refresh waits for a member).

Run through scripts/soak, which builds first.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import bson  # noqa: E402
import pymongo  # noqa: E402
from pymongo.write_concern import WriteConcern  # noqa: E402

import harness  # noqa: E402
import mongowire as wire  # noqa: E402

DEPLOY_ID = "soak"
DB = "soak"
TICK_MS = 1000            # every background period of pellux (PELLUX_TEST_TICK_MS)
CONN_TIMEOUT = 10         # connTimeout of the settings record, in seconds
PROBE_DEADLINE = min(CONN_TIMEOUT, 5)   # how long a refresh waits for one member
R_LIMIT, W_LIMIT = 6, 4   # rConnLimit, wConnLimit
DRIVER_THREADS = 4
MiB = 1024 * 1024


def say(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------- fixtures on fixed ports

class CleanStopReplSet(harness.ReplSet):
    """The simulator whose stopped members keep no connection open (see
    replset_sim_clean_stop.py): a stop is a member going away, not a member that hangs."""

    script = "replset_sim_clean_stop.py"


class PinnedTableService(harness.TableService):
    """A table service on a chosen port, so it can be killed and started again at the
    address pellux knows."""

    def __init__(self, port):
        harness.FixtureProcess.__init__(self, ["--port", port])
        for key in ("url", "settings_app_id", "slowlog_app_id", "static_url", "static_dir"):
            setattr(self, key, self.info[key])


class PinnedStatsdSink(harness.StatsdSink):
    def __init__(self, port):
        harness.FixtureProcess.__init__(self, ["--port", port])
        self.address = self.info["udp"]
        self.port = self.info["udp_port"]
        self.http_url = self.info["http"]
        self.file = self.info["file"]


# ---------------------------------------------------------------- tallies

class Tally:
    """Counts shared by the load threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = collections.Counter()   # by operation
        self.errors = collections.Counter()     # by kind
        self.crossed = []                       # descriptions of wrong replies
        self.hostile = collections.Counter()    # by behaviour and outcome

    def ok(self, op, n=1):
        with self.lock:
            self.requests[op] += n

    def error(self, op, exc):
        kind = type(exc).__name__
        code = getattr(exc, "code", None)
        if code is not None:
            kind += "(%s)" % code
        with self.lock:
            self.requests[op] += 1
            self.errors[kind] += 1

    def wrong(self, what):
        with self.lock:
            self.crossed.append(what)
            if len(self.crossed) <= 20:
                say("  CROSSED REPLY: " + what)

    def note(self, what):
        with self.lock:
            self.hostile[what] += 1


# ---------------------------------------------------------------- driver load

class Driver(threading.Thread):
    """One pymongo client working on its own token's documents."""

    def __init__(self, index, uri, tally, stop, rng_seed):
        super().__init__(name="driver-%d" % index, daemon=True)
        self.uri, self.tally, self.stop = uri, tally, stop
        self.rng = random.Random(rng_seed)
        self.token = "d%d-%s" % (index, "%08x" % self.rng.getrandbits(32))
        self.seq = 0
        self.batches = collections.OrderedDict()   # batch id -> size, inserted cleanly
        self.client = None

    def run(self):
        self.client = pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=3000,
                                          connectTimeoutMS=2000, socketTimeoutMS=8000,
                                          maxPoolSize=2, retryWrites=False,
                                          retryReads=False)
        self.coll = self.client[DB].items
        ops = [(self.insert_find, 4), (self.batch_and_page, 2), (self.abandon, 2),
               (self.unacknowledged, 2), (self.aggregate, 2), (self.count, 2),
               (self.update_read, 2)]
        choices = [f for f, w in ops for _ in range(w)]
        try:
            while not self.stop.is_set():
                op = self.rng.choice(choices)
                try:
                    op()
                except pymongo.errors.PyMongoError as exc:
                    self.tally.error(op.__name__, exc)
                    time.sleep(0.05)
                except Exception as exc:  # a driver tripping over a malformed reply
                    self.tally.error(op.__name__, exc)
                    self.tally.wrong("%s raised %r" % (op.__name__, exc))
        finally:
            self.client.close()

    def check(self, cond, what):
        if not cond:
            self.tally.wrong("%s [%s]" % (what, self.token))

    def next_id(self):
        self.seq += 1
        return "%s:%d" % (self.token, self.seq)

    def insert_find(self):
        _id = self.next_id()
        pad = "%x" % self.rng.getrandbits(64) * self.rng.randint(1, 200)
        self.coll.insert_one({"_id": _id, "t": self.token, "pad": pad})
        self.tally.ok("insert")
        doc = self.coll.find_one({"_id": _id})
        self.tally.ok("find_one")
        self.check(doc is not None and doc.get("_id") == _id and doc.get("t") == self.token
                   and doc.get("pad") == pad, "find_one %s answered %r" % (_id, _short(doc)))
        res = self.coll.delete_one({"_id": _id, "t": self.token})
        self.tally.ok("delete")
        self.check(res.deleted_count == 1, "delete of %s answered %r" % (_id, res.raw_result))

    def new_batch(self):
        b = self.next_id()
        n = self.rng.randint(20, 150)
        docs = [{"_id": "%s/%d" % (b, i), "t": self.token, "b": b, "i": i} for i in range(n)]
        try:
            self.coll.insert_many(docs)
        except pymongo.errors.PyMongoError:
            # Parts may have landed; forget the batch (a later clean-up removes it).
            self.batches[b] = None
            raise
        finally:
            self.tally.ok("insert_many")
        self.batches[b] = n
        while len(self.batches) > 6:
            old, _ = self.batches.popitem(last=False)
            self.coll.delete_many({"t": self.token, "b": old})
            self.tally.ok("delete_many")
        return b, n

    def some_batch(self):
        clean = [(b, n) for b, n in self.batches.items() if n]
        if not clean or self.rng.random() < 0.3:
            return self.new_batch()
        return self.rng.choice(clean)

    def batch_and_page(self):
        b, n = self.some_batch()
        cur = self.coll.find({"t": self.token, "b": b},
                             batch_size=self.rng.randint(3, 40)).sort("i", 1)
        got = list(cur)
        self.tally.ok("find+getMore")
        self.check([d.get("i") for d in got] == list(range(n))
                   and all(d.get("t") == self.token and d.get("b") == b for d in got),
                   "paged cursor over %s (%d docs) answered %d docs, first %r"
                   % (b, n, len(got), _short(got[:1])))

    def abandon(self):
        b, n = self.some_batch()
        cur = self.coll.find({"t": self.token, "b": b}, batch_size=self.rng.randint(2, 8))
        take = self.rng.randint(1, max(1, n // 2))
        seen = []
        for d in cur:
            seen.append(d)
            if len(seen) >= take:
                break
        if self.rng.random() < 0.5:
            cur.close()   # killCursors now; otherwise pymongo kills it when collected
        del cur
        self.tally.ok("find-abandoned")
        self.check(all(d.get("t") == self.token and d.get("b") == b for d in seen),
                   "abandoned cursor over %s answered %r" % (b, _short(seen[:1])))

    def unacknowledged(self):
        w0 = self.coll.with_options(write_concern=WriteConcern(w=0))
        _id = self.next_id()
        w0.insert_one({"_id": _id, "t": self.token, "w0": True})
        w0.update_one({"_id": _id}, {"$set": {"seen": 1}})
        self.tally.ok("w0-write", 2)
        # The next acknowledged request on the same connection must get its own reply.
        doc = self.coll.find_one({"_id": _id})
        self.tally.ok("find_one")
        self.check(doc is None or (doc.get("_id") == _id and doc.get("t") == self.token),
                   "find_one after w=0 %s answered %r" % (_id, _short(doc)))
        w0.delete_one({"_id": _id})
        self.tally.ok("w0-write")

    def aggregate(self):
        b, n = self.some_batch()
        out = list(self.coll.aggregate([{"$match": {"t": self.token, "b": b}},
                                        {"$group": {"_id": "$b", "n": {"$sum": 1},
                                                    "s": {"$sum": "$i"}}}]))
        self.tally.ok("aggregate")
        self.check(len(out) == 1 and out[0].get("_id") == b and out[0].get("n") == n
                   and out[0].get("s") == n * (n - 1) // 2,
                   "aggregate over %s (%d docs) answered %r" % (b, n, _short(out)))

    def count(self):
        b, n = self.some_batch()
        got = self.coll.count_documents({"t": self.token, "b": b})
        self.tally.ok("count")
        self.check(got == n, "count over %s answered %r, not %d" % (b, got, n))

    def update_read(self):
        _id = self.next_id()
        self.coll.insert_one({"_id": _id, "t": self.token, "v": 0})
        self.tally.ok("insert")
        res = self.coll.update_one({"_id": _id, "t": self.token}, {"$inc": {"v": 5}})
        self.tally.ok("update")
        self.check(res.matched_count == 1, "update of %s matched %r" % (_id, res.raw_result))
        doc = self.coll.find_one({"_id": _id}, {"v": 1, "t": 1})
        self.tally.ok("find_one")
        self.check(doc is not None and doc.get("t") == self.token and doc.get("v") == 5,
                   "find_one after update %s answered %r" % (_id, _short(doc)))
        self.coll.delete_one({"_id": _id})
        self.tally.ok("delete")


def _short(value):
    text = repr(value)
    return text if len(text) < 160 else text[:160] + "..."


# ---------------------------------------------------------------- raw clients

def _rid():
    return random.randint(1, 2**31 - 1)


class RawClient(threading.Thread):
    """Exact messages with random request ids on one long-lived connection (opened
    again when it breaks): every reply must answer its request by responseTo and carry
    the right content, also right after a no-reply OP_INSERT."""

    def __init__(self, address, tally, stop, seed):
        super().__init__(name="raw", daemon=True)
        self.address, self.tally, self.stop = address, tally, stop
        self.rng = random.Random(seed)
        self.token = "r-%08x" % self.rng.getrandbits(32)
        self.n = 0

    def run(self):
        sock = None
        while not self.stop.is_set():
            try:
                if sock is None:
                    sock = wire.connect(self.address, timeout=8.0)
                self.exchange(sock)
            except (OSError, ConnectionError, ValueError, struct.error,
                    bson.errors.BSONError) as exc:
                self.tally.error("raw", exc)
                if sock is not None:
                    sock.close()
                sock = None
                time.sleep(0.05)
        if sock is not None:
            sock.close()

    def send(self, sock, msg_fn, *args, op="raw"):
        rid = _rid()
        reply = wire.roundtrip(sock, msg_fn(*args, request_id=rid))
        if reply.response_to != rid:
            self.tally.wrong("raw %s: reply answers request %d, sent %d"
                             % (op, reply.response_to, rid))
            raise ConnectionError("crossed reply")
        return reply

    def exchange(self, sock):
        self.n += 1
        _id = "%s:%d" % (self.token, self.n)
        ns = DB + ".raw"
        # A no-reply insert, then a command: its reply must be the command's.
        sock.sendall(wire.op_insert(ns, [{"_id": _id, "t": self.token}], request_id=_rid()))
        self.tally.ok("raw-OP_INSERT")
        r = self.send(sock, wire.op_query, DB + ".$cmd", {"count": "raw", "query": {"_id": _id}},
                      op="count")
        self.tally.ok("raw-count")
        d = r.doc
        if d.get("ok") == 1 and d.get("n") not in (0, 1):
            self.tally.wrong("raw count of %s answered %r" % (_id, _short(dict(d))))
        r = self.send(sock, wire.op_query, DB + ".$cmd",
                      {"find": "raw", "filter": {"t": self.token}, "batchSize": 2},
                      wire.SLAVE_OK, op="find")
        self.tally.ok("raw-find")
        d = r.doc
        if d.get("ok") == 1:
            batch = d["cursor"]["firstBatch"]
            if any(x.get("t") != self.token for x in batch):
                self.tally.wrong("raw find for %s answered %r" % (self.token, _short(batch)))
            cid = d["cursor"]["id"]
            if cid:
                r = self.send(sock, wire.op_query, DB + ".$cmd",
                              {"getMore": cid, "collection": "raw", "batchSize": 3},
                              op="getMore")
                self.tally.ok("raw-getMore")
                g = r.doc
                if g.get("ok") == 1:
                    if any(x.get("t") != self.token for x in g["cursor"]["nextBatch"]):
                        self.tally.wrong("raw getMore answered %r" % _short(dict(g)))
                    if g["cursor"]["id"]:
                        self.send(sock, wire.op_query, DB + ".$cmd",
                                  {"killCursors": "raw", "cursors": [g["cursor"]["id"]]},
                                  op="killCursors")
                        self.tally.ok("raw-killCursors")
        if self.n % 20 == 0:
            sock.sendall(wire.op_delete(ns, {"t": self.token}, request_id=_rid()))
            self.tally.ok("raw-OP_DELETE")
        r = self.send(sock, wire.op_query, "admin.$cmd", {"ping": 1, "tag": _id}, op="ping")
        self.tally.ok("raw-ping")
        time.sleep(0.01)


class Hostile(threading.Thread):
    """Clients that break the protocol or the manners of a client."""

    def __init__(self, address, tally, stop, seed):
        super().__init__(name="hostile", daemon=True)
        self.address, self.tally, self.stop = address, tally, stop
        self.rng = random.Random(seed)

    def run(self):
        acts = [self.half_sent, self.oversized, self.garbage, self.connect_close,
                self.slow_reader]
        while not self.stop.is_set():
            act = self.rng.choice(acts)
            try:
                act()
            except OSError as exc:
                self.tally.note("%s: %s" % (act.__name__, type(exc).__name__))
            time.sleep(self.rng.uniform(0.02, 0.2))

    def conn(self):
        return wire.connect(self.address, timeout=5.0)

    def half_sent(self):
        msg = wire.op_query(DB + ".$cmd", {"find": "items", "filter": {"x": "y" * 300}})
        with self.conn() as s:
            s.sendall(msg[:self.rng.randint(1, len(msg) - 1)])
            time.sleep(self.rng.uniform(0, 0.5))
        self.tally.note("half_sent")

    def oversized(self):
        length = self.rng.choice([2**31 - 1, 48000001, 100 * MiB, -5, 3])
        with self.conn() as s:
            s.sendall(struct.pack("<iiii", length, _rid(), 0, wire.OP_QUERY) + b"\0" * 64)
            closed = wire.closed_by_peer(s, timeout=5.0)
        self.tally.note("oversized: %s" % ("closed by pellux" if closed else "left open"))

    def garbage(self):
        with self.conn() as s:
            s.sendall(os.urandom(self.rng.randint(1, 300)))
            time.sleep(self.rng.uniform(0, 0.2))
        self.tally.note("garbage")

    def connect_close(self):
        s = self.conn()
        if self.rng.random() < 0.5:   # reset instead of an orderly close
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.tally.note("connect_close")

    def slow_reader(self):
        with self.conn() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(wire.op_query(DB + ".$cmd", {"find": "big", "batchSize": 300},
                                    wire.SLAVE_OK, request_id=_rid()))
            got = 0
            until = time.monotonic() + self.rng.uniform(0.5, 2.0)
            while time.monotonic() < until:
                chunk = s.recv(2048)
                if not chunk:
                    break
                got += len(chunk)
                time.sleep(0.1)
        self.tally.note("slow_reader")


# ---------------------------------------------------------------- pellux's process

def socket_kinds():
    """inode -> "udp" or "unix" for the other sockets of the host."""
    kinds = {}
    for name, kind, col in (("/proc/net/udp", "udp", 9), ("/proc/net/udp6", "udp", 9),
                            ("/proc/net/unix", "unix", 6)):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if len(parts) > col:
                        kinds[parts[col]] = kind
        except FileNotFoundError:
            pass
    return kinds


def tcp_table():
    """inode -> (local port, remote port, state) for every TCP socket of the host."""
    table = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    lport = int(parts[1].rsplit(":", 1)[1], 16)
                    rport = int(parts[2].rsplit(":", 1)[1], 16)
                    table[parts[9]] = (lport, rport, parts[3])
        except FileNotFoundError:
            pass
    return table


def socket_owners():
    """socket inode -> "command line [pid]" of the process holding it (this user's)."""
    owners = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:80]
            for fd in os.listdir("/proc/%s/fd" % pid):
                m = re.match(r"socket:\[(\d+)\]", os.readlink("/proc/%s/fd/%s" % (pid, fd)))
                if m:
                    owners[m.group(1)] = "%s [%s]" % (cmd, pid)
        except OSError:
            continue
    return owners


def client_sockets(pid, proxy_port):
    """The client connections pellux pid holds, as (text, client still holds its end):
    a connection whose client holds its end open has not been left by its client, and
    pellux rightly keeps it."""
    table = tcp_table()
    owners = socket_owners()
    peers = {(lport, rport): inode for inode, (lport, rport, _) in table.items()}
    out = []
    try:
        links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        return out
    states = {"01": "ESTABLISHED", "08": "CLOSE_WAIT", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "09": "LAST_ACK", "0B": "CLOSING"}
    for link in links:
        m = re.match(r"socket:\[(\d+)\]", link)
        entry = table.get(m.group(1)) if m else None
        if entry is None or entry[2] == "0A" or entry[0] != proxy_port:
            continue
        peer = peers.get((entry[1], entry[0]))
        owner = owners.get(peer) if peer else None
        out.append(("client port %d %s, other end held by %s"
                    % (entry[1], states.get(entry[2], entry[2]), owner or "nobody"),
                    owner is not None))
    return out


class Sample:
    __slots__ = ("t", "pid", "rss", "fds", "clients", "members", "listen", "services",
                 "other", "member_conns", "phase", "other_links")


class Watch:
    """Follows the serving pellux process across hand-overs and samples it."""

    def __init__(self, proxy, member_ports, service_ports):
        self.proxy = proxy
        self.pid = proxy.pid
        self.pids = [proxy.pid]
        self.member_ports = set(member_ports)
        self.service_ports = set(service_ports)
        self.log_seen = 0

    def follow(self):
        """The newest process a hand-over line names."""
        lines = self.proxy.log_lines()
        for line in lines[self.log_seen:]:
            m = re.search(r"SIGHUP received: fork-exec to (\d+)", line)
            if m:
                self.pid = int(m.group(1))
                self.pids.append(self.pid)
        self.log_seen = len(lines)
        return self.pid

    def measure(self, pid=None):
        pid = pid or self.pid
        s = Sample()
        s.pid = pid
        try:
            with open("/proc/%d/status" % pid) as f:
                s.rss = next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS:"))
            links = []
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
                except OSError:
                    pass
        except (OSError, StopIteration):
            return None
        table = tcp_table()
        kinds = socket_kinds()
        s.fds = len(links)
        s.clients = s.members = s.listen = s.services = s.other = 0
        s.other_links = collections.Counter()
        for link in links:
            m = re.match(r"socket:\[(\d+)\]", link)
            entry = table.get(m.group(1)) if m else None
            if entry is None:
                s.other += 1
                kind = kinds.get(m.group(1), "socket") if m else re.sub(r"\[\d+\]$", "", link)
                s.other_links[kind] += 1
            elif entry[2] == "0A":
                s.listen += 1
            elif entry[0] == self.proxy.port:
                s.clients += 1
            elif entry[1] in self.member_ports:
                s.members += 1
            elif entry[1] in self.service_ports:
                s.services += 1
            else:
                s.other += 1
                s.other_links["tcp %d->%d" % entry[:2]] += 1
        return s


# ---------------------------------------------------------------- the run

class Soak:
    def __init__(self, minutes, binary, seed):
        self.seconds = minutes * 60.0
        self.binary = binary
        self.rng = random.Random(seed)
        self.seed = seed
        self.workdir = tempfile.mkdtemp(prefix="pellux-soak-")
        self.started = []
        self.tally = Tally()
        self.stop_load = threading.Event()
        self.stop_watch = threading.Event()
        self.samples = []
        self.faults = []          # dicts: name, at, recovery, served_during
        self.handover_times = []
        self.long = self.seconds >= 600
        self.hold = 6.0 if self.long else 2.0
        self.gap = 6.0 if self.long else 1.0
        self.warmup = min(120.0, max(8.0, self.seconds * 0.1))
        self.sample_every = 5.0 if self.long else 1.0
        self.t0 = None
        self.broken = None

    def now(self):
        return time.monotonic() - self.t0

    # -------------------------------------------------------- set-up and tear-down

    def start(self):
        self.t0 = time.monotonic()
        self.rs = self.keep(CleanStopReplSet(members=3))
        self.tables_port = _fixed_port(socket.SOCK_STREAM)
        self.tables = self.keep(PinnedTableService(self.tables_port))
        self.statsd_port = _fixed_port(socket.SOCK_DGRAM)
        self.sink = self.keep(PinnedStatsdSink(self.statsd_port))
        self.record = harness.settings_record(
            DEPLOY_ID, self.rs, self.sink, rConnLimit=R_LIMIT, wConnLimit=W_LIMIT,
            connTimeout=CONN_TIMEOUT, reqLimit=1000, slowMs=200, appName="soak.run")
        self.tables.put_record(DEPLOY_ID, self.record)
        big = [{"_id": i, "blob": "b" * 4000} for i in range(300)]
        self.rs.seed(DB, "big", big)
        self.proxy = self.keep(harness.Pellux(
            DEPLOY_ID, self.tables, os.path.join(self.workdir, "pellux"), binary=self.binary,
            env={"PELLUX_TEST_TICK_MS": str(TICK_MS),
                 "PELLUX_REGISTRY_URL": self.tables.static_url,
                 "PELLUX_DOWNLOAD_URL": self.tables.static_url,
                 "KARVOS_OFFER_CPUS": "2"}))
        self.member_ports = [self.rs.port(m) for m in self.rs.members]
        self.watch = Watch(self.proxy, self.member_ports,
                           [self.tables_port, urlport(self.tables.url)])
        # The baseline is pellux with no client, after one short session, so that what it
        # opens once and keeps (the StatsD socket, the slow-query poster's) is in it.
        harness.wait_until(self.serves, 10, interval=0.1, what="pellux to serve")
        time.sleep(2.5 * TICK_MS / 1000)
        self.baseline = self.watch.measure()
        say("soak: pellux pid %d on %s, members %s, log %s"
            % (self.proxy.pid, self.proxy.address, ", ".join(self.rs.members),
               self.proxy.log_path))
        say("soak: baseline %d descriptors (%d listening, %d member, %d other), RSS %.1f MiB"
            % (self.baseline.fds, self.baseline.listen, self.baseline.members,
               self.baseline.other, self.baseline.rss / 1024))

    def ours(self, pid):
        """Whether pid is still a pellux this soak started (pids get reused)."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            return False
        return b"-p" in args and str(self.proxy.port).encode() in args and \
            any(a.endswith(b"pellux") or b"pellux@" in a for a in args[:1])

    def keep(self, item):
        self.started.append(item)
        return item

    def stop_all(self):
        self.stop_load.set()
        self.stop_watch.set()
        # The serving process may be a successor the harness handle does not own.
        pid = self.watch.follow() if hasattr(self, "watch") else None
        if pid and pid != self.proxy.pid and self.ours(pid):
            _terminate(pid)
        for item in reversed(self.started):
            try:
                item.stop()
            except Exception:
                pass
        for pid in (self.watch.pids if hasattr(self, "watch") else []):
            if self.ours(pid):
                _kill(pid)
        self.started = []

    # -------------------------------------------------------- load

    def start_load(self):
        # pymongo kills the cursors of collected cursor objects on a background thread and
        # prints what fails there; during faults that is expected, so count it instead.
        def background_failure():
            self.tally.error("background-killCursors", sys.exc_info()[1] or RuntimeError())
        pymongo.mongo_client.helpers._handle_exception = background_failure
        uri = self.proxy.uri()
        self.loaders = [Driver(i, uri, self.tally, self.stop_load, self.rng.getrandbits(32))
                        for i in range(DRIVER_THREADS)]
        self.loaders.append(RawClient(self.proxy.address, self.tally, self.stop_load,
                                      self.rng.getrandbits(32)))
        self.loaders.append(Hostile(self.proxy.address, self.tally, self.stop_load,
                                    self.rng.getrandbits(32)))
        for t in self.loaders:
            t.start()
        self.watcher = threading.Thread(target=self.sample_loop, name="watch", daemon=True)
        self.watcher.start()

    def stop_load_and_wait(self):
        self.stop_load.set()
        for t in self.loaders:
            t.join(30)
        # pymongo 3.11's cursor-killing thread can reopen a client that close() is closing
        # (its monitor then polls on a new connection); a second close, once that thread has
        # stopped, ends it.
        for t in self.loaders:
            client = getattr(t, "client", None)
            if client is not None and not t.is_alive():
                client.close()
        return [t.name for t in self.loaders if t.is_alive()]

    def sample_loop(self):
        while not self.stop_watch.is_set():
            self.sample()
            self.stop_watch.wait(self.sample_every)

    def sample(self, phase="load"):
        pid = self.watch.follow()
        s = self.watch.measure(pid)
        if s is None:
            return None
        s.t = self.now()
        s.phase = phase
        try:
            s.member_conns = sum(c["connections_current"] for c in self.rs.counters())
        except Exception:
            s.member_conns = None
        self.samples.append(s)
        return s

    # -------------------------------------------------------- serving probe

    def serves(self, timeout=1.0):
        """One write to the primary and one read from a secondary through pellux on a
        fresh connection, each answering its own request."""
        _id = "probe-%x" % random.getrandbits(48)
        try:
            with wire.connect(self.proxy.address, timeout=timeout) as s:
                rid = _rid()
                r = wire.roundtrip(s, wire.op_query(DB + ".$cmd", {
                    "insert": "probe", "documents": [{"_id": _id}]}, request_id=rid))
                if r.response_to != rid or r.doc.get("ok") != 1 or r.doc.get("n") != 1:
                    return False
                rid = _rid()
                r = wire.roundtrip(s, wire.op_query(DB + ".$cmd", {
                    "find": "probe", "filter": {"_id": _id}}, wire.SLAVE_OK, request_id=rid))
                return (r.response_to == rid and r.doc.get("ok") == 1
                        and [d["_id"] for d in r.doc["cursor"]["firstBatch"]] == [_id])
        except (OSError, ConnectionError, ValueError, KeyError, struct.error):
            return False

    def time_to_serve(self, since, limit=30.0):
        # The time at which the first successful probe was sent: its own round trip (a
        # write and a read through pellux) is not pellux's time to recover.
        while time.monotonic() - since < limit:
            sent = time.monotonic()
            if self.serves():
                return sent - since
            time.sleep(0.05)
        return None

    # -------------------------------------------------------- faults

    def fault(self, name, inject, restore, probe_during=False):
        at = self.now()
        inject()
        served_during = None
        if probe_during:
            self.stop_watch.wait(self.hold / 2)
            served_during = self.time_to_serve(time.monotonic(), limit=self.hold / 2 + 2)
            self.stop_watch.wait(self.hold / 2)
        else:
            self.stop_watch.wait(self.hold)
        restore()
        recovery = self.time_to_serve(time.monotonic())
        if recovery is None:
            self.diagnose(name)
        self.faults.append({"name": name, "at": at, "recovery": recovery,
                            "served_during": served_during})
        say("  %6.1fs  %-16s serving again after %s%s"
            % (at, name, "%.2fs" % recovery if recovery is not None else "NEVER",
               "" if not probe_during else
               ", during the fault: %s" % ("yes" if served_during is not None else "NO")))

    def diagnose(self, name):
        """What the set and pellux look like when pellux does not come back."""
        try:
            st = self.rs.state()
            say("  %s: set primary %s, members %s" % (name, st["primary"], ", ".join(
                "%s%s" % (m["host"], "" if m["running"] else " (stopped)")
                for m in st["members"])))
            # A member stopped while pellux was connecting to it can leave that connection
            # open and silent; pellux's refresh then waits on it.
            stopped = {m["port"] for m in st["members"] if not m["running"]}
            s = self.watch.measure()
            if s is not None and stopped:
                open_to = [link for link in _socket_links(self.watch.pid)
                           if link[1] in stopped and link[2] == "01"]
                if open_to:
                    say("  %s: pellux holds %d established connection(s) to the stopped "
                        "member(s) %s" % (name, len(open_to), sorted(stopped)))
        except Exception as exc:
            say("  %s: set state unavailable: %r" % (name, exc))
        stacks = os.path.join(self.workdir, "stacks-%d.txt" % self.watch.pid)
        with open(stacks, "w") as out:
            subprocess.run(["gdb", "-p", str(self.watch.pid), "-batch", "-ex",
                            "thread apply all bt 12"], stdout=out, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=60, check=False)
        say("  pellux threads: %s" % stacks)
        say("  pellux log tail:")
        for line in self.proxy.log_lines()[-12:]:
            say("    " + line[:200])

    def secondaries(self):
        st = self.rs.state()
        return [m["host"] for m in st["members"]
                if m["running"] and not m["primary"] and not m["arbiter"]]

    def f_secondary_stop(self):
        victim = self.rng.choice(self.secondaries())
        self.fault("secondary-stop", lambda: self.rs.stop_member(victim),
                   lambda: self.rs.start_member(victim))

    def f_primary_stop(self):
        old = self.rs.primary
        heir = self.rng.choice(self.secondaries())
        self.fault("primary-stop", lambda: self.rs.stop_member(old),
                   lambda: self.rs.elect(heir))
        self.rs.start_member(old)

    def f_election(self):
        heir = self.rng.choice(self.secondaries())
        # The fault is the election itself; no hold.
        at = self.now()
        began = time.monotonic()
        self.rs.elect(heir)
        recovery = self.time_to_serve(began)
        self.faults.append({"name": "election", "at": at, "recovery": recovery,
                            "served_during": None})
        say("  %6.1fs  %-16s serving again after %s"
            % (at, "election", "%.2fs" % recovery if recovery is not None else "NEVER"))

    def f_silent_election(self):
        """A forced election while the other secondary accepts connections and reads
        requests but answers none: the refresh must find the new primary without waiting
        for the silent member, and take the silent member out of the reads by its probe
        deadline."""
        heir, silent = self.rng.sample(self.secondaries(), 2)
        at = self.now()
        self.rs.swallow(silent)
        try:
            began = time.monotonic()
            self.rs.elect(heir)
            recovery = self.time_to_serve(began)
            if recovery is None:
                self.diagnose("silent-election")
            self.stop_watch.wait(self.hold)
        finally:
            self.rs.swallow(silent, on=False)
        self.faults.append({"name": "silent-election", "at": at, "recovery": recovery,
                            "served_during": None,
                            "bound": TICK_MS / 1000.0 + PROBE_DEADLINE})
        say("  %6.1fs  %-16s serving again after %s"
            % (at, "silent-election", "%.2fs" % recovery if recovery is not None else "NEVER"))

    def f_tables_away(self):
        def down():
            self.tables.stop()
            self.started.remove(self.tables)

        def up():
            self.tables = self.keep(_restart(lambda: PinnedTableService(self.tables_port),
                                             "the table service"))
            self.tables.put_record(DEPLOY_ID, self.record)
        self.fault("tables-away", down, up, probe_during=True)

    def f_tables_hang(self):
        self.fault("tables-hang", lambda: self.tables.hang(),
                   lambda: self.tables.reset(), probe_during=True)

    def not_records(self):
        """200 answers that are no settings record: (table-service fault kind, body)."""
        return [("fail", {}),
                ("garbage", "null"),
                ("fail", {"error": "no such record", "status": 404}),
                ("fail", {k: v for k, v in self.record.items() if k != "reqLimit"}),
                ("fail", dict(self.record, reqLimit="many")),
                ("fail", dict(self.record, mongoAddr=123))]

    def f_tables_not_record(self):
        # Each time the next kind of body, so that a short run sees several.
        choices = self.not_records()
        kind, body = choices[sum(f["name"] == "tables-no-record" for f in self.faults)
                             % len(choices)]

        def settings_answered():
            return any(r.get("fault") == kind and r["path"].startswith("/v1/tables/pwds/")
                       for r in self.tables.requests())

        def inject():
            self.tables.reset()   # forgets the request log, so the wait below sees only ours
            getattr(self.tables, kind)(status=200, match="/v1/tables/pwds/", body=body)
            # The fault starts when a settings refresh has met the answer.
            harness.wait_until(settings_answered, 10 * TICK_MS / 1000, interval=0.05,
                               what="a settings refresh answered with %s" % json.dumps(body))
        self.fault("tables-no-record", inject, lambda: self.tables.reset(), probe_during=True)

    def f_statsd_away(self):
        def down():
            self.sink.stop()
            self.started.remove(self.sink)

        def up():
            self.sink = self.keep(_restart(lambda: PinnedStatsdSink(self.statsd_port),
                                           "the StatsD sink"))
        self.fault("statsd-away", down, up, probe_during=True)

    def f_sighup(self):
        at = self.now()
        old = self.watch.follow()
        began = time.monotonic()
        os.kill(old, signal.SIGHUP)
        recovery = self.time_to_serve(began)
        try:
            harness.wait_until(lambda: self.watch.follow() != old, 10, what="hand-over line")
            harness.wait_until(lambda: not _running(old), 10, what="old process to exit")
        except TimeoutError as exc:
            say("  hand-over: %s" % exc)
        self.handover_times.append(self.now())
        self.faults.append({"name": "sighup", "at": at, "recovery": recovery,
                            "served_during": None})
        say("  %6.1fs  %-16s pid %d -> %d, serving again after %s"
            % (at, "sighup", old, self.watch.pid,
               "%.2fs" % recovery if recovery is not None else "NEVER"))

    def run(self):
        self.start()
        self.start_load()
        end = self.t0 + self.seconds
        say("soak: %.0f s, warm-up %.0f s, faults held %.0f s; refresh period %d ms"
            % (self.seconds, self.warmup, self.hold, TICK_MS))
        self.stop_watch.wait(max(0.0, self.t0 + self.warmup - time.monotonic()))
        cycle = [self.f_secondary_stop, self.f_tables_away, self.f_election,
                 self.f_statsd_away, self.f_primary_stop, self.f_silent_election,
                 self.f_tables_hang, self.f_tables_not_record]
        rounds = 0
        while time.monotonic() < end:
            # A hand-over every round in short runs, every third round in long ones, so
            # that one process lives long enough for a leak to show in its RSS.
            steps = list(cycle)
            if rounds % (3 if self.long else 1) == 0:
                steps.insert(0, self.f_sighup)
            for step in steps:
                if time.monotonic() >= end:
                    break
                try:
                    step()
                except Exception as exc:
                    self.broken = "%s at %.0fs: %s" % (step.__name__[2:], self.now(), exc)
                    say("soak: a fault step failed, the faults stop: " + self.broken)
                    end = time.monotonic()
                    break
                self.stop_watch.wait(self.gap)
            rounds += 1
        say("soak: load stops")
        self.stop_watch.set()
        self.watcher.join(10)
        self.stop_watch.clear()
        stuck = self.stop_load_and_wait()
        if stuck:
            say("soak: load threads still running: %s" % ", ".join(stuck))
        self.settle()

    def settle(self):
        """After the clients have left: descriptors and member connections at rest."""
        def at_rest():
            s = self.sample("rest")
            if s and s.clients:
                # Connections their client still holds open have not been left.
                s.clients -= sum(1 for _, held in client_sockets(s.pid, self.proxy.port) if held)
            quiet = s and s.clients == 0 and (s.other - s.other_links["unix"] <= self.baseline.other
                                               - self.baseline.other_links["unix"])
            return s if quiet else None
        try:
            self.rest = harness.wait_until(at_rest, 15, interval=0.5, what="descriptors at rest")
        except TimeoutError:
            self.rest = self.samples[-1]
        # Every client connection pellux still holds, left by its client or not.
        self.rest_clients = client_sockets(self.rest.pid, self.proxy.port)

    # -------------------------------------------------------- verdict and report

    def verdict(self):
        checks = []
        t = self.tally
        if self.broken:
            checks.append(("every fault step ran", False, self.broken))
        checks.append(("no crossed replies", not t.crossed,
                       "%d wrong replies" % len(t.crossed) if t.crossed else
                       "every checked reply carried its own request's data"))

        load = [s for s in self.samples if s.phase == "load"]
        warm = [s.rss for s in load if s.t <= self.warmup] or [self.baseline.rss]
        after = [s for s in load if s.t > self.warmup]
        self.rss_bound = int(max(warm) * 1.5 + 16 * 1024)
        peak = max((s.rss for s in after), default=0)
        checks.append(("RSS after warm-up within bound", peak <= self.rss_bound,
                       "peak %.1f MiB, bound %.1f MiB (1.5 x warm-up peak %.1f MiB + 16 MiB)"
                       % (peak / 1024, self.rss_bound / 1024, max(warm) / 1024)))

        r = self.rest
        b = self.baseline
        # libcurl keeps a wake-up socketpair per easy handle it reuses, made on first use,
        # so up to one pair more than at start is allowed; every other kind must be back.
        more = r.other_links - b.other_links
        fewer = b.other_links - r.other_links
        unix_extra = more.pop("unix", 0)
        fd_ok = (r.clients == 0 and r.listen == b.listen and not more and unix_extra <= 2
                 and r.members <= R_LIMIT + W_LIMIT and r.services <= 2)
        diff = ""
        if self.rest_clients:
            diff += "; " + "; ".join(text for text, _ in self.rest_clients)
            kept = [text for text, held in self.rest_clients if held]
            if kept:
                diff += " (%d still held open by its client: not left, so not counted)" % len(kept)
        if more or fewer or unix_extra:
            diff += "; other descriptors%s%s" % (
                " added: " + ", ".join("%s x%d" % kv for kv in
                                       dict(more, **({"unix": unix_extra} if unix_extra
                                                     else {})).items()) if more or unix_extra
                else "",
                " gone: " + ", ".join("%s x%d" % kv for kv in fewer.items()) if fewer else "")
        checks.append(("descriptors back to baseline", fd_ok,
                       "at rest %d (%d listening, %d client, %d member, %d table-service, "
                       "%d other); baseline %d (%d listening, %d member, %d other); allowed: "
                       "the baseline's other kinds + one socketpair, %d idle member, "
                       "2 table-service%s"
                       % (r.fds, r.listen, r.clients, r.members, r.services, r.other,
                          b.fds, b.listen, b.members, b.other, R_LIMIT + W_LIMIT, diff)))

        # A driver thread has one operation in flight, its monitor's isMaster and its
        # background killCursors; the raw, hostile and probe clients one each.
        in_flight = 3 * DRIVER_THREADS + 3
        members = len(self.rs.members)
        self.conn_bound = R_LIMIT + W_LIMIT + in_flight + members
        over = []
        for s in self.samples:
            if s.member_conns is None:
                continue
            bound = self.conn_bound
            if any(0 <= s.t - h <= 3 for h in self.handover_times):
                bound += R_LIMIT + W_LIMIT   # the old process's idle ones, closing
            # At rest once the clients have left: a sample taken while they still leave
            # may hold their last requests' connections, as under load.
            if s.phase == "rest" and not s.clients:
                bound = R_LIMIT + W_LIMIT + members
            if s.member_conns > bound or s.members > R_LIMIT + W_LIMIT + in_flight:
                over.append("%.0fs: %d at the members, %d in pellux (bound %d)"
                            % (s.t, s.member_conns, s.members, bound))
        peak_conns = max((s.member_conns or 0 for s in self.samples), default=0)
        checks.append(("member connections within pool bound", not over,
                       "; ".join(over[:5]) if over else
                       "peak %d at the members (bound %d under load, %d at rest)"
                       % (peak_conns, self.conn_bound, R_LIMIT + W_LIMIT + members)))

        period = TICK_MS / 1000.0
        slow = [f for f in self.faults if f["recovery"] is None
                or f["recovery"] > f.get("bound", period)
                or (f["served_during"] is None and f["name"] in
                    ("tables-away", "tables-hang", "tables-no-record", "statsd-away"))]
        worst = max((f["recovery"] or 1e9 for f in self.faults), default=0)
        checks.append(("serving within one refresh period after each fault (silent-election: "
                       "plus the %d s probe deadline)" % PROBE_DEADLINE,
                       bool(self.faults) and not slow,
                       "%d faults, worst %.2fs (period %.1fs)%s"
                       % (len(self.faults), worst, period,
                          "; late: " + ", ".join("%s@%.0fs" % (f["name"], f["at"])
                                                 for f in slow[:6]) if slow else "")))
        return checks

    def report(self, checks):
        t = self.tally
        out = []
        w = out.append
        total = sum(t.requests.values())
        errs = sum(t.errors.values())
        w("# Soak report")
        w("")
        w("pellux %s, %.1f minutes, seed %d, %d pymongo threads + 1 raw + 1 hostile client,"
          % (os.path.relpath(self.binary, ROOT), self.seconds / 60, self.seed, DRIVER_THREADS))
        w("rConnLimit %d, wConnLimit %d, refresh period %d ms (PELLUX_TEST_TICK_MS), "
          "%d processes (%d hand-overs)"
          % (R_LIMIT, W_LIMIT, TICK_MS, len(self.watch.pids), len(self.watch.pids) - 1))
        w("")
        w("## Verdict: %s" % ("PASS" if all(ok for _, ok, _ in checks) else "FAIL"))
        w("")
        for name, ok, detail in checks:
            w("- %s %s: %s" % ("ok  " if ok else "FAIL", name, detail))
        w("")
        w("## Requests: %d (%d errors, %.1f%%)" % (total, errs, 100.0 * errs / max(1, total)))
        w("")
        w("```")
        for op, n in sorted(t.requests.items(), key=lambda kv: -kv[1]):
            w("%-18s %8d" % (op, n))
        w("```")
        w("")
        w("Errors by kind:")
        w("")
        w("```")
        for kind, n in sorted(t.errors.items(), key=lambda kv: -kv[1]) or [("none", 0)]:
            w("%-40s %6d" % (kind, n))
        w("```")
        w("")
        w("Hostile clients:")
        w("")
        w("```")
        for what, n in sorted(t.hostile.items()):
            w("%-40s %6d" % (what, n))
        w("```")
        w("")
        w("## Faults")
        w("")
        w("```")
        by = collections.defaultdict(list)
        for f in self.faults:
            by[f["name"]].append(f)
        w("%-16s %5s %10s %10s %s" % ("fault", "count", "median s", "worst s", "served during"))
        for name, fs in by.items():
            rec = sorted(f["recovery"] if f["recovery"] is not None else float("inf")
                         for f in fs)
            during = [f["served_during"] for f in fs]
            w("%-16s %5d %10.2f %10.2f %s"
              % (name, len(fs), rec[len(rec) // 2], rec[-1],
                 "-" if all(d is None for d in during) and name in
                 ("secondary-stop", "primary-stop", "election", "silent-election", "sighup")
                 else "%d/%d" % (sum(d is not None for d in during), len(during))))
        w("```")
        w("")
        w("## RSS and descriptors of the serving process")
        w("")
        w("```")
        w("%8s %7s %8s %5s %7s %7s %7s %9s" % ("t (s)", "pid", "RSS MiB", "fds", "clients",
                                               "member", "other", "at members"))
        for s in _spread(self.samples, 24):
            w("%8.0f %7d %8.1f %5d %7d %7d %7d %9s"
              % (s.t, s.pid, s.rss / 1024, s.fds, s.clients, s.members, s.other,
                 s.member_conns if s.member_conns is not None else "?"))
        w("```")
        w("")
        per = collections.OrderedDict()
        for s in self.samples:
            per.setdefault(s.pid, []).append(s)
        w("Per process: " + "; ".join(
            "%d: %.0f-%.0fs, RSS %.1f-%.1f MiB, fds max %d"
            % (pid, ss[0].t, ss[-1].t, min(x.rss for x in ss) / 1024,
               max(x.rss for x in ss) / 1024, max(x.fds for x in ss))
            for pid, ss in per.items()))
        if t.crossed:
            w("")
            w("Wrong replies (first 10):")
            w("")
            for c in t.crossed[:10]:
                w("- " + c)
        return "\n".join(out) + "\n"


def _socket_links(pid):
    """(local port, remote port, state) of each TCP socket the process holds."""
    table = tcp_table()
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m and m.group(1) in table:
            out.append(table[m.group(1)])
    return out


def _spread(samples, n):
    if len(samples) <= n:
        return samples
    step = (len(samples) - 1) / (n - 1)
    return [samples[round(i * step)] for i in range(n)]


def urlport(url):
    return int(url.rsplit(":", 1)[1].split("/")[0])


def _fixed_port(kind):
    """A free loopback port below the ephemeral range, so that no outgoing connection or
    datagram socket takes it while its service is away."""
    low, high = 20000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]) - 1)
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randint(low, high)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port between %d and %d" % (low, high))


def _restart(start, what, timeout=15.0):
    """Starts a fixture again on its old port, retrying while the port is still busy."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return start()
        except harness.FixtureError as exc:
            if time.monotonic() >= deadline:
                raise harness.FixtureError("%s could not start again: %s" % (what, exc))
            time.sleep(0.5)


def _running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _terminate(pid, timeout=8.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        harness.wait_until(lambda: not _running(pid), timeout, interval=0.05)
    except TimeoutError:
        _kill(pid)


def _kill(pid):
    if _running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("minutes", nargs="?", type=float, default=1.0)
    ap.add_argument("--report", help="also write the report to this file")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    binary = os.path.abspath(os.environ.get("PELLUX_BIN") or
                             os.path.join(ROOT, "build", "pellux"))
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    soak = Soak(args.minutes, binary, seed)

    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        soak.run()
        checks = soak.verdict()
        text = soak.report(checks)
    except KeyboardInterrupt:
        say("soak: interrupted")
        return 130
    except Exception:
        traceback.print_exc()
        say("soak: FAILED to run")
        return 2
    finally:
        soak.stop_all()
    say()
    say(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    passed = all(ok for _, ok, _ in checks)
    if passed:
        # Logs are kept only when they have something to explain.
        shutil.rmtree(soak.workdir, ignore_errors=True)
    else:
        say("soak: logs kept in %s" % soak.workdir)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
