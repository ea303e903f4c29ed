"""Settings from a local file (-config): pellux starts without -id and without a
table service, takes a changed file at the next refresh, keeps its settings while
the file is broken (one log line when that starts, one when it ends), writes
slow-query records to a JSON-lines file, names the missing or bad key when a
first load fails (never a password), and says once that it serves, where it
listens, what it found and where its settings come from."""

import json
import os
import signal
import time

import pymongo
import pytest

import e2e
import harness
import mongowire as wire

# No table service: its address is a closed loopback port, so any use of it fails.
NO_SERVICE = {"PELLUX_TABLE_URL": "http://127.0.0.1:9", "PELLUX_TEST_TICK_MS": "200"}
RELOAD_FAILED = "config.(*userConf)Reload: settings reload failed, the current settings stay: "
RELOAD_WORKS = "config.(*userConf)Reload: settings reload works again"
PASSWORD = "s3cret-pw"


@pytest.fixture
def replset(shared_replset):
    return shared_replset


@pytest.fixture
def pellux_file(tmp_path):
    """pellux_file(path, env=None, **kw) -> harness.Pellux started with -config path."""
    started = []

    def start(path, env=None, **kw):
        full = dict(NO_SERVICE)
        full.update(env or {})
        proxy = harness.Pellux(None, None, str(tmp_path / "pellux"), config=str(path),
                               env=full, **kw)
        started.append(proxy)
        return proxy

    yield start
    for proxy in reversed(started):
        proxy.stop()


def record(replset, **overrides):
    return harness.settings_record("file", replset, **overrides)


def ping(proxy, request_id=1):
    with e2e.raw(proxy) as s:
        return wire.roundtrip(s, wire.op_query("admin.$cmd", {"ping": 1},
                                               request_id=request_id)).doc


def rejected(proxy):
    return ping(proxy).get("errmsg") == "req count max"


def log_messages(proxy, prefix):
    return [m for m in e2e.messages(proxy.log_lines()) if m.startswith(prefix)]


def serving_lines(proxy):
    return log_messages(proxy, "serving on ")


# ---------------------------------------------------------------- start and serve

def test_starts_from_the_file_without_id_or_table_service(replset, pellux_file, tmp_path):
    path = tmp_path / "pellux.json"
    harness.write_settings_file(str(path), record(replset))
    proxy = pellux_file(path)
    client = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        client.db.c.insert_one({"_id": 1, "from": "file"})
        assert client.db.c.find_one({"_id": 1}) == {"_id": 1, "from": "file"}
    finally:
        client.close()
    assert e2e.entries(replset, command="insert")[0]["host"] == replset.members[0]
    assert {e["host"] for e in e2e.entries(replset, command="find")} <= set(replset.members[1:])
    # The line that says it serves: where, what it found, where the settings come from.
    slow = os.path.join(os.path.dirname(proxy.log_path), "pellux-slow.jsonl")
    assert serving_lines(proxy) == [
        "serving on port %d (all addresses); primary %s, secondaries %s; settings from file "
        "%s; slow queries to %s" % (proxy.port, replset.members[0],
                                    " ".join(replset.members[1:]), path, slow)]
    assert PASSWORD not in proxy.log_text()


def test_id_and_config_together_are_refused(table_service, tmp_path, replset):
    path = tmp_path / "pellux.json"
    harness.write_settings_file(str(path), record(replset))
    harness.store_settings(table_service, "dep", replset)
    res = e2e.run_pellux(["-id", "dep", "-config", path, "-p", harness.free_port(),
                          "-o", tmp_path / "log"], env=e2e.pellux_env(table_service))
    assert res.returncode == 1
    assert (res.stdout, res.stderr) == ("", "-config and -id exclude each other: the settings "
                                            "come from the file or from the table service, "
                                            "not both\n")
    assert table_service.requests() == []
    assert not (tmp_path / "log").exists()


def test_the_option_list_names_config():
    res = e2e.run_pellux(["--help"])
    assert res.returncode == 2
    assert "-config" in res.stderr and "settings file (JSON record), instead of -id" in res.stderr


# ---------------------------------------------------------------- reload

def replace(path, content):
    harness.write_settings_file(str(path), content)


def rewrite(path, content):
    # In place: truncated, then written; a refresh may see it half written.
    with open(path, "w") as f:
        f.write(json.dumps(content))


