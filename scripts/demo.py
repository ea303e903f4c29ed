"""The Pellux demo: starts a 3-member replica set with login, a StatsD sink and
pellux in front of them with its settings in a local file (-config), runs a
short pymongo session through pellux and prints what happened where, then
keeps pellux serving until Ctrl-C (or, with --once, stops everything and exits).

Run through scripts/demo, which bootstraps and builds first.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import pymongo  # noqa: E402

import harness  # noqa: E402
import mongowire as wire  # noqa: E402

DEPLOY_ID = "demo"
SETTINGS_FILE = "settings.json"


class DemoFailure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise DemoFailure(what)


def say(text=""):
    print(text, flush=True)


class Demo:
    def __init__(self, port, binary):
        self.port = port
        self.binary = binary
        self.workdir = tempfile.mkdtemp(prefix="pellux-demo-")
        self.started = []

    # ---------------------------------------------------------------- set-up

    def start(self):
        say("starting a 3-member replica set (login pellux/secret) and a StatsD sink ...")
        self.rs = self._keep(harness.ReplSet(user="pellux", password="secret"))
        static = os.path.join(self.workdir, "static")
        os.makedirs(static)
        # A registry document naming this very release, served on loopback, so the
        # self-update check stays here and finds nothing to do.
        with open(os.path.join(static, "pelluxd"), "w") as f:
            json.dump({"name": "pelluxd", "dist-tags": {"latest": "2.1.1"}}, f,
                      separators=(",", ":"))
        self.registry = self._keep(harness.TableService(static_dir=static))
        self.sink = self._keep(harness.StatsdSink(file=os.path.join(self.workdir,
                                                                    "statsd.txt")))
        # The settings record, in a local file: no table service needed.
        self.record = harness.settings_record(DEPLOY_ID, self.rs, self.sink,
                                              appName="demo.shop", slowMs=100, reqLimit=1000)
        self.settings = os.path.join(self.workdir, SETTINGS_FILE)
        harness.write_settings_file(self.settings, self.record)
        say("  replica set  %s (primary %s)" % (", ".join(self.rs.members), self.rs.primary))
        say("  settings     %s (pellux -config; re-read when it changes)" % self.settings)
        say("  statsd sink  %s" % self.sink.address)
        say("starting pellux on port %d ..." % self.port)
        self.proxy = self._keep(harness.Pellux(
            None, None, os.path.join(self.workdir, "pellux"), port=self.port,
            binary=self.binary, config=self.settings, args=["-bind", "127.0.0.1"],
            env={"PELLUX_TEST_TICK_MS": "1000",
                 "PELLUX_REGISTRY_URL": self.registry.static_url,
                 "PELLUX_DOWNLOAD_URL": self.registry.static_url}))
        self.slow_file = os.path.join(os.path.dirname(self.proxy.log_path),
                                      "pellux-slow.jsonl")
        say("  pellux pid %d, log %s" % (self.proxy.pid, self.proxy.log_path))
        serving = [ln.split(" ", 2)[2] for ln in self.proxy.log_lines()
                   if " serving on " in ln]
        say("  pellux says: %s" % (serving[0] if serving else "(no serving line)"))
        check(serving, "pellux did not say it serves")
        self.roles = {self.rs.members[0]: "primary"}
        for m in self.rs.members[1:]:
            self.roles[m] = "secondary"

    def _keep(self, item):
        self.started.append(item)
        return item

    def stop(self):
        for item in reversed(self.started):
            try:
                item.stop()
            except Exception:
                pass
        self.started = []

    # ---------------------------------------------------------------- helpers

    def seq(self):
        log = self.rs.log()
        return log[-1]["seq"] if log else 0

    def forwarded(self, since, command=None):
        """Requests the members got from pellux after `since`, without the
        handshake and login messages pellux sends on each new connection."""
        log = self.rs.log()
        first = {}
        for e in log:
            first.setdefault(e["conn"], e["seq"])
        return [e for e in log if e["seq"] > since and e["seq"] != first[e["conn"]]
                and e.get("command") not in ("saslStart", "saslContinue")
                and (command is None or e.get("command") == command)]

    def where(self, entries):
        return ", ".join(sorted({"%s %s" % (self.roles.get(e["host"], "?"), e["host"])
                                 for e in entries}))

    # ---------------------------------------------------------------- the session

    def run(self):
        uri = self.proxy.uri()
        say()
        say("== a pymongo session through pellux (%s) ==" % uri)
        client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
        try:
            self.show_ismaster(client)
            self.show_writes_and_reads(client)
            self.show_cursor(client)
            self.show_slow_query(client)
        finally:
            client.close()
        self.show_reject()
        self.show_statsd()

    def show_ismaster(self, client):
        doc = client.admin.command("isMaster")
        say("isMaster seen by the client: %d fields, ismaster=%s, no setName, no hosts"
            % (len(doc), doc["ismaster"]))
        say("  " + ", ".join("%s=%s" % (k, v) for k, v in doc.items() if k != "localTime"))
        check(list(doc)[0] == "ismaster" and doc["ismaster"] is True and len(doc) == 9
              and "setName" not in doc, "the client saw the members: %r" % doc)

    def show_writes_and_reads(self, client):
        orders = client.demo.orders
        since = self.seq()
        orders.insert_many([{"_id": i, "item": "book", "qty": i % 5} for i in range(60)])
        orders.update_one({"_id": 0}, {"$set": {"qty": 99}})
        orders.delete_one({"_id": 59})
        writes = [e for e in self.forwarded(since)
                  if e["command"] in ("insert", "update", "delete")]
        say("writes: insert, update, delete -> %s" % self.where(writes))
        check({self.roles[e["host"]] for e in writes} == {"primary"} and len(writes) == 3,
              "writes did not all reach the primary")
        since = self.seq()
        one = orders.find_one({"_id": 0})
        n = client.demo.command("count", "orders")["n"]
        reads = [e for e in self.forwarded(since) if e["command"] in ("find", "count")]
        say("reads: find_one (qty=%s), count (n=%d) -> %s" % (one["qty"], n, self.where(reads)))
        check(one["qty"] == 99 and n == 59, "reads returned the wrong data")
        check({self.roles[e["host"]] for e in reads} == {"secondary"}, "reads left the secondaries")
        users = {e["user"] for e in self.forwarded(0)}
        say("member connections are logged in as: %s" % ", ".join(sorted(map(str, users))))
        check(users == {"pellux@admin"}, "unauthenticated requests reached the members")

    def show_cursor(self, client):
        since = self.seq()
        got = [d["_id"] for d in client.demo.orders.find({}, batch_size=8).sort("_id", 1)]
        finds = self.forwarded(since, "find")
        more = self.forwarded(since, "getMore")
        say("cursor: %d documents in 1 find + %d getMore, all on %s"
            % (len(got), len(more), self.where(finds + more)))
        check(got == list(range(59)), "the cursor lost documents")
        check(len({e["host"] for e in finds + more}) == 1 and len(more) >= 7,
              "the cursor's batches came from different members")

    def show_slow_query(self, client):
        for m in self.rs.members[1:]:
            self.rs.delay(m, 250)
        try:
            client.demo.orders.find_one({"item": "book", "qty": 99})
        finally:
            for m in self.rs.members[1:]:
                self.rs.delay(m, 0)
        def recorded():
            try:
                with open(self.slow_file) as f:
                    return [json.loads(ln) for ln in f.read().splitlines()]
            except FileNotFoundError:
                return None
        rec = harness.wait_until(recorded, 15, what="a slow-query record")[-1]
        say("slow query recorded (slowMs %d): queryTime %s ms, app %s, payload %s"
            % (self.record["slowMs"], rec.get("queryTime"), rec.get("appName"),
               str(rec.get("reqPayload")).strip()[:100] + " ..."))
        say("  one JSON record per line in %s" % self.slow_file)
        check(rec.get("queryTime", 0) >= 100, "the slow-query record is wrong: %r" % rec)

    def show_reject(self):
        say("lowering reqLimit to 1 in the settings file and waiting for the refresh ...")
        harness.write_settings_file(self.settings, dict(self.record, reqLimit=1))
        idle = wire.connect(self.proxy.address)
        try:
            def rejected():
                with wire.connect(self.proxy.address) as s:
                    reply = wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1},
                                                            request_id=4242))
                    return reply if reply.flags == 2 else None
            reply = harness.wait_until(rejected, 30, interval=0.3,
                                       what="the lowered request limit")
        finally:
            idle.close()
        say("rejected request (2 clients, reqLimit 1): flags=%d responseTo=%d %s"
            % (reply.flags, reply.response_to, dict(reply.doc)))
        check(reply.doc == {"ok": False, "errmsg": "req count max", "$err": "req count max"}
              and reply.response_to == 4242,
              "unexpected reject reply")
        harness.write_settings_file(self.settings, self.record)

        def accepted():
            with wire.connect(self.proxy.address) as s:
                return wire.command(s, "admin", {"ping": 1}).get("ok") == 1.0
        harness.wait_until(accepted, 30, interval=0.3, what="the restored request limit")
        say("reqLimit restored to %d: requests are forwarded again" % self.record["reqLimit"])

    def show_statsd(self):
        bucket = "web.vesk_pellux.demo_shop"
        lines = harness.wait_until(
            lambda: [ln for ln in self.sink.lines() if ln.startswith(bucket + ":")], 15,
            what="request timings")
        everything = self.sink.lines()
        say("statsd: %d lines received, %d request timings, e.g. %s; heartbeats like %s"
            % (len(everything), len(lines), lines[-1],
               next((ln for ln in everything if ".ping:" in ln), "(none yet)")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--once", action="store_true", help="run the sample session and exit")
    args = ap.parse_args()
    port = int(os.environ.get("PELLUX_DEMO_PORT") or 30017)
    binary = os.environ.get("PELLUX_BIN") or os.path.join(ROOT, "build", "pellux")
    demo = Demo(port, os.path.abspath(binary))
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    try:
        demo.start()
        demo.run()
        say()
        say("demo OK")
        if args.once:
            return 0
        say()
        say("Pellux keeps serving at %s" % demo.proxy.uri())
        say("  try: /usr/bin/python3 -c \"import pymongo; "
            "print(pymongo.MongoClient('%s').demo.orders.count_documents({}))\""
            % demo.proxy.uri())
        say("press Ctrl-C to stop")
        while not stop.is_set():
            if not demo.proxy.alive():
                say("pellux exited with status %s" % demo.proxy.proc.returncode)
                return 1
            stop.wait(0.5)
        say("stopping")
        return 0
    except (DemoFailure, harness.FixtureError, TimeoutError) as exc:
        say("demo FAILED: %s" % exc)
        return 1
    finally:
        demo.stop()


if __name__ == "__main__":
    sys.exit(main())
