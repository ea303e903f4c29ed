"""The demo command runs its sample session through pellux and exits cleanly."""

import os
import subprocess

import e2e
import harness

SCRIPT = os.path.join(harness.REPO_ROOT, "scripts", "demo")


def test_demo_once():
    # The port is chosen free but not held: a process of another suite running alongside
    # may take it before pellux binds it, and then the demo runs again on another one.
    for _ in range(5):
        env = dict(os.environ, PELLUX_BIN=e2e.pellux_binary(),
                   PELLUX_DEMO_PORT=str(harness.free_port()))
        res = subprocess.run([SCRIPT, "--once"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=240)
        out = res.stdout
        if "bind: address already in use" not in out + res.stderr:
            break
    assert res.returncode == 0, out + res.stderr
    lines = out.splitlines()
    # Settings from a local file, and the line in which pellux says it serves.
    assert any(ln.startswith("  settings     ") and ln.endswith(
        "settings.json (pellux -config; re-read when it changes)") for ln in lines)
    assert any(ln.startswith("  pellux says: serving on 127.0.0.1:") and "; settings from file "
               in ln for ln in lines)
    assert any(ln.startswith("  one JSON record per line in ") and
               ln.endswith("pellux-slow.jsonl") for ln in lines)
    assert "isMaster seen by the client: 9 fields, ismaster=True, no setName, no hosts" in lines
    assert any(ln.startswith("writes: insert, update, delete -> primary 127.0.0.1:")
               and "," not in ln.split("->")[1] for ln in lines)
    assert any(ln.startswith("reads: find_one (qty=99), count (n=59) -> secondary ")
               for ln in lines)
    assert "member connections are logged in as: pellux@admin" in lines
    assert any(ln.startswith("cursor: 59 documents in 1 find + ") and
               ", all on secondary 127.0.0.1:" in ln for ln in lines)
    assert any(ln.startswith("slow query recorded (slowMs 100): queryTime ") for ln in lines)
    assert ("rejected request (2 clients, reqLimit 1): flags=2 responseTo=4242 "
            "{'ok': False, 'errmsg': 'req count max', '$err': 'req count max'}") in lines
    assert any(ln.startswith("statsd: ") for ln in lines)
    assert lines[-1] == "demo OK"
    assert "secret" not in out.replace("login pellux/secret", "")