@pytest.mark.parametrize("change", [replace, rewrite], ids=["replaced", "rewritten"])
def test_a_changed_file_is_taken_at_the_next_refresh(replset, pellux_file, tmp_path, change):
    path = tmp_path / "pellux.json"
    rec = record(replset, reqLimit=1000)
    harness.write_settings_file(str(path), rec)
    proxy = pellux_file(path)
    assert ping(proxy).get("ok") == 1.0

    change(path, dict(rec, reqLimit=0))
    harness.wait_until(lambda: rejected(proxy), 15, interval=0.1, what="reqLimit 0 taken")
    change(path, dict(rec, reqLimit=1000))
    harness.wait_until(lambda: ping(proxy).get("ok") == 1.0, 15, interval=0.1,
                       what="reqLimit 1000 taken again")
    assert proxy.alive()


def too_large(path, rec):
    replace(path, dict(rec, pad="x" * (1 << 20)))


# Each row: how the file breaks, and the reason of the one log line (PATH: the file).
BROKEN = [
    ("not-json", lambda p, rec: replace(p, "mongoAddr = 127.0.0.1:1"),
     "config.(*userConf)readFile.e3: settings file PATH: [json.exception.parse_error.101] "
     "parse error at line 1, column 1: syntax error while parsing value - invalid literal"),
    ("null", lambda p, rec: replace(p, "null"),
     "config.(*userConf)readFile.e3: settings file PATH: json: cannot decode null into a map "
     "of settings"),
    ("empty-object", lambda p, rec: replace(p, {}),
     "config.(*userConf)readFile.e4: settings file PATH: not a settings record: mongoAddr is "
     "missing"),
    ("no-reqLimit", lambda p, rec: replace(p, {k: v for k, v in rec.items() if k != "reqLimit"}),
     "config.(*userConf)readFile.e4: settings file PATH: not a settings record: reqLimit is "
     "missing"),
    ("removed", lambda p, rec: os.unlink(p),
     "config.(*userConf)readFile.e1: settings file PATH: No such file or directory"),
    ("too-large", too_large,
     "config.(*userConf)readFile.e2: settings file PATH: larger than 1048576 bytes"),
]


@pytest.mark.parametrize("brk,reason", [(b, r) for _, b, r in BROKEN],
                         ids=[i for i, _, _ in BROKEN])
def test_a_broken_file_keeps_the_settings(replset, pellux_file, tmp_path, brk, reason):
    path = tmp_path / "pellux.json"
    rec = record(replset, reqLimit=1000)
    harness.write_settings_file(str(path), rec)
    proxy = pellux_file(path)
    assert ping(proxy).get("ok") == 1.0

    brk(str(path), rec)
    reason = reason.replace("PATH", str(path))
    harness.wait_until(lambda: log_messages(proxy, RELOAD_FAILED), 15,
                       what="the line saying reloads fail")
    # Refreshes go on meanwhile (every 200 ms); the settings stay, and nothing more is said.
    deadline = time.monotonic() + 1.5
    n = 0
    while time.monotonic() < deadline:
        n += 1
        assert ping(proxy, request_id=n).get("ok") == 1.0
        time.sleep(0.1)
    assert log_messages(proxy, RELOAD_FAILED) == [RELOAD_FAILED + reason]

    # Mended, with a change that shows: one line, and the new settings take effect.
    replace(path, dict(rec, reqLimit=0))
    harness.wait_until(lambda: log_messages(proxy, RELOAD_WORKS), 15,
                       what="the line saying reloads work again")
    harness.wait_until(lambda: rejected(proxy), 15, interval=0.1, what="the mended settings")
    assert len(log_messages(proxy, RELOAD_WORKS)) == 1
    assert len(log_messages(proxy, RELOAD_FAILED)) == 1
    assert PASSWORD not in proxy.log_text()


# ---------------------------------------------------------------- slow-query file

