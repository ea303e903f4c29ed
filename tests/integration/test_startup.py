"""Start-up of the pellux process: the version banner, options, the settings
fetch and the replica-set view as start-up failures, the log output, the
parallelism variable, the listening socket (own or inherited), port 0, and the
addresses it listens on (-bind)."""

import os
import re
import socket
import struct
import subprocess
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
    ("-bind", "listen addresses, comma-separated IP literals; empty: all"),
    ("-update", "hourly self-update check; false: off"),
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


# ---------------------------------------------------------------- where it listens (-bind)

BEYOND = "listening beyond loopback on "


def wire_ping(host, port):
    with wire.connect("%s:%d" % (host, port)) as sock:
        return wire.command(sock, "admin", {"ping": 1})["ok"]


def bindable(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
        return True
    except OSError:
        return False


def other_local_address():
    """An IPv4 address of this machine other than loopback, or None."""
    candidates = []
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                             capture_output=True, text=True, timeout=10).stdout
        candidates += re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out)
    except (OSError, subprocess.SubprocessError):
        pass
    try:
        # The address a datagram to a documentation address would leave from; a
        # connected UDP socket sends nothing.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("198.51.100.1", 9))
            candidates.append(s.getsockname()[0])
    except OSError:
        pass
    for addr in candidates:
        if not addr.startswith("127.") and addr != "0.0.0.0" and bindable(addr):
            return addr
    return None


def listening_sockets(pid):
    """(address, port) of every TCP socket the process listens on, one entry per socket."""
    inodes = harness.socket_inodes(pid)
    found = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[3] != "0A" or int(cols[9]) not in inodes:
                    continue
                addr_hex, port_hex = cols[1].split(":")
                raw = bytes.fromhex(addr_hex)
                # /proc shows the address as 32-bit words in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                addr = socket.inet_ntop(socket.AF_INET6 if v6 else socket.AF_INET, raw)
                found.append((addr, int(port_hex, 16)))
    return sorted(found)


needs_ipv6 = pytest.mark.skipif(not bindable("::1"), reason="no IPv6 loopback (::1) here")


@pytest.mark.parametrize("bind, outside", [
    (None, True),
    ("127.0.0.1", False),
    ("127.0.0.1,::1", False),
    ("0.0.0.0", True),
    ("OTHER,127.0.0.1", True),
], ids=["default-all", "loopback", "loopback-v4-v6", "ipv4-wildcard", "other-address"])
def test_bind_decides_which_local_addresses_reach_pellux(replset, store_settings, pellux,
                                                          bind, outside):
    """A loopback-only Pellux is not reachable on another address of the machine, and
    says nothing; one that is reachable there says so in one start-up line."""
    other = other_local_address()
    if other is None:
        pytest.skip("this machine has no IPv4 address besides loopback to connect to")
    if bind and "::1" in bind and not bindable("::1"):
        pytest.skip("no IPv6 loopback (::1) here")
    store_settings("bind", replset)
    args = [] if bind is None else ["-bind", bind.replace("OTHER", other)]
    proxy = pellux("bind", args=args)
    assert wire_ping("127.0.0.1", proxy.port) == 1.0
    if outside:
        assert wire_ping(other, proxy.port) == 1.0
    else:
        assert not harness.port_open(other, proxy.port)
    beyond = [m for m in e2e.messages(proxy.log_lines()) if m.startswith(BEYOND)]
    if outside:
        assert len(beyond) == 1, beyond
        assert "every client that reaches this port uses the replica set with Pellux's " \
               "credentials" in beyond[0]
        assert "127.0.0.1:%d" % proxy.port not in beyond[0]
    else:
        assert beyond == []


@pytest.mark.parametrize("bind", [
    "127.0.0.1,127.0.0.2",
    pytest.param("127.0.0.1,::1", marks=needs_ipv6),
    pytest.param("127.0.0.2, [::1] ,127.0.0.1", marks=needs_ipv6),
], ids=["two-ipv4", "ipv4-ipv6", "three-spaced-bracketed"])
def test_bind_serves_each_listed_address_on_a_socket_of_its_own(replset, store_settings,
                                                                 pellux, bind):
    store_settings("multi", replset)
    proxy = pellux("multi", args=["-bind", bind])
    hosts = [a.strip().strip("[]") for a in bind.split(",")]
    assert listening_sockets(proxy.pid) == sorted((h, proxy.port) for h in hosts)
    for host in hosts:
        assert wire_ping(host, proxy.port) == 1.0
    # A loopback address not listed is not served.
    assert not harness.port_open("127.0.0.3", proxy.port)


def test_bind_with_port_zero_puts_every_address_on_one_port(replset, table_service,
                                                            store_settings, tmp_path):
    store_settings("zero2", replset)
    proc = e2e.Proc(["-id", "zero2", "-p", "0", "-bind", "127.0.0.2,127.0.0.1",
                     "-o", tmp_path / "z.log"], e2e.pellux_env(table_service),
                    str(tmp_path / "w"))
    try:
        socks = harness.wait_until(lambda: listening_sockets(proc.pid), 15,
                                   what="the listening sockets")
        assert len(socks) == 2
        port = socks[0][1]
        assert port != 0 and socks == [("127.0.0.1", port), ("127.0.0.2", port)]
        proc.wait_port(port)
        assert wire_ping("127.0.0.2", port) == 1.0
    finally:
        proc.stop()


@pytest.mark.parametrize("value, error", [
    ("localhost", 'proxy.ParseBind.e2: -bind address "localhost" is not an IPv4 or IPv6 '
                  'address (names are not resolved; loopback is 127.0.0.1 or ::1)'),
    ("127.0.0.1:30017", 'proxy.ParseBind.e2: -bind address "127.0.0.1:30017" is not an'),
    ("[127.0.0.1]", 'proxy.ParseBind.e2: -bind address "[127.0.0.1]" is not an'),
    ("127.0.0.1,,::1", 'proxy.ParseBind.e1: -bind "127.0.0.1,,::1": an empty address'),
    (",", 'proxy.ParseBind.e1: -bind ",": an empty address'),
    ("127.0.0.1, 127.0.0.1", 'proxy.ParseBind.e3: -bind address "127.0.0.1" is listed twice'),
    (",".join("127.0.0.%d" % i for i in range(1, 66)),
     "proxy.ParseBind.e4: -bind names more than 64 addresses"),
], ids=["name", "with-port", "bracketed-ipv4", "empty-item", "only-comma", "twice",
        "too-many"])
def test_bad_bind_stops_before_anything(table_service, tmp_path, value, error):
    res = e2e.run_pellux(["-id", "dep", "-bind", value, "-p", harness.free_port(),
                          "-o", tmp_path / "b.log"], env=e2e.pellux_env(table_service))
    assert res.returncode == 1, res
    assert res.stderr.startswith(error) and res.stderr.count("\n") == 1, res.stderr
    assert table_service.requests() == []
    assert not (tmp_path / "b.log").exists()


def test_bind_address_not_on_this_machine_stops(replset, table_service, store_settings,
                                                tmp_path):
    store_settings("away", replset)
    port = harness.free_port()
    res = e2e.run_pellux(["-id", "away", "-bind", "127.0.0.1,203.0.113.7", "-p", port,
                          "-o", tmp_path / "a.log"], env=e2e.pellux_env(table_service))
    assert res.returncode == 1, res
    assert res.stderr == ("listen tcp 203.0.113.7:%d: bind: cannot assign requested "
                          "address\n" % port)
