"""Self-update and the switch to a staged release.

The table service's static file server stands in for both the package
registry (the document at <base>/pelluxd) and the download mirror (the release
at <base>/npm/pelluxd@<v>/bin/pellux-linux).  A "release" is a copy of the
pellux under test, so a hand-over to it serves; the process a hand-over starts
is identified by its program file (/proc/<pid>/exe).  Versions carry this
run's process id, so the staged files under /tmp never clash with another run;
each test removes its own.
"""

import base64
import calendar
import glob
import hashlib
import json
import os
import re
import signal
import socket
import stat
import threading
import time
import uuid
from contextlib import closing

import pytest

import harness
import mongowire
from harness import wait_until

RUNNING = "2.1.1"
REGISTRY_PATH = "/static/pelluxd"


def sri(data):
    return "sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode()


def unique_version(major="2.2.0"):
    return "%s-test%d.%s" % (major, os.getpid(), uuid.uuid4().hex[:8])


class Registry:
    """Writes the registry document and release files into the static directory."""

    def __init__(self, table_service, tmp_path):
        self.service = table_service
        self.static = table_service.static_dir
        self.tmp_path = tmp_path
        self.staged = []
        self.pellux_bin = os.path.abspath(harness.pellux_binary())

    @property
    def env(self):
        return {"PELLUX_REGISTRY_URL": self.service.static_url,
                "PELLUX_DOWNLOAD_URL": self.service.static_url,
                "PELLUX_TEST_TICK_MS": "300"}

    def marker(self, version):
        return str(self.tmp_path / ("started-" + version))

    def impostor(self, version):
        """A script that records its pid in marker(version), then runs pellux: what
        someone might put in place of a staged release."""
        return ("#!/bin/sh\necho $$ >> %s\nexec %s \"$@\"\n"
                % (self.marker(version), self.pellux_bin)).encode()

    def release(self, version):
        """The release of version, served by the mirror: a copy of pellux."""
        with open(self.pellux_bin, "rb") as f:
            data = f.read()
        path = os.path.join(self.static, "npm", "pelluxd@" + version, "bin", "pellux-linux")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.staged.append("/tmp/pellux@" + version)
        return data

    def publish(self, latest, digests=None):
        """The package document naming `latest`, with {version: digest or None}."""
        versions = {}
        for v, d in (digests or {}).items():
            versions[v] = {"name": "pelluxd", "version": v}
            if d is not None:
                versions[v]["pelluxDigests"] = {"pellux-linux": d, "pellux-darwin": "sha256-x"}
        doc = {"name": "pelluxd", "dist-tags": {"latest": latest}, "versions": versions}
        text = json.dumps(doc, separators=(",", ":"))
        tmp = os.path.join(self.static, ".pelluxd.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, os.path.join(self.static, "pelluxd"))

    def requests(self, path):
        return sum(1 for r in self.service.requests() if r["path"] == path)

    def wait_checks(self, count, timeout=15.0):
        """Waits until the registry has been asked `count` more times."""
        start = self.requests(REGISTRY_PATH)
        wait_until(lambda: self.requests(REGISTRY_PATH) >= start + count, timeout,
                   interval=0.05, what="%d more registry requests" % count)

    def cleanup(self):
        for path in self.staged:
            for p in [path] + glob.glob(os.path.join(
                    os.path.dirname(path), "." + os.path.basename(path) + ".*")):
                try:
                    os.unlink(p)
                except FileNotFoundError:
                    pass


@pytest.fixture
def registry(table_service, tmp_path):
    r = Registry(table_service, tmp_path)
    yield r
    r.cleanup()


def leftovers(version):
    """Files under /tmp that carry the version: the final name or a temporary one."""
    return [p for p in glob.glob("/tmp/*pellux@" + version + "*")]


def test_latest_equal_to_running_version_does_nothing(replset, store_settings, pellux, registry):
    registry.publish(RUNNING, {RUNNING: "sha256-whatever"})
    store_settings("same", replset)
    proxy = pellux("same", env=registry.env)
    registry.wait_checks(3)
    assert not any("/npm/" in r["path"] for r in registry.service.requests())
    assert not any("release" in l or "digest" in l for l in proxy.log_lines())
    assert proxy.alive()


def test_verified_release_is_staged_once(replset, store_settings, pellux, registry):
    v = unique_version("2.2.0")
    data = registry.release(v)
    registry.publish(v, {v: sri(data)})
    store_settings("stage", replset)
    proxy = pellux("stage", env=registry.env)
    staged = "/tmp/pellux@" + v
    wait_until(lambda: os.path.exists(staged), 15.0, what=staged)
    st = os.lstat(staged)
    assert stat.S_ISREG(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o755
    with open(staged, "rb") as f:
        assert f.read() == data
    assert leftovers(v) == [staged]

    # The registry moves on: nothing more is fetched or staged by this process.
    v2 = unique_version("2.3.0")
    data2 = registry.release(v2)
    registry.publish(v2, {v2: sri(data2)})
    registry.wait_checks(4)
    assert registry.requests("/static/npm/pelluxd@%s/bin/pellux-linux" % v2) == 0
    assert leftovers(v2) == []
    assert registry.requests("/static/npm/pelluxd@%s/bin/pellux-linux" % v) == 1
    assert proxy.alive()


@pytest.mark.parametrize("case", ["wrong digest", "no digest", "no release file"])
def test_unverified_release_is_never_staged(case, replset, store_settings, pellux, registry):
    v = unique_version("2.0.0")
    data = registry.release(v)
    if case == "wrong digest":
        registry.publish(v, {v: sri(data + b"tampered")})
        expect = "digest mismatch"
    elif case == "no digest":
        registry.publish(v, {v: None})
        expect = "publishes no digest for pellux-linux"
    else:
        registry.publish(v, {v: sri(data)})
        os.unlink(os.path.join(registry.static, "npm", "pelluxd@" + v, "bin", "pellux-linux"))
        expect = "HTTP status 404"
    store_settings("bad", replset)
    proxy = pellux("bad", env=registry.env)
    # The failure is logged and retried at the next tick.
    wait_until(lambda: sum(expect in l for l in proxy.log_lines()) >= 2, 15.0,
               what="two logged failures")
    assert leftovers(v) == []
    assert proxy.alive()


class ProxyCatcher:
    """A loopback port named as pellux's HTTP(S) proxy: every request for a host other
    than loopback (a build's default registry, say) arrives here instead of leaving the
    machine, and its first line is recorded."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.lines = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    self.lines.append(conn.recv(4096).split(b"\r\n", 1)[0])
                except OSError:
                    self.lines.append(b"")

    def env(self):
        return {"http_proxy": self.url, "https_proxy": self.url, "HTTPS_PROXY": self.url,
                "ALL_PROXY": self.url, "no_proxy": "127.0.0.1,localhost,::1",
                "NO_PROXY": "127.0.0.1,localhost,::1"}

    def close(self):
        self.sock.close()


@pytest.fixture
def catcher():
    c = ProxyCatcher()
    yield c
    c.close()


def settings_fetches(service):
    return sum(1 for r in service.requests() if r["path"].startswith("/v1/tables/pwds/"))


@pytest.mark.parametrize("args, registry_url", [
    ([], "stand-in"),
    (["-update=false"], "stand-in"),
    (["--update=false"], "stand-in"),
    ([], ""),
], ids=["on", "update-false", "update-false-double-dash", "registry-url-empty"])
def test_update_check_can_be_turned_off(replset, store_settings, pellux, registry, catcher,
                                        args, registry_url):
    """Off, no request goes to the registry (nor anywhere else beyond the table service)
    while the settings refresh, which runs on the same tick, fetches again and again."""
    v = unique_version("2.2.0")
    data = registry.release(v)
    registry.publish(v, {v: sri(data)})
    store_settings("noupdate", replset)
    env = dict(registry.env, **catcher.env())
    if registry_url != "stand-in":
        env["PELLUX_REGISTRY_URL"] = registry_url
    proxy = pellux("noupdate", args=args, env=env)
    on = not args and registry_url == "stand-in"
    start = settings_fetches(registry.service)
    wait_until(lambda: settings_fetches(registry.service) >= start + 6, 20.0, interval=0.05,
               what="six settings refreshes")
    if on:
        assert registry.requests(REGISTRY_PATH) >= 1
        wait_until(lambda: os.path.exists("/tmp/pellux@" + v), 15.0, what="the staged release")
    else:
        assert registry.requests(REGISTRY_PATH) == 0
        assert not any("/npm/" in r["path"] for r in registry.service.requests())
        assert leftovers(v) == []
    assert catcher.lines == []
    assert proxy.alive()


def tz_for_local_time(hour, minute=30):
    """A POSIX TZ value under which the local time now is about hour:minute."""
    now = time.gmtime()
    utc_min = now.tm_hour * 60 + now.tm_min
    offset = (utc_min - (hour * 60 + minute)) % (24 * 60)  # local = UTC - offset
    if offset >= 12 * 60:
        offset -= 24 * 60
    sign = "-" if offset < 0 else "+"
    return "XXX%s%d:%02d" % (sign, abs(offset) // 60, abs(offset) % 60)


def wait_staged(registry, version, downloads=1):
    """Waits until the release has been downloaded `downloads` times in all and its
    version recorded; returns the staged file's os.stat."""
    path = "/static/npm/pelluxd@%s/bin/pellux-linux" % version
    wait_until(lambda: registry.requests(path) >= downloads, 15.0, what="download of " + path)
    # The check after the one that downloaded has begun: the download has ended, and
    # the version is recorded when it succeeded.
    registry.wait_checks(1)
    return os.stat("/tmp/pellux@" + version)


def stage_and_settle(registry, proxy, version):
    verified = wait_staged(registry, version)
    # The process started by a hand-over should find nothing newer.
    registry.publish(RUNNING, {})
    return verified


def ping(address):
    with closing(mongowire.connect(address)) as sock:
        return mongowire.command(sock, "admin", {"ping": 1})


def file_id(st):
    return (st.st_dev, st.st_ino)


def wait_handover(proxy, version, verified):
    """Waits for the hand-over and checks that the new process runs the file that was
    verified (`verified`: its os.stat), under the staged file's name."""
    m = proxy.wait_for_log(r"SIGHUP received: fork-exec to (\d+)$", timeout=15.0)
    child = int(m.group(1))
    assert proxy.proc.wait(10) == 0
    try:
        with open("/proc/%d/cmdline" % child, "rb") as f:
            assert f.read().split(b"\0")[0] == ("/tmp/pellux@" + version).encode()
        assert file_id(os.stat("/proc/%d/exe" % child)) == file_id(verified)
    except BaseException:
        stop_child(child)
        raise
    return child


def stop_child(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return

    def gone():
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True
    wait_until(gone, 10.0, what="process %d to end" % pid)


def test_night_time_request_hands_over_to_staged_release(replset, store_settings, pellux,
                                                         registry):
    v = unique_version("2.2.0")
    registry.publish(v, {v: sri(registry.release(v))})
    store_settings("night", replset)
    env = dict(registry.env, TZ=tz_for_local_time(3))
    proxy = pellux("night", env=env)
    verified = stage_and_settle(registry, proxy, v)

    with closing(mongowire.connect(proxy.address)) as sock:
        # A second client connected and waiting counts as a session inside the handler:
        # no hand-over while it stays.
        other = mongowire.connect(proxy.address)
        assert mongowire.command(other, "admin", {"ping": 1})["ok"] == 1.0
        assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
        assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
        assert proxy.alive()
        assert not any("fork-exec" in l for l in proxy.log_lines())
        # Once it has gone, this client's request completes with no session inside the
        # handler, at 03:xx local time.
        ended = sum("LoopAccept.e3: " in l for l in proxy.log_lines())
        other.close()
        wait_until(lambda: sum("LoopAccept.e3: " in l for l in proxy.log_lines()) > ended,
                   10.0, what="the other session to end")
        try:
            assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
        except ConnectionError:
            # The test after the previous request runs once its reply is out; on a busy
            # machine it may run only after the other session has ended, and then the
            # hand-over follows that request instead, closing this one unanswered.
            assert any("fork-exec" in l for l in proxy.log_lines())
        child = wait_handover(proxy, v, verified)
    try:
        # The new process serves the same port.
        assert wait_until(lambda: ping(proxy.address)["ok"] == 1.0, 10.0, what="a ping")
    finally:
        stop_child(child)


def test_day_time_request_does_not_hand_over_but_sighup_does(replset, store_settings, pellux,
                                                             registry):
    v = unique_version("2.2.0")
    registry.publish(v, {v: sri(registry.release(v))})
    store_settings("day", replset)
    env = dict(registry.env, TZ=tz_for_local_time(7))
    proxy = pellux("day", env=env)
    verified = stage_and_settle(registry, proxy, v)

    with closing(mongowire.connect(proxy.address)) as sock:
        assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
        # The night-time test of the first request ran before the second was read.
        assert mongowire.command(sock, "admin", {"ping": 1})["ok"] == 1.0
    assert proxy.alive()
    assert not any("fork-exec" in l for l in proxy.log_lines())

    proxy.send_signal(signal.SIGHUP)
    child = wait_handover(proxy, v, verified)
    try:
        assert wait_until(lambda: ping(proxy.address)["ok"] == 1.0, 10.0, what="a ping")
    finally:
        stop_child(child)


@pytest.mark.parametrize("latest,why,shown", [
    ("7" * 100000, "more than 64 characters", '"%s"... (100000 bytes)' % ("7" * 64)),
    ("2.2.0 beta", "a character other than", '"2.2.0 beta"'),
    ("2.2.0/../../x", "a character other than", '"2.2.0/../../x"'),
    ("2.2.0\x1b[2Kforged", "a character other than", '"2.2.0\\x1b[2Kforged"'),
], ids=["100 kB", "blank", "slash", "escape"])
def test_unusable_latest_version_is_ignored_with_a_log_line(latest, why, shown, replset,
                                                            store_settings, pellux, registry):
    text = json.dumps({"dist-tags": {"latest": "@"}}, separators=(",", ":"))
    # The version goes into the compact text as it stands (the document is not
    # parsed), so a JSON escape stays an escape.
    with open(os.path.join(registry.static, "pelluxd"), "w") as f:
        f.write(text.replace("@", latest))
    store_settings("odd", replset)
    proxy = pellux("odd", env=registry.env)
    registry.wait_checks(3)
    lines = [l for l in proxy.log_lines() if "latest version" in l]
    # One line per check (the last check may not have logged yet), each short and
    # showing the value, or its start, quoted.
    assert len(lines) >= 2
    assert all(why in l and shown in l and len(l) < 400 for l in lines), lines[0][:400]
    assert not any("/npm/" in r["path"] for r in registry.service.requests())
    assert proxy.alive()
    assert ping(proxy.address)["ok"] == 1.0


@pytest.mark.parametrize("change", ["rewritten in place", "replaced", "removed"])
def test_hand_over_starts_only_the_verified_release(change, replset, store_settings, pellux,
                                                    registry):
    v = unique_version("2.2.0")
    data = registry.release(v)
    registry.publish(v, {v: sri(data)})
    store_settings("verified", replset)
    proxy = pellux("verified", env=registry.env)
    verified = wait_staged(registry, v)
    staged = "/tmp/pellux@" + v
    impostor = registry.impostor(v)
    if change == "rewritten in place":
        with open(staged, "r+b") as f:
            f.write(impostor)
            f.truncate()
    elif change == "replaced":
        other = "/tmp/.pellux@%s.impostor" % v
        with open(other, "wb") as f:
            f.write(impostor)
        os.chmod(other, 0o755)
        os.replace(other, staged)
    else:
        os.unlink(staged)

    if change != "rewritten in place":
        # The verified content is still at hand: the hand-over starts exactly that.
        registry.publish(RUNNING, {})
        proxy.send_signal(signal.SIGHUP)
        child = wait_handover(proxy, v, verified)
        try:
            assert wait_until(lambda: ping(proxy.address)["ok"] == 1.0, 10.0, what="a ping")
            assert not os.path.exists(registry.marker(v))
        finally:
            stop_child(child)
        return

    # The verified content itself changed: the hand-over is refused, this process goes
    # on serving and new clients are still accepted.
    proxy.send_signal(signal.SIGHUP)
    proxy.wait_for_log(r"^\S+ \S+ proxy\.\(\*Proxy\)fork\.e2: release %s: %s changed since "
                       r"it was verified" % (re.escape(v), re.escape(staged)), timeout=15.0)
    assert proxy.alive()
    assert ping(proxy.address)["ok"] == 1.0
    assert not any("fork-exec" in l for l in proxy.log_lines())
    assert not os.path.exists(registry.marker(v))

    # The staged version was forgotten: a later check stages the release again, and a
    # hand-over then starts the newly verified file.
    restaged = wait_staged(registry, v, downloads=2)
    with open(staged, "rb") as f:
        assert f.read() == data
    registry.publish(RUNNING, {})
    proxy.send_signal(signal.SIGHUP)
    child = wait_handover(proxy, v, restaged)
    try:
        assert wait_until(lambda: ping(proxy.address)["ok"] == 1.0, 10.0, what="a ping")
        assert not os.path.exists(registry.marker(v))
    finally:
        stop_child(child)