def slow_lines(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def two_slow_finds(uri):
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
    try:
        client.db.c.find_one({"tag": "slow-1"})
        client.db.c.find_one({"tag": "slow-2"})
    finally:
        client.close()


def find_records(target):
    """The records of the two finds, once both are in the file."""
    def both():
        recs = [r for r in slow_lines(target) if "slow-" in r["reqPayload"]]
        return recs if len(recs) >= 2 else None
    return harness.wait_until(both, 15, what="two slow-query records in %s" % target)


@pytest.mark.parametrize("where", ["beside-log", "slowLogFile", "working-directory"])
def test_slow_queries_go_to_a_json_lines_file(replset, pellux_file, tmp_path, where):
    path = tmp_path / "pellux.json"
    overrides = {"slowMs": 0, "appName": "shop", "_id": "file-dep"}
    if where == "slowLogFile":
        named = tmp_path / "records" / "slow.jsonl"
        named.parent.mkdir()
        overrides["slowLogFile"] = str(named)
    harness.write_settings_file(str(path), record(replset, **overrides))
    if where == "working-directory":
        # The log on standard output: the records go to the working directory.
        workdir = tmp_path / "wd"
        port = harness.free_port()
        proc = e2e.Proc(["-config", path, "-p", port], e2e.pellux_env(None, **NO_SERVICE),
                        str(workdir))
        try:
            proc.wait_port(port)
            two_slow_finds("mongodb://127.0.0.1:%d/" % port)
            target = workdir / "pellux-slow.jsonl"
            got = find_records(target)
            serving = [ln for ln in e2e.messages(proc.stdout().splitlines())
                       if ln.startswith("serving on ")]
        finally:
            proc.stop()
    else:
        proxy = pellux_file(path)
        two_slow_finds(proxy.uri())
        target = named if where == "slowLogFile" else os.path.join(
            os.path.dirname(proxy.log_path), "pellux-slow.jsonl")
        got = find_records(target)
        serving = serving_lines(proxy)
    assert len(serving) == 1 and serving[0].endswith("; slow queries to %s" % target)
    # The record as the table service would get it, one per line.
    for rec in got:
        assert list(rec) == ["pelluxVer", "appId", "appName", "hostname", "queryTime",
                             "reqPayload"]
        assert rec["pelluxVer"] == "Pellux 2.1.1 (amd64-linux)"
        assert (rec["appId"], rec["appName"]) == ("file-dep", "shop")
        assert isinstance(rec["queryTime"], int) and rec["queryTime"] >= 0
        assert '"find"' in rec["reqPayload"]
    assert sorted("slow-1" in r["reqPayload"] for r in got) == [False, True]
    assert os.stat(target).st_mode & 0o777 == 0o600


def test_an_unwritable_slow_query_file_drops_records_with_one_line(replset, pellux_file,
                                                                   tmp_path):
    path = tmp_path / "pellux.json"
    target = tmp_path / "absent" / "slow.jsonl"
    harness.write_settings_file(str(path), record(replset, slowMs=0, slowLogFile=str(target)))
    proxy = pellux_file(path)
    for i in range(5):
        assert ping(proxy, request_id=i + 1).get("ok") == 1.0
    failing = "request.(*SlowLog)Save.e5: slow-query file "
    again = "request.(*SlowLog)Save: slow-query file "
    harness.wait_until(lambda: log_messages(proxy, failing), 15, what="the failing file line")
    target.parent.mkdir()
    # Each ping is a slow request of its own, written once the directory exists.
    harness.wait_until(lambda: ping(proxy).get("ok") == 1.0 and slow_lines(target), 15,
                       interval=0.1, what="records once the directory exists")
    harness.wait_until(lambda: log_messages(proxy, again), 15,
                       what="the line saying the file is written again")
    assert log_messages(proxy, failing) == [
        failing + '"%s": No such file or directory; records are dropped until it can be '
        "written" % target]
    lines = log_messages(proxy, again)
    assert len(lines) == 1 and lines[0].startswith('%s"%s" written again, ' % (again, target))
    assert proxy.alive()


# ---------------------------------------------------------------- start-up errors

# Each row: changes to a record that holds a password, and the reason start-up names.
BAD_FIRST_LOADS = [
    ("no-mongoAddr", {"mongoAddr": None}, "mongoAddr is missing"),
    ("mongoAddr-empty", {"mongoAddr": ""}, "mongoAddr is empty"),
    ("mongoAddr-number", {"mongoAddr": 27017}, "mongoAddr is not a string"),
    ("mongoAddr-bad-uri", {"mongoAddr": "mongodb://pellux:%s@127.0.0.1:notaport/admin" % PASSWORD},
     "mongoAddr is no seed address: invalid host list in connection string"),
    ("mongoAddr-credentials", {"mongoAddr": "pellux:%s@127.0.0.1:1" % PASSWORD},
     "mongoAddr is no seed address: credentials are only accepted in a mongodb:// connection "
     "string"),
    ("mongoAddr-bad-port", {"mongoAddr": "127.0.0.1:99999"},
     'mongoAddr is no seed address: invalid port "99999"'),
    ("no-reqLimit", {"reqLimit": None}, "reqLimit is missing"),
    ("reqLimit-word", {"reqLimit": "unlimited"}, "reqLimit is not a number"),
    ("reqLimit-list", {"reqLimit": [10]}, "reqLimit is not a number"),
]


def bad_record(replset, changes):
    rec = harness.settings_record("bad", replset, user="pellux", pwd=PASSWORD, dbName="admin")
    for key, value in changes.items():
        if value is None:
            rec.pop(key)
        else:
            rec[key] = value
    return rec


@pytest.mark.parametrize("source", ["file", "table"])
@pytest.mark.parametrize("changes,reason", [(c, r) for _, c, r in BAD_FIRST_LOADS],
                         ids=[i for i, _, _ in BAD_FIRST_LOADS])
def test_a_first_load_without_a_usable_key_stops_naming_it(replset, table_service, tmp_path,
                                                           source, changes, reason):
    rec = bad_record(replset, changes)
    port = harness.free_port()
    if source == "file":
        path = tmp_path / "pellux.json"
        harness.write_settings_file(str(path), rec)
        args = ["-config", path]
        env = e2e.pellux_env(None, **NO_SERVICE)
        want = ("config.NewFileUserConf.e1: config.(*userConf)readFile.e4: settings file %s: "
                "not a settings record: %s\n" % (path, reason))
    else:
        table_service.put_record("bad", rec)
        args = ["-id", "bad"]
        env = e2e.pellux_env(table_service)
        want = ("config.NewUserConf.e1: config.(*userConf)init.e6: not a settings record: "
                "%s\n" % reason)
    res = e2e.run_pellux(args + ["-p", port, "-o", tmp_path / "log"], env=env, timeout=40)
    assert res.returncode == 1, res
    assert (res.stdout, res.stderr) == ("", want)
    assert reason.split()[0] in ("mongoAddr", "reqLimit")
    assert PASSWORD not in res.stderr
    # Stopped at the settings: no member was asked anything, no socket opened, no log.
    assert replset.log() == []
    assert not (tmp_path / "log").exists()


def test_a_settings_file_that_cannot_be_read_stops_start_up(tmp_path):
    path = tmp_path / "absent.json"
    res = e2e.run_pellux(["-config", path, "-p", harness.free_port()],
                         env=e2e.pellux_env(None, **NO_SERVICE))
    assert res.returncode == 1
    assert (res.stdout, res.stderr) == (
        "", "config.NewFileUserConf.e1: config.(*userConf)readFile.e1: settings file %s: "
        "No such file or directory\n" % path)


# ---------------------------------------------------------------- the serving line

def test_serving_line_names_the_table_service_without_its_secrets(replset, table_service,
                                                                  store_settings, pellux):
    store_settings("svc", replset, user="", pwd="")
    # Credentials and a query in the table service's address: used, never shown.
    host = table_service.url.split("://", 1)[1]
    url = "http://ops:%s@%s" % (PASSWORD, host)
    proxy = pellux("svc", env={"PELLUX_TABLE_URL": url})
    assert ping(proxy).get("ok") == 1.0
    assert serving_lines(proxy) == [
        "serving on port %d (all addresses); primary %s, secondaries %s; settings from table "
        "service http://%s id svc" % (proxy.port, replset.members[0],
                                      " ".join(replset.members[1:]), host)]
    assert PASSWORD not in proxy.log_text()


def test_serving_line_after_a_hand_over(replset, pellux_file, tmp_path):
    path = tmp_path / "pellux.json"
    harness.write_settings_file(str(path), record(replset))
    proxy = pellux_file(path)
    assert len(serving_lines(proxy)) == 1
    # The process a hand-over starts serves the same socket and says so once more.
    proxy.send_signal(signal.SIGHUP)
    harness.wait_until(lambda: len(serving_lines(proxy)) == 2, 15,
                       what="the new process's serving line")
    lines = serving_lines(proxy)
    assert lines[0] == lines[1]
    assert ping(proxy).get("ok") == 1.0
