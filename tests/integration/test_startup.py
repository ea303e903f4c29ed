"""Start-up of the pellux process: the version banner, options, the settings
fetch and the replica-set view as start-up failures, the log output, the
parallelism variable, the listening socket (own or inherited) and port 0."""

import os
import socket
import struct
import threading

import bson
import pymongo
import pytest

import e2e
import harness
import mongowire as wire

BANNER = "Pellux 2.1.1 (amd64-linux)\n"
OPTIONS = [
    ("-id", "baas config id"),
    ("-o", "log output path"),
    ("-v", "Pellux version"),
    ("-d", "open debug mode"),
    ("-D", "start process as daemon"),
    ("-p", "pellux port"),
    ("-url", "statsd url"),
    ("-env", "release env, can switch [alpha, alta, altb, prod]"),
]


@pytest.fixture
def replset(shared_replset):
    """One set for the whole module: these tests only need a set to point at."""
    return shared_replset


def ping(port):
    client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=10000)
    try:
        return client.admin.command("ping")["ok"]
    finally:
        client.close()


# ---------------------------------------------------------------- version and options

@pytest.mark.parametrize("args", [
    ["-v"],
    ["--v"],
    ["-v=true"],
    ["-id", "dep", "-v"],
    ["-p", "HELD", "-v"],
])
def test_version_banner_alone(args, table_service):
    held = e2e.listen_socket()
    port = held.getsockname()[1]
    try:
        args = [str(port) if a == "HELD" else a for a in args]
        res = e2e.run_pellux(args, env=e2e.pellux_env(table_service))
    finally:
        held.close()
    assert (res.returncode, res.stdout, res.stderr) == (0, BANNER, "")
    assert table_service.requests() == []


def test_missing_id_stops_before_anything(table_service, tmp_path):
    port = harness.free_port()
    res = e2e.run_pellux(["-p", port, "-o", tmp_path / "log"],
                         env=e2e.pellux_env(table_service))
    assert res.returncode != 0
    assert res.stderr == "-id is required, try '--help' for more information\n"
    assert table_service.requests() == []
    assert not (tmp_path / "log").exists()


@pytest.mark.parametrize("args", [
    ["-h"], ["--help"], ["-nosuch"], ["--nosuch=1"], ["-p", "abc"], ["-v=maybe"], ["-id"],
])
def test_bad_option_or_help_lists_every_option(args):
    res = e2e.run_pellux(args)
    assert res.returncode == 2
    text = res.stdout + res.stderr
    for name, help_text in OPTIONS:
        assert name in text and help_text in text, (name, text)
    assert "30017" in text
    assert "Pellux 2.1.1" not in text


def test_parsing_stops_at_first_non_option(table_service):
    # "-v" after the first non-option is an argument, not the flag: -id is missing.
    res = e2e.run_pellux(["extra", "-v"], env=e2e.pellux_env(table_service))
    assert res.returncode not in (0, 2)
    assert res.stderr == "-id is required, try '--help' for more information\n"


def test_flag_equals_value_forms(replset, table_service, store_settings, tmp_path):
    store_settings("eqforms", replset)
    port = harness.free_port()
    log = tmp_path / "eq.log"
    proc = e2e.Proc(["--id=eqforms", "-p=%d" % port, "--o=%s" % log, "-d=false",
                     "-url=x", "stray", "-v"],
                    e2e.pellux_env(table_service), str(tmp_path / "w"))
    try:
        proc.wait_port(port)
        assert ping(port) == 1.0
        assert "-url deprecated" in e2e.messages(log.read_text().splitlines())
    finally:
        proc.stop()


# ---------------------------------------------------------------- settings and the view

def start_failure(table_service, deploy_id, tmp_path, **env):
    port = harness.free_port()
    res = e2e.run_pellux(["-id", deploy_id, "-p", port, "-o", tmp_path / "fail.log"],
                         env=e2e.pellux_env(table_service, **env), timeout=40)
    assert res.returncode not in (0, 2), res
    assert res.stdout == ""
    return res.stderr


