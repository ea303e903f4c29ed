"""Helpers shared by the end-to-end suites: pellux processes started with any
command line (the conftest factory always passes -id -p -o), the listening
ports of a process, raw wire exchanges through the proxy, and filters over the
simulator's request log."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import mongowire as wire
from harness import (listening_ports, pellux_binary as _pellux_binary, port_open,
                     stop_process, wait_until)



def pellux_binary():
    """The binary under test, as an absolute path (processes run in other directories)."""
    return os.path.abspath(_pellux_binary())


LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def pellux_env(table_service, **extra):
    """The environment a pellux needs to reach the table service; a value of
    None removes that variable."""
    env = dict(os.environ)
    env.update({"PELLUX_TABLE_URL": table_service.url if table_service else "",
                "PELLUX_SETTINGS_APP_ID": table_service.settings_app_id if table_service else "",
                "PELLUX_SLOWLOG_APP_ID": table_service.slowlog_app_id if table_service else "",
                "PELLUX_STATSD_DOMAIN": "statsd.pellux.test"})
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def run_pellux(args, env=None, timeout=30.0, cwd=None):
    """Runs pellux to its end (for start-up failures, -v and --help) and
    returns the CompletedProcess with text output."""
    return subprocess.run([pellux_binary()] + [str(a) for a in args], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


class Proc:
    """A pellux started with exactly the given arguments; stdout and stderr go
    to files under workdir."""

    def __init__(self, args, env, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.out_path = os.path.join(workdir, "stdout-%d" % time.monotonic_ns())
        self.err_path = self.out_path.replace("stdout", "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([pellux_binary()] + [str(a) for a in args],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=env, cwd=workdir, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_port(self, port, timeout=15.0):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("pellux exited with %s: %s%s" % (
                    self.proc.returncode, self.stdout(), self.stderr()))
            return port_open("127.0.0.1", port)
        wait_until(ready, timeout, what="pellux on port %d" % port)

    def stop(self):
        status = stop_process(self.proc)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return status


def messages(log_lines):
    """The messages of log lines, without their date and time."""
    out = []
    for line in log_lines:
        m = LOG_LINE.match(line)
        out.append(m.group(1) if m else line)
    return out


def entries(replset, **want):
    """Simulator log entries whose fields equal the given values."""
    return [e for e in replset.log() if all(e.get(k) == v for k, v in want.items())]


def member_kind(replset, entry):
    """"primary" or "secondary" for the member that logged the entry (the
    tests keep member 0 primary)."""
    return "primary" if entry["host"] == replset.members[0] else "secondary"


def raw(proxy):
    """A raw socket to the proxy."""
    return wire.connect(proxy.address)


def listen_socket(port=0):
    """A listening socket that holds a port (on all addresses, as pellux would)."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(8)
    return s


def _status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss_kib(pid):
    """The resident set size of process pid, in KiB."""
    return _status_kib(pid, "VmRSS")


def peak_rss_kib(pid):
    """The largest resident set size process pid has had so far, in KiB: what a
    request cost at its peak, even when the memory went back before it was looked at."""
    return _status_kib(pid, "VmHWM")


NODE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


def run_node(cmd, cwd, tmp_path):
    """Runs a Node.js client (a driver probe or mongosh) to its end in cwd, with a home of
    its own holding mongosh's settings (telemetry and the update check off), no NODE_PATH,
    and node/loopback_only.js preloaded; the client must not have tried to leave loopback."""
    off_loopback = str(tmp_path / "off-loopback.jsonl")
    home = tmp_path / "node-home" / ".mongodb" / "mongosh"
    home.mkdir(parents=True, exist_ok=True)
    (home / "config").write_text(json.dumps(
        {"enableTelemetry": False, "updateURL": "", "telemetryEndpoint": ""}))
    env = {k: v for k, v in os.environ.items() if k not in ("NODE_PATH", "NODE_OPTIONS")}
    env.update(HOME=str(tmp_path / "node-home"), LOOPBACK_ONLY_LOG=off_loopback,
               NODE_OPTIONS='--require "%s"' % os.path.join(NODE_ROOT, "loopback_only.js"))
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    attempts = open(off_loopback).read() if os.path.exists(off_loopback) else ""
    assert attempts == "", "the client tried to leave loopback:\n" + attempts
    return done


def write_and_read_back(proxy, **client_options):
    """One insert and the find of it through the proxy with pymongo (client_options go to
    MongoClient): the proxy reaches the set's primary and a secondary."""
    import pymongo
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000, **client_options)
    try:
        c.t.c.insert_one({"_id": 1})
        assert c.t.c.find_one({"_id": 1}) == {"_id": 1}
    finally:
        c.close()
