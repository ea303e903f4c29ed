"""The pellux process factory, exercised with a stand-in executable that
records how it was started, so the harness is known to work before the real
binary exists."""

import socket
import stat
import textwrap

import pytest

import harness

FAKE = textwrap.dedent('''\
    #!/usr/bin/python3
    import os, signal, socket, sys, time
    args = sys.argv[1:]
    opts = dict(zip(args[0::2], args[1::2]))
    with open(opts["-o"], "a") as log:
        log.write("starting id=%s port=%s extra=%s\\n" % (opts["-id"], opts["-p"], args[6:]))
        for key in sorted(os.environ):
            if key.startswith("PELLUX_"):
                log.write("env %s=%s\\n" % (key, os.environ[key]))
    if os.environ.get("FAKE_EXIT"):
        print("cannot start: told to fail", file=sys.stderr)
        sys.exit(int(os.environ["FAKE_EXIT"]))
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(opts["-p"])))
    srv.listen(8)
    # Listening but not yet serving, as pellux is while it looks for the primary.
    time.sleep(float(os.environ.get("FAKE_SERVE_AFTER", "0")))
    with open(opts["-o"], "a") as log:
        log.write("serving\\n")
    def done(*_):
        with open(opts["-o"], "a") as log:
            log.write("stopping\\n")
        sys.exit(0)
    signal.signal(signal.SIGTERM, done)
    while True:
        srv.accept()[0].close()
''')


@pytest.fixture
def fake_binary(tmp_path):
    path = tmp_path / "fake-pellux"
    path.write_text(FAKE)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_pellux_factory_starts_with_id_port_log_and_environment(
        pellux, table_service, fake_binary):
    proxy = pellux("dep7", binary=fake_binary, args=["-D"], env={"PELLUX_EXTRA": "1"})
    assert harness.port_open("127.0.0.1", proxy.port)
    m = proxy.wait_for_log(r"starting id=(\S+) port=(\d+) extra=(.*)")
    assert m.groups() == ("dep7", str(proxy.port), "['-D']")
    env = {line[4:].split("=", 1)[0]: line.split("=", 1)[1]
           for line in proxy.log_lines() if line.startswith("env ")}
    # Set for every test process, not by the factory: the binary's path and its build
    # directory (ctest) and the loopback release endpoints (conftest).
    for key in ("PELLUX_BIN", "PELLUX_BUILD_DIR", "PELLUX_REGISTRY_URL", "PELLUX_DOWNLOAD_URL"):
        env.pop(key, None)
    assert env == {"PELLUX_TABLE_URL": table_service.url,
                   "PELLUX_SETTINGS_APP_ID": table_service.settings_app_id,
                   "PELLUX_SLOWLOG_APP_ID": table_service.slowlog_app_id,
                   "PELLUX_STATSD_DOMAIN": "statsd.pellux.test", "PELLUX_EXTRA": "1"}
    assert proxy.uri(appname="t") == "mongodb://127.0.0.1:%d/?appname=t" % proxy.port
    assert proxy.stop() == 0 and not proxy.alive()
    assert proxy.log_lines()[-1] == "stopping"


def test_pellux_factory_reports_an_early_exit(pellux, fake_binary):
    with pytest.raises(harness.FixtureError) as info:
        pellux("dep8", binary=fake_binary, env={"FAKE_EXIT": "3"})
    assert "status 3" in str(info.value) and "told to fail" in str(info.value)


def test_pellux_factory_returns_once_the_process_serves_not_when_it_listens(
        pellux, fake_binary):
    proxy = pellux("dep10", binary=fake_binary, env={"FAKE_SERVE_AFTER": "1.5"})
    assert "serving" in proxy.log_lines()


def test_pellux_factory_moves_to_another_port_when_its_port_is_taken(
        pellux, fake_binary, monkeypatch):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    taken = holder.getsockname()[1]
    ports = iter([taken])
    real_free_port = harness.free_port
    monkeypatch.setattr(harness, "free_port", lambda: next(ports, None) or real_free_port())
    try:
        proxy = pellux("dep11", binary=fake_binary)
    finally:
        holder.close()
    assert proxy.port != taken
    assert harness.accepts("127.0.0.1", proxy.port)
    assert proxy.log_lines()[0].startswith("starting id=dep11 port=%d" % proxy.port)


def test_wait_for_log_times_out_with_the_tail(pellux, fake_binary):
    proxy = pellux("dep9", binary=fake_binary)
    with pytest.raises(TimeoutError) as info:
        proxy.wait_for_log(r"never written", timeout=0.3)
    assert "starting id=dep9" in str(info.value)


def test_missing_binary_is_reported(pellux, tmp_path):
    with pytest.raises(harness.FixtureError) as info:
        pellux("dep", binary=str(tmp_path / "nope"))
    assert "missing" in str(info.value)


def test_settings_helper_stores_the_record(store_settings, table_service, statsd_sink,
                                           auth_replset):
    rec = store_settings("dep3", auth_replset, statsd_sink, reqLimit=5)
    assert table_service.records()["dep3"] == rec
    assert (rec["user"], rec["pwd"], rec["dbName"]) == ("pellux", "secret", "admin")
    assert rec["statsdUrl"] == statsd_sink.address and rec["reqLimit"] == 5
    assert rec["mongoAddr"] == ",".join(auth_replset.members)