def test_table_service_unreachable(tmp_path):
    url = "http://127.0.0.1:%d" % harness.free_port()
    err = start_failure(None, "dep", tmp_path, PELLUX_TABLE_URL=url,
                        PELLUX_SETTINGS_APP_ID="a", PELLUX_SLOWLOG_APP_ID="b")
    prefix = "config.NewUserConf.e1: config.(*userConf)init.e2: "
    assert err.startswith(prefix), err
    # libcurl's own words for a refused connection
    assert "connect" in err[len(prefix):].lower(), err
    assert err.endswith("\n") and err.count("\n") == 1


def test_settings_body_not_json(table_service, tmp_path):
    table_service.garbage(body="<html>not json</html>")
    err = start_failure(table_service, "dep", tmp_path)
    assert err.startswith("config.NewUserConf.e1: config.(*userConf)init.e4: "), err


def test_unknown_id_fails_at_the_settings(table_service, tmp_path):
    # The 404 answer is an error, whatever its body: no settings are loaded.
    err = start_failure(table_service, "nobody", tmp_path)
    assert err.startswith("config.NewUserConf.e1: config.(*userConf)init.e5: "
                          "settings service answered HTTP status 404"), err
    assert [r["status"] for r in table_service.requests()] == [404]


def test_seed_nobody_listens_on(table_service, tmp_path, replset):
    harness.store_settings(table_service, "deadseed", replset,
                           mongoAddr="127.0.0.1:%d" % harness.free_port())
    err = start_failure(table_service, "deadseed", tmp_path)
    assert err.startswith("config.NewReplsetConf.e1: config.InitReplset.e1: "
                          "config.(*replsetConf)init.e1: "), err


