"""Process lifecycle of pellux, on real processes: shutdown on SIGTERM/SIGINT
with its grace period, the hand-over of the listening sockets on SIGHUP, the
daemon option with its SIGURG notification, take-over of inherited sockets at
start, and signals that arrive before the signal loop runs."""

import fcntl
import json
import os
import signal
import socket
import subprocess
import threading

import pymongo
import pytest

import harness
import mongowire
from harness import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "sigurg_launcher.py")
HANDOVER = r"SIGHUP received: fork-exec to (\d+)$"
PING = {"ping": 1}


# ---------------------------------------------------------------- helpers

def ping(address, timeout=15.0):
    """One ping on a new connection; returns the reply document."""
    with mongowire.connect(address, timeout) as sock:
        return mongowire.command(sock, "admin", PING)


def pid_gone(pid):
    """True once pid has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture
def reaper():
    """reaper(pid): kills the process at the end of the test, whatever happens."""
    pids = []
    yield pids.append
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in pids:
        wait_until(lambda: pid_gone(pid), 10, what="pid %d to end" % pid)


def signals_caught(pid):
    """True once the process handles SIGTERM, SIGINT and SIGHUP itself (its
    signal loop is subscribed; before that they take their default effect)."""
    with open("/proc/%d/status" % pid) as f:
        caught = int(next(ln for ln in f if ln.startswith("SigCgt:")).split()[1], 16)
    return all(caught >> (sig - 1) & 1 for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))


def ready_for_signals(proxy):
    wait_until(lambda: signals_caught(proxy.proc.pid), 15, what="the signal loop")


def handed_to(proxy, reaper, start=0, timeout=20.0):
    """The pid of the process the proxy handed its socket to (registered for
    killing at the end of the test)."""
    pid = int(proxy.wait_for_log(HANDOVER, timeout, start).group(1))
    reaper(pid)
    return pid


def listening_inode(port):
    """The inode of the TCP socket listening on port (any family)."""
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                    return int(fields[9])
    return None


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the loopback TCP connection between
    these ports, as seen from the local end; None when there is none."""
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local = int(fields[1].rsplit(":", 1)[1], 16)
                remote = int(fields[2].rsplit(":", 1)[1], 16)
                if (local, remote) == (local_port, remote_port) and fields[3] == "01":
                    tx, rx = fields[4].split(":")
                    return int(tx, 16), int(rx, 16)
    return None


