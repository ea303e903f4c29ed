"""pytest fixtures for the integration suites: the replica-set simulator, the
table-service stand-in, the StatsD sink, and a factory for pellux processes
wired to them.  Every process runs on loopback ports chosen at run time and
is stopped (SIGTERM, then SIGKILL) when the test ends.

    def test_example(replset, table_service, statsd_sink, store_settings, pellux):
        store_settings("dep1", replset, statsd_sink, slowMs=0)
        proxy = pellux("dep1")
        client = pymongo.MongoClient(proxy.uri())
        ...
        proxy.wait_for_log(r"some line")
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "fixtures"))

import harness  # noqa: E402

# The tests never reach beyond loopback: unless a test names its own, pellux's release
# registry and mirror point at a closed loopback port (processes started by the tests
# inherit this environment).
os.environ.setdefault("PELLUX_REGISTRY_URL", "http://127.0.0.1:9")
os.environ.setdefault("PELLUX_DOWNLOAD_URL", "http://127.0.0.1:9")
from harness import Pellux, ReplSet, StatsdSink, TableService  # noqa: E402


class _Started:
    """Stops everything a factory started, newest first."""

    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)
        return item

    def stop_all(self):
        for item in reversed(self.items):
            try:
                item.stop()
            except Exception:
                pass


@pytest.fixture
def replset_factory():
    """replset_factory(members=3, arbiters=0, user=None, password=None,
    auth_db="admin", max_wire_version=None, host_style=None, set_name=None,
    primary=None, scram_iterations=None, scram_sha256_iterations=None,
    user_mechanisms=None, extra_args=()) -> harness.ReplSet"""
    started = _Started()
    yield lambda **kw: started.add(ReplSet(**kw))
    started.stop_all()


@pytest.fixture
def replset(replset_factory):
    """Three members, no arbiter, no authentication."""
    return replset_factory()


@pytest.fixture(scope="module")
def _module_replset():
    rs = ReplSet()
    yield rs
    rs.stop()


@pytest.fixture
def shared_replset(_module_replset):
    """A three-member set shared by the tests of one module, cheaper than a
    fresh one: before each test its data, log, counters, faults and topology
    (members running, member 0 primary) are reset.  Close your clients."""
    _module_replset.reset(data=True, topology=True)
    return _module_replset


@pytest.fixture
def auth_replset(replset_factory):
    """Three members that require SCRAM-SHA-1 as pellux/secret on admin."""
    return replset_factory(user="pellux", password="secret", auth_db="admin")


@pytest.fixture
def table_service(tmp_path):
    """The table service, with tmp_path/static served under /static/."""
    static = tmp_path / "static"
    static.mkdir()
    service = TableService(static_dir=str(static))
    yield service
    service.stop()


@pytest.fixture
def statsd_sink(tmp_path):
    """The StatsD sink; it also appends every datagram to tmp_path/statsd.txt."""
    sink = StatsdSink(file=str(tmp_path / "statsd.txt"))
    yield sink
    sink.stop()


@pytest.fixture
def store_settings(table_service):
    """store_settings(deploy_id, replset, statsd=None, **overrides) -> dict:
    stores a settings record pointing at the replica set in the table service."""
    def store(deploy_id, replset, statsd=None, **overrides):
        return harness.store_settings(table_service, deploy_id, replset, statsd,
                                      **overrides)
    return store


@pytest.fixture
def pellux(table_service, tmp_path):
    """pellux(deploy_id, args=(), env=None, port=None, binary=None, wait=True,
    timeout=10.0, statsd_domain=...) -> harness.Pellux, started against the
    table service; stopped at the end of the test."""
    started = _Started()
    workdir = str(tmp_path / "pellux")

    def start(deploy_id, **kw):
        return started.add(Pellux(deploy_id, table_service, workdir, **kw))

    yield start
    started.stop_all()


def _node_packages(folder):
    """Installs the pinned npm folder tests/integration/node/<folder> with
    scripts/node-test-deps (once per lock) and returns its dependencies by name, each with
    its exact version."""
    import json
    import subprocess
    script = os.path.join(harness.REPO_ROOT, "scripts", "node-test-deps")
    done = subprocess.run([script, folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    if done.returncode:
        pytest.fail("scripts/node-test-deps %s failed:\n%s" % (folder, done.stdout))
    pinned = os.path.join(harness.REPO_ROOT, "tests", "integration", "node", folder)
    with open(os.path.join(pinned, "package.json")) as f:
        return json.load(f)["dependencies"]


@pytest.fixture(scope="session")
def node_driver():
    """The pinned npm driver 6 (tests/integration/node/modern); returns its version."""
    return _node_packages("modern")["mongodb"]


@pytest.fixture(scope="session")
def wire9_clients():
    """The pinned npm mongodb 7 and mongosh 2 (tests/integration/node/wire9), which need a
    server of wire version 9 or more; returns {"mongodb": version, "mongosh": version}."""
    return _node_packages("wire9")