class Standalone:
    """A server that answers every OP_QUERY with a standalone's isMaster (no
    "primary"), each reply held until `release` is set."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.release = threading.Event()
        self.asked = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            while True:
                head = wire.recv_exact(conn, 16)
                if len(head) < 16:
                    return
                length, request_id, _, _ = struct.unpack("<iiii", head)
                wire.recv_exact(conn, length - 16)
                self.asked.set()
                self.release.wait(30)
                doc = bson.encode({"ismaster": True, "maxBsonObjectSize": 16777216,
                                   "maxWireVersion": 5, "minWireVersion": 0, "ok": 1.0})
                body = struct.pack("<iqii", 0, 0, 0, 1) + doc
                try:
                    conn.sendall(wire.message(wire.OP_REPLY, body, 99, request_id))
                except OSError:
                    return

    def close(self):
        self.release.set()
        self.sock.close()


def test_standalone_without_primary_stops_after_listening(table_service, tmp_path, replset):
    server = Standalone()
    try:
        harness.store_settings(table_service, "alone", replset, mongoAddr=server.address)
        port = harness.free_port()
        proc = e2e.Proc(["-id", "alone", "-p", port, "-o", tmp_path / "alone.log"],
                        e2e.pellux_env(table_service), str(tmp_path / "w"))
        try:
            assert server.asked.wait(15)
            # The view is still being built, and the socket is already open.
            assert harness.port_open("127.0.0.1", port)
            server.release.set()
            assert proc.proc.wait(30) not in (0, 2)
            assert proc.stderr() == "primary requird len > 0\n"
        finally:
            proc.stop()
    finally:
        server.close()


# ---------------------------------------------------------------- the log

def test_retired_options_log_in_order(replset, store_settings, pellux):
    store_settings("retired", replset)
    proxy = pellux("retired", args=["-url", "x", "-env", "prod"])
    msgs = e2e.messages(proxy.log_lines())
    assert "-url deprecated" in msgs and "-env deprecated" in msgs
    assert msgs.index("-url deprecated") < msgs.index("-env deprecated")
    assert all(e2e.LOG_LINE.match(ln) for ln in proxy.log_lines())
    assert ping(proxy.port) == 1.0


def test_log_in_missing_directory_goes_to_stdout(replset, table_service, store_settings,
                                                 tmp_path):
    store_settings("nodir", replset)
    port = harness.free_port()
    proc = e2e.Proc(["-id", "nodir", "-p", port, "-o", tmp_path / "absent" / "x.log",
                     "-url", "x"], e2e.pellux_env(table_service), str(tmp_path / "w"))
    try:
        proc.wait_port(port)
        assert ping(port) == 1.0
        lines = proc.stdout().splitlines()
        assert any(e2e.LOG_LINE.match(ln) and ln.endswith(" -url deprecated") for ln in lines)
        assert not (tmp_path / "absent").exists()
    finally:
        proc.stop()


def test_log_file_is_appended(replset, table_service, store_settings, tmp_path):
    store_settings("append", replset)
    log = tmp_path / "old.log"
    log.write_text("an old line\n")
    port = harness.free_port()
    proc = e2e.Proc(["-id", "append", "-p", port, "-o", log, "-url", "x"],
                    e2e.pellux_env(table_service), str(tmp_path / "w"))
    try:
        proc.wait_port(port)
        lines = log.read_text().splitlines()
        assert lines[0] == "an old line"
        assert e2e.messages(lines[1:2]) == ["-url deprecated"]
    finally:
        proc.stop()


def test_new_log_file_mode_0644(replset, store_settings, pellux, tmp_path):
    store_settings("mode", replset)
    proxy = pellux("mode", args=["-url", "x"])
    assert os.stat(proxy.log_path).st_mode & 0o777 == 0o644 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------- environment and socket

@pytest.mark.parametrize("cpus", ["4", "abc", "0", "-2", "1"])
def test_offer_cpus_values_all_serve(replset, store_settings, pellux, cpus):
    store_settings("cpus", replset)
    proxy = pellux("cpus", env={"KARVOS_OFFER_CPUS": cpus})
    client = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        client.db.c.insert_one({"cpus": cpus})
        assert client.db.c.find_one({"cpus": cpus})["cpus"] == cpus
    finally:
        client.close()


@pytest.mark.parametrize("value", ["TRUE", "1", "yes", ""])
def test_restart_variable_other_than_true_opens_own_socket(replset, store_settings, pellux,
                                                           value):
    store_settings("restart", replset)
    proxy = pellux("restart", env={"MONGO_RESTART": value})
    assert proxy.port in e2e.listening_ports(proxy.pid)
    assert ping(proxy.port) == 1.0


def test_restart_variable_other_than_true_with_port_held(replset, table_service,
                                                         store_settings, tmp_path):
    store_settings("held", replset)
    held = e2e.listen_socket()
    port = held.getsockname()[1]
    try:
        res = e2e.run_pellux(["-id", "held", "-p", port, "-o", tmp_path / "h.log"],
                             env=e2e.pellux_env(table_service, MONGO_RESTART="1"))
    finally:
        held.close()
    assert res.returncode not in (0, 2)
    assert res.stderr == "listen tcp :%d: bind: address already in use\n" % port


def test_restart_true_without_descriptor_3_stops(replset, table_service, store_settings,
                                                 tmp_path):
    store_settings("nofd", replset)
    res = e2e.run_pellux(["-id", "nofd", "-p", harness.free_port(), "-o", tmp_path / "n.log"],
                         env=e2e.pellux_env(table_service, MONGO_RESTART="true"))
    assert res.returncode not in (0, 2)
    assert res.stderr.startswith("file /tmp/pellux: "), res.stderr


def test_port_zero_listens_on_a_system_chosen_port(replset, table_service, store_settings,
                                                   tmp_path):
    store_settings("zero", replset)
    proc = e2e.Proc(["-id", "zero", "-p", "0", "-o", tmp_path / "z.log"],
                    e2e.pellux_env(table_service), str(tmp_path / "w"))
    try:
        ports = harness.wait_until(lambda: e2e.listening_ports(proc.pid), 15,
                                   what="a listening socket")
        assert len(ports) == 1 and 0 not in ports
        port = ports.pop()
        proc.wait_port(port)
        assert ping(port) == 1.0
    finally:
        proc.stop()