def proc_args(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def proc_env(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)


def got_nothing(sock):
    """Reads until the peer closes; True when not one byte came."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def pellux_env(table_service, **extra):
    env = dict(os.environ)
    env.update({"PELLUX_TABLE_URL": table_service.url,
                "PELLUX_SETTINGS_APP_ID": table_service.settings_app_id,
                "PELLUX_SLOWLOG_APP_ID": table_service.slowlog_app_id,
                "PELLUX_STATSD_DOMAIN": "statsd.pellux.test"})
    env.update(extra)
    return env


class Started:
    """A pellux started by the test itself (program path, working directory or
    descriptors of its own), with the log helpers of harness.Pellux."""

    log_text = harness.Pellux.log_text
    log_lines = harness.Pellux.log_lines
    wait_for_log = harness.Pellux.wait_for_log

    def __init__(self, program, port, tmp_path, env, cwd, **popen_kw):
        self.port = port
        self.address = "127.0.0.1:%d" % port
        self.log_path = str(tmp_path / ("pellux-%d.log" % port))
        self.stderr_path = str(tmp_path / ("pellux-%d.stderr" % port))
        self.args = [program, "-id", "life", "-p", str(port), "-o", self.log_path]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, env=env,
                                         cwd=cwd, start_new_session=True, **popen_kw)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


@pytest.fixture
def start_own(table_service, tmp_path):
    started = []

    def start(program, cwd, port=None, env=None, **popen_kw):
        p = Started(program, port or harness.free_port(), tmp_path,
                    pellux_env(table_service, **(env or {})), cwd, **popen_kw)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


# ---------------------------------------------------------------- shutdown

def test_sigterm_without_clients_ends_at_once(replset, store_settings, pellux):
    store_settings("life", replset)
    proxy = pellux("life")
    assert ping(proxy.address)["ok"] == 1.0
    ready_for_signals(proxy)
    proxy.send_signal(signal.SIGTERM)
    assert proxy.proc.wait(10) == 0
    messages = [line[20:] for line in proxy.log_lines()]
    assert "Server shutdown successful" in messages
    assert "Server shutdown successful with timeout" not in messages


@pytest.mark.parametrize("failed_handover", [False, True], ids=["plain", "failed-sighup"])
def test_sigint_grace_serves_connected_clients_and_no_new_ones(
        replset, store_settings, pellux, tmp_path, failed_handover):
    """With failed_handover, a SIGHUP whose hand-over fails arrives during the
    grace period: the process must go on draining, not accept again."""
    store_settings("life", replset)
    link = tmp_path / "pellux-release"
    link.symlink_to(os.path.abspath(harness.pellux_binary()))
    proxy = pellux("life", binary=str(link))
    # A session leaves the count for a moment between two requests, and a shutdown
    # that looks then may end at once; the idle client, which sends nothing during the
    # grace period, keeps the count above zero so that the grace period runs out.
    with mongowire.connect(proxy.address, 30) as stays, \
            mongowire.connect(proxy.address, 30) as idle:
        assert mongowire.command(stays, "admin", PING)["ok"] == 1.0
        assert mongowire.command(idle, "admin", PING)["ok"] == 1.0
        ready_for_signals(proxy)
        proxy.send_signal(signal.SIGINT)
        proxy.wait_for_log(r"proxy\.\(\*Proxy\)LoopAccept\.e1: ")
        if failed_handover:
            link.unlink()
            proxy.send_signal(signal.SIGHUP)
            proxy.wait_for_log(r"proxy\.\(\*Proxy\)fork\.e2: ")

        # The socket still listens, so the connection is made, but nothing serves it.
        with mongowire.connect(proxy.address, 30) as late:
            late.sendall(mongowire.op_query("admin.$cmd", PING, request_id=7))
            # A client that was connected before is still answered meanwhile.
            assert mongowire.command(stays, "admin", PING, request_id=8)["ok"] == 1.0
            assert proxy.alive()
            assert got_nothing(late)

        assert proxy.proc.wait(30) == 0
    messages = [line[20:] for line in proxy.log_lines()]
    assert "Server shutdown successful with timeout" in messages
    assert "Server shutdown successful" not in messages
    assert len([m for m in messages if m.startswith("proxy.(*Proxy)LoopAccept.e1: ")]) == 1


# ---------------------------------------------------------------- hand-over

def test_sighup_hands_the_socket_to_a_new_process(replset, store_settings, pellux, reaper):
    store_settings("life", replset)
    proxy = pellux("life", args=["-d"])
    listener = listening_inode(proxy.port)
    assert listener is not None
    with mongowire.connect(proxy.address, 30) as old_client:
        assert mongowire.command(old_client, "admin", PING)["ok"] == 1.0
        old_sockets = harness.socket_inodes(proxy.pid)
        assert len(old_sockets) > 2  # listener, the client, member connections

        ready_for_signals(proxy)
        proxy.send_signal(signal.SIGHUP)
        new_pid = handed_to(proxy, reaper)
        assert proxy.proc.wait(10) == 0
        assert new_pid != proxy.pid

        assert ping(proxy.address)["ok"] == 1.0
        # A client of the old process sees its connection closed: nothing of it
        # lives on in the new process.
        assert got_nothing(old_client)

    assert proc_args(new_pid) == [a.encode() for a in proxy.args]
    assert proc_env(new_pid)[b"MONGO_RESTART"] == b"true"
    assert os.readlink("/proc/%d/cwd" % new_pid) == os.path.dirname(proxy.log_path)
    # The very same listening socket, and no other descriptor of the old process.
    assert listening_inode(proxy.port) == listener
    assert harness.socket_inodes(new_pid) & old_sockets == {listener}
    with open("/proc/%d/stat" % new_pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    # The fixture made the old process a session leader; the new one stays in its
    # session and process group.
    assert (int(stat[2]), int(stat[3])) == (proxy.pid, proxy.pid)


@pytest.mark.parametrize("wire", [5, 9], ids=["op-query", "op-msg"])
def test_sighup_answers_exchanges_in_flight_and_closes_idle_sessions(
        replset_factory, store_settings, pellux, reaper, wire):
    """An insert the member has applied but not yet answered when SIGHUP comes:
    the old process relays its reply before it ends, so the client sees no error
    and the document is stored once. Meanwhile the old process closes a client
    that waits for its next request."""
    rs = replset_factory(max_wire_version=wire)
    store_settings("life", rs)
    proxy = pellux("life")
    client = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        assert client.admin.command("ping")["ok"] == 1.0
        idle = mongowire.connect(proxy.address, 30)
        assert mongowire.command(idle, "admin", PING)["ok"] == 1.0
        ready_for_signals(proxy)

        rs.pause(rs.initial_primary, commands=["insert"])
        outcome = {}

        def insert():
            try:
                outcome["result"] = client.test.handover.insert_one({"k": "in flight"})
            except Exception as exc:  # noqa: BLE001 - the test reports any failure
                outcome["error"] = exc

        writer = threading.Thread(target=insert, daemon=True)
        writer.start()
        try:
            wait_until(lambda: rs.data("test", "handover"), 15,
                       what="the insert to reach the primary")
            proxy.send_signal(signal.SIGHUP)
            handed_to(proxy, reaper)
            # The idle client is closed while the insert is still held by the member.
            with idle:
                assert got_nothing(idle)
            assert writer.is_alive(), outcome
            assert proxy.alive()
        finally:
            rs.pause(rs.initial_primary, on=False)
            writer.join(30)
        assert "error" not in outcome, outcome
        assert outcome["result"].acknowledged
        assert proxy.proc.wait(30) == 0
        assert [d["k"] for d in rs.data("test", "handover")] == ["in flight"]
        assert ping(proxy.address)["ok"] == 1.0
    finally:
        client.close()
    messages = [line[20:] for line in proxy.log_lines()]
    assert "Server hand-over successful" in messages
    assert not any(m.startswith("Server hand-over successful with timeout") for m in messages)


def test_no_insert_is_applied_twice_across_a_hand_over_under_load(
        replset, store_settings, pellux, reaper):
    """Writers insert one document after another, each answer delayed by the
    member, while the socket is handed over. A writer whose insert fails with a
    network error sends it again, as an application would: the retry must never
    find its document stored already, and every document is stored once."""
    store_settings("life", replset)
    proxy = pellux("life")
    ready_for_signals(proxy)
    replset.delay(replset.initial_primary, 30)
    stop = threading.Event()
    acked, doubled, failed = [], [], []

    def writer(w):
        client = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=15000)
        coll = client.test.load
        try:
            i = 0
            while not stop.is_set():
                doc = {"_id": "%d-%d" % (w, i)}
                for attempt in range(5):
                    try:
                        coll.insert_one(dict(doc))
                        acked.append(doc["_id"])
                        break
                    except pymongo.errors.DuplicateKeyError:
                        doubled.append((doc["_id"], attempt))
                        break
                    except pymongo.errors.ConnectionFailure:
                        continue
                    except pymongo.errors.PyMongoError as exc:
                        failed.append((doc["_id"], repr(exc)))
                        break
                else:
                    failed.append((doc["_id"], "network errors only"))
                i += 1
        finally:
            client.close()

    threads = [threading.Thread(target=writer, args=(w,), daemon=True) for w in range(4)]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: len(acked) >= 20, 30, what="inserts before the hand-over")
        proxy.send_signal(signal.SIGHUP)
        handed_to(proxy, reaper)
        assert proxy.proc.wait(30) == 0
        after = len(acked)
        wait_until(lambda: len(acked) >= after + 20, 60, what="inserts after the hand-over")
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        replset.delay(replset.initial_primary, 0)
    assert doubled == [] and failed == []
    stored = [d["_id"] for d in replset.data("test", "load")]
    assert sorted(stored) == sorted(acked)


def test_sighup_ends_the_old_process_after_the_grace_period_when_a_member_never_answers(
        replset, store_settings, pellux, reaper):
    store_settings("life", replset)
    proxy = pellux("life")
    ready_for_signals(proxy)
    replset.pause(replset.initial_primary, commands=["insert"])
    try:
        with mongowire.connect(proxy.address, 60) as sock:
            sock.sendall(mongowire.op_query("test.$cmd", {"insert": "held",
                                                          "documents": [{"_id": 1}]}))
            wait_until(lambda: replset.data("test", "held"), 15,
                       what="the insert to reach the primary")
            proxy.send_signal(signal.SIGHUP)
            handed_to(proxy, reaper)
            assert proxy.proc.wait(30) == 0
            assert got_nothing(sock)
    finally:
        replset.pause(replset.initial_primary, on=False)
    messages = [line[20:] for line in proxy.log_lines()]
    assert "Server hand-over successful with timeout, client sessions cut off: 1" in messages
    assert "Server hand-over successful" not in messages


def test_sighup_delivers_a_large_reply_whole_to_a_client_that_sent_more(
        replset, store_settings, pellux, reaper):
    """A client with a small receive buffer sends a second request while its
    first, with a large answer, is in flight. The old process writes the answer,
    most of which waits in its socket's send queue, and closes the connection
    without reading the second request: the answer must still arrive whole (a
    close with unread input would reset the connection and drop the queue)."""
    store_settings("life", replset)
    replset.seed("test", "big", [{"_id": 1, "pad": "x" * 200000}])
    proxy = pellux("life")
    ready_for_signals(proxy)
    # Reads go to a secondary: every member holds its answers to a find.
    for m in range(len(replset.members)):
        replset.pause(m, commands=["find"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", proxy.port))
        sock.sendall(mongowire.op_query("test.$cmd", {"find": "big", "filter": {"_id": 1}},
                                        request_id=21))
        wait_until(lambda: any(e["command"] == "find" for e in replset.log()), 15,
                   what="the find to reach a member")
        sock.sendall(mongowire.op_query("admin.$cmd", PING, request_id=22))
        proxy.send_signal(signal.SIGHUP)
        handed_to(proxy, reaper)
        for m in range(len(replset.members)):
            replset.pause(m, on=False)
        assert proxy.proc.wait(30) == 0
        reply = mongowire.read_reply(sock)
        assert reply.response_to == 21
        assert reply.doc["cursor"]["firstBatch"][0]["pad"] == "x" * 200000
        assert got_nothing(sock)
    finally:
        sock.close()
        for m in range(len(replset.members)):
            replset.pause(m, on=False)


def test_sighup_answers_the_request_a_session_is_receiving(replset, store_settings, pellux,
                                                           reaper):
    """A session that has begun to receive a request when the hand-over starts
    reads it whole and answers it; only then is its connection closed."""
    store_settings("life", replset)
    proxy = pellux("life")
    ready_for_signals(proxy)
    request = mongowire.op_query("admin.$cmd", PING, request_id=11)
    with mongowire.connect(proxy.address, 30) as sock:
        port = sock.getsockname()[1]
        sock.sendall(request[:20])
        # Acknowledged by the proxy's end, and read from it by the session.
        wait_until(lambda: tcp_queues(port, proxy.port) == (0, 0)
                   and tcp_queues(proxy.port, port) == (0, 0), 15,
                   what="the session to read the first bytes")
        proxy.send_signal(signal.SIGHUP)
        handed_to(proxy, reaper)
        sock.sendall(request[20:])
        reply = mongowire.read_reply(sock)
        assert reply.response_to == 11 and reply.doc["ok"] == 1.0
        assert got_nothing(sock)
    assert proxy.proc.wait(30) == 0


def test_no_connection_attempt_is_refused_across_hand_over(replset, store_settings, pellux,
                                                           reaper):
    """A client opens a new connection for each request while the socket is
    handed over. connect() must never fail; a request whose connection the old
    process closes before answering is sent again on a new connection."""
    store_settings("life", replset)
    proxy = pellux("life")
    stats = {"answered": 0, "retried": 0, "refused": 0, "lost": 0}
    stop = threading.Event()

    def client():
        while not stop.is_set():
            for _attempt in range(20):
                try:
                    sock = mongowire.connect(proxy.address, 30)
                except ConnectionRefusedError:
                    stats["refused"] += 1
                    continue
                try:
                    with sock:
                        assert mongowire.command(sock, "admin", PING)["ok"] == 1.0
                    stats["answered"] += 1
                    break
                except (ConnectionError, OSError):
                    stats["retried"] += 1
            else:
                stats["lost"] += 1

    thread = threading.Thread(target=client, daemon=True)
    thread.start()
    try:
        wait_until(lambda: stats["answered"] >= 20, 30, what="answers before the hand-over")
        ready_for_signals(proxy)
        proxy.send_signal(signal.SIGHUP)
        handed_to(proxy, reaper)
        assert proxy.proc.wait(10) == 0
        after = stats["answered"]
        wait_until(lambda: stats["answered"] >= after + 50 or not thread.is_alive(), 60,
                   what="answers after the hand-over")
    finally:
        stop.set()
        thread.join(60)
    assert stats["refused"] == 0 and stats["lost"] == 0, stats
    assert stats["answered"] >= after + 50, stats


def test_relative_program_path_hands_over_in_the_original_directory(
        replset, store_settings, start_own, reaper):
    store_settings("life", replset)
    binary = harness.pellux_binary()
    rel = os.path.relpath(binary, harness.REPO_ROOT)
    cwd = harness.REPO_ROOT if not rel.startswith("..") else os.path.dirname(binary)
    program = "./" + os.path.relpath(binary, cwd)
    proxy = start_own(program, cwd)
    # The port opens early in start-up; SIGHUP kills the process until its signal
    # loop is subscribed.
    ready_for_signals(proxy)
    proxy.proc.send_signal(signal.SIGHUP)
    new_pid = handed_to(proxy, reaper)
    assert proxy.proc.wait(10) == 0
    assert ping(proxy.address)["ok"] == 1.0
    assert proc_args(new_pid)[0] == program.encode()
    assert os.readlink("/proc/%d/cwd" % new_pid) == os.path.realpath(cwd)


def test_missing_program_fails_the_hand_over_and_keeps_accepting(
        replset, store_settings, pellux, tmp_path, reaper):
    store_settings("life", replset)
    link = tmp_path / "pellux-release"
    link.symlink_to(os.path.abspath(harness.pellux_binary()))
    proxy = pellux("life", binary=str(link))
    assert ping(proxy.address)["ok"] == 1.0
    link.unlink()

    ready_for_signals(proxy)
    proxy.send_signal(signal.SIGHUP)
    m = proxy.wait_for_log(r"proxy\.\(\*Proxy\)fork\.e2: (.*)")
    assert str(link) in m.group(1)
    for _ in range(3):
        assert ping(proxy.address)["ok"] == 1.0
    assert proxy.alive()
    assert not any("SIGHUP received" in line for line in proxy.log_lines())

    # Once the release is back, the next SIGHUP hands over.
    link.symlink_to(os.path.abspath(harness.pellux_binary()))
    mark = len(proxy.log_lines())
    proxy.send_signal(signal.SIGHUP)
    handed_to(proxy, reaper, start=mark)
    assert proxy.proc.wait(10) == 0
    assert ping(proxy.address)["ok"] == 1.0


# ---------------------------------------------------------------- take-over at start

def _regular_file(tmp_path):
    return os.open(str(tmp_path / "plain"), os.O_RDWR | os.O_CREAT, 0o644)


def _pipe(_tmp_path):
    r, w = os.pipe()
    os.close(w)
    return r


def _udp(_tmp_path):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s.detach()


def _tcp_not_listening(_tmp_path):
    return socket.socket(socket.AF_INET, socket.SOCK_STREAM).detach()


def _unix_listener(tmp_path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(tmp_path / "unix.sock"))
    s.listen(1)
    return s.detach()


NOT_TCP = "proxy.newFromFd.e2: File descriptor 3 is not a valid TCP socket"


@pytest.mark.parametrize("make_fd, expected", [
    (None, "file /tmp/pellux: Bad file descriptor"),
    (_regular_file, "file /tmp/pellux: socket operation on non-socket"),
    (_pipe, "file /tmp/pellux: socket operation on non-socket"),
    (_udp, NOT_TCP),
    (_tcp_not_listening, NOT_TCP),
    (_unix_listener, NOT_TCP),
], ids=["nothing", "file", "pipe", "udp", "tcp-unbound", "unix-listener"])
def test_restart_without_a_tcp_listener_on_descriptor_3_stops(
        replset, store_settings, start_own, tmp_path, make_fd, expected):
    store_settings("life", replset)
    kw = {}
    if make_fd is not None:
        fd = make_fd(tmp_path)
        kw = {"close_fds": False, "preexec_fn": lambda: os.dup2(fd, 3)}
    try:
        proxy = start_own(os.path.abspath(harness.pellux_binary()), str(tmp_path),
                          env={"MONGO_RESTART": "true"}, **kw)
        status = proxy.proc.wait(30)
    finally:
        if make_fd is not None:
            os.close(fd)
    assert status not in (0, None) and status > 0
    assert proxy.stderr().strip() == expected
    assert not harness.port_open("127.0.0.1", proxy.port)


def listening_inodes(pid):
    """The inodes of every TCP socket the process listens on."""
    inodes = harness.socket_inodes(pid)
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[9]) in inodes:
                    found.add(int(fields[9]))
    return found


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_sighup_hands_every_bound_socket_over(replset, store_settings, pellux, reaper):
    """Two hand-overs in a row: the process that inherited the sockets passes all of
    them on again."""
    second = "::1" if ipv6_loopback() else "127.0.0.2"
    store_settings("life", replset)
    proxy = pellux("life", args=["-bind", "127.0.0.1," + second])
    addresses = [proxy.address, "%s:%d" % (second, proxy.port)]
    sockets = listening_inodes(proxy.pid)
    assert len(sockets) == 2
    owner = proxy.pid
    for round_ in range(2):
        wait_until(lambda: signals_caught(owner), 15, what="the signal loop")
        mark = len(proxy.log_lines())
        os.kill(owner, signal.SIGHUP)
        new_pid = handed_to(proxy, reaper, start=mark)
        wait_until(lambda: pid_gone(owner), 10, what="the old process to end")
        for address in addresses:
            assert ping(address)["ok"] == 1.0
        assert listening_inodes(new_pid) == sockets
        assert proc_env(new_pid)[b"PELLUX_LISTEN_FDS"] == b"2"
        if round_ == 0:
            assert proxy.proc.wait(10) == 0
        owner = new_pid


def _two_listeners():
    """Two listening sockets on one port, 127.0.0.1 and a second loopback address, as
    descriptors at 10 or above; the port."""
    a = socket.socket(socket.AF_INET)
    a.bind(("127.0.0.1", 0))
    port = a.getsockname()[1]
    if ipv6_loopback():
        b = socket.socket(socket.AF_INET6)
        b.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        b.bind(("::1", port))
        second = "::1"
    else:
        b = socket.socket(socket.AF_INET)
        b.bind(("127.0.0.2", port))
        second = "127.0.0.2"
    fds = []
    for s in (a, b):
        s.listen(16)
        fds.append(fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 10))
        s.close()
    return fds, port, second


@pytest.mark.parametrize("count, passed, expected", [
    ("2", 2, None),
    ("", 1, None),
    ("0", 2, 'proxy.InheritedCount.e1: PELLUX_LISTEN_FDS "0" is not a count of listening '
             'sockets from 1 to 64'),
    ("two", 2, 'proxy.InheritedCount.e1: PELLUX_LISTEN_FDS "two" is not a count of'),
    ("65", 2, 'proxy.InheritedCount.e1: PELLUX_LISTEN_FDS "65" is not a count of'),
    ("3", 2, "proxy.newFromFds.e1: listening socket 3 of 3 (PELLUX_LISTEN_FDS): "
             "file /tmp/pellux: Bad file descriptor"),
], ids=["two", "unset-one", "zero", "word", "too-many", "one-missing"])
def test_start_with_sockets_from_a_launcher(replset, store_settings, start_own, tmp_path,
                                            count, passed, expected):
    """What a service manager's socket activation hands over: descriptors 3 onwards, and
    how many of them in PELLUX_LISTEN_FDS."""
    store_settings("life", replset)
    fds, port, second = _two_listeners()
    env = {"MONGO_RESTART": "true"}
    if count:
        env["PELLUX_LISTEN_FDS"] = count

    def pass_sockets():
        for i in range(passed):
            os.dup2(fds[i], 3 + i)
        # The descriptor after them is closed, whatever this process had there.
        os.closerange(3 + passed, 4 + passed)

    try:
        proxy = start_own(os.path.abspath(harness.pellux_binary()), str(tmp_path), port=port,
                          env=env, close_fds=False, preexec_fn=pass_sockets)
    finally:
        for fd in fds:
            os.close(fd)
    if expected is not None:
        assert proxy.proc.wait(30) not in (0, None)
        assert proxy.stderr().startswith(expected), proxy.stderr()
        assert proxy.stderr().count("\n") == 1
        return
    served = 2 if count == "2" else 1
    wait_until(lambda: harness.accepts("127.0.0.1", port), 15, what="pellux to serve")
    assert ping("127.0.0.1:%d" % port)["ok"] == 1.0
    assert len(listening_inodes(proxy.proc.pid)) == served
    if served == 2:
        assert ping("%s:%d" % (second, port))["ok"] == 1.0


# ---------------------------------------------------------------- daemon mode

def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@pytest.mark.parametrize("subreaper", [False, True], ids=["orphans-to-init", "subreaper"])
def test_daemon_option_detaches_once_and_notifies_the_launcher(
        replset, store_settings, table_service, tmp_path, reaper, request, subreaper):
    """Under a subreaper the detached process's new parent is not process 1;
    it must still not detach a second time."""
    store_settings("life", replset)
    port = harness.free_port()
    log = str(tmp_path / "daemon.log")
    cmd = [harness.PYTHON, LAUNCHER] + (["--subreaper"] if subreaper else []) + [
        "30", os.path.abspath(harness.pellux_binary()),
        "-id", "life", "-p", str(port), "-o", log, "-D"]
    launcher = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=pellux_env(table_service), start_new_session=True)
    # Whatever the launcher started stays in its process group: end it with the test.
    request.addfinalizer(lambda: _kill_group(launcher.pid))
    try:
        out, _ = launcher.communicate(timeout=70)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        lines = open(log).read().splitlines() if os.path.exists(log) else []
        handovers = [int(line.rsplit(" ", 1)[1]) for line in lines
                     if "SIGHUP received: fork-exec to " in line]
        for pid in handovers:
            reaper(pid)
    report = json.loads(out)
    assert report["status"] == 0
    # Exactly one detach, and the detached process itself told the launcher.
    assert len(handovers) == 1, lines
    daemon = handovers[0]
    assert report["urg_from"] == daemon
    # Once it has notified, the daemon handles its signals (a SIGHUP hands over).
    caught = int(report["urg_sender_caught"], 16)
    assert all(caught >> (sig - 1) & 1 for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    assert not pid_gone(daemon)
    assert proc_env(daemon)[b"MONGO_PPID"] == str(report["launcher"]).encode()
    assert ping("127.0.0.1:%d" % port)["ok"] == 1.0


# ---------------------------------------------------------------- early signals

def test_sigterm_during_start_up_has_its_default_effect(
        replset, store_settings, table_service, start_own, tmp_path):
    store_settings("life", replset)
    table_service.hang(match="/v1/tables/pwds")
    proxy = start_own(os.path.abspath(harness.pellux_binary()), str(tmp_path))
    wait_until(lambda: table_service.state()["hung"] >= 1, 15, what="the settings request")
    assert not signals_caught(proxy.proc.pid)
    proxy.proc.send_signal(signal.SIGTERM)
    assert proxy.proc.wait(10) == -signal.SIGTERM
    assert "shutdown" not in proxy.log_text()
    table_service.release()
