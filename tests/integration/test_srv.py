"""mongodb+srv:// seed lists: Pellux asks the C library's resolver for the SRV records of
"_mongodb._tcp.<name>" (the seed list) and the TXT record of <name> (authSource and
replicaSet), and speaks TLS to the members unless the string says tls=false.

The resolver is the real one: Pellux runs in a mount namespace of its own whose
/etc/resolv.conf names a stub name server on loopback (dns_stub.py, on port 53 of
127.0.0.77) and whose /etc/hosts resolves the SRV targets to 127.0.0.1. That needs root,
as the CI runner is; elsewhere the tests are skipped with the reason."""

import json
import os
import subprocess

import pymongo
import pytest

import e2e
import harness
import testca

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "resolver_ns_launcher.py")
NAME_SERVER = "127.0.0.77"
SRV_NAME = "rs.pellux.test"


def _namespaces_usable():
    if os.geteuid() != 0:
        return "needs root: a mount namespace and port 53 for the stub name server"
    r = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    return None if r.returncode == 0 else "unshare --mount fails: %s" % r.stderr.decode()


_WHY_NOT = _namespaces_usable()
pytestmark = pytest.mark.skipif(_WHY_NOT is not None, reason=_WHY_NOT or "")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    testca.make_certs(d)
    return d


class DnsStub(harness.FixtureProcess):
    script = "dns_stub.py"


@pytest.fixture
def dns(tmp_path):
    """dns(zone) -> (binary, log path): starts the stub name server with that zone and
    returns a pellux binary that resolves through it (a wrapper running the real one in
    the namespace), and the stub's question log."""
    started = []

    def start(zone):
        zone_file = tmp_path / "zone.json"
        zone_file.write_text(json.dumps(zone))
        log = tmp_path / "questions.jsonl"
        started.append(DnsStub(["--address", NAME_SERVER, "--port", 53, "--zone", zone_file,
                                "--log", log]))
        hosts = tmp_path / "hosts"
        hosts.write_text("127.0.0.1 localhost\n" + "".join(
            "127.0.0.1 m%d.pellux.test\n" % i for i in range(1, 6)))
        resolv = tmp_path / "resolv.conf"
        resolv.write_text("nameserver %s\noptions timeout:1 attempts:1\n" % NAME_SERVER)
        wrapper = tmp_path / "pellux-in-namespace"
        wrapper.write_text("#!/bin/sh\nexec %s %s %s %s %s \"$@\"\n" % (
            harness.PYTHON, LAUNCHER, hosts, resolv, harness.pellux_binary()))
        wrapper.chmod(0o755)
        return str(wrapper), log
    yield start
    for s in started:
        s.stop()


def zone_for(rs, txt=None, targets=None):
    """SRV records naming the set's members as m1.pellux.test, m2..., with their ports."""
    srv = targets or [[0, 0, rs.port(i), "m%d.pellux.test" % (i + 1)]
                      for i in range(len(rs.members))]
    zone = {"_mongodb._tcp." + SRV_NAME: {"SRV": srv}}
    if txt is not None:
        zone[SRV_NAME] = {"TXT": [[txt]]}
    return zone


def questions(log):
    with open(log) as f:
        return [json.loads(line) for line in f]


def test_srv_seed_list_txt_login_database_and_implied_tls(replset_factory, store_settings,
                                                          pellux, certs, dns):
    # The user lives in "users": only the TXT record says so.
    rs = replset_factory(max_wire_version=17, user="app", password="s3cret", auth_db="users",
                         tls_cert=str(certs / "server.pem"))
    binary, log = dns(zone_for(rs, txt="authSource=users&replicaSet=" + rs.set_name))
    addr = "mongodb+srv://app:s3cret@%s/?tlsCAFile=%s" % (SRV_NAME, certs / "ca.pem")
    store_settings("srv", rs, mongoAddr=addr)
    proxy = pellux("srv", binary=binary)
    e2e.write_and_read_back(proxy)
    asked = {(q["name"].lower().rstrip("."), q["type"]) for q in questions(log)}
    assert ("_mongodb._tcp." + SRV_NAME, "SRV") in asked
    assert (SRV_NAME, "TXT") in asked
    assert "s3cret" not in proxy.log_text()


def test_srv_with_tls_false_speaks_plaintext(replset_factory, store_settings, pellux, dns):
    rs = replset_factory(max_wire_version=17)
    binary, _ = dns(zone_for(rs))
    store_settings("plain", rs, mongoAddr="mongodb+srv://%s/?tls=false" % SRV_NAME)
    proxy = pellux("plain", binary=binary)
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        assert c.admin.command("ping")["ok"] == 1.0
    finally:
        c.close()


# What the name server says, and why Pellux stops at start-up.
REFUSED = [
    pytest.param(lambda rs: {}, "srv lookup %s: " % SRV_NAME, id="no-such-name"),
    pytest.param(lambda rs: zone_for(rs, targets=[[0, 0, rs.port(0), "m1.evil.example"]]),
                 "m1.evil.example", id="target-outside-the-domain"),
    pytest.param(lambda rs: zone_for(rs, txt="authSource=admin&loadBalanced=true"),
                 "TXT record option \"loadBalanced\" is not allowed", id="txt-option"),
]


@pytest.mark.parametrize("zone, why", REFUSED)
def test_srv_refusals_stop_start_up(replset_factory, store_settings, pellux, dns, zone, why):
    rs = replset_factory(members=1, max_wire_version=17)
    binary, _ = dns(zone(rs))
    store_settings("bad", rs, mongoAddr="mongodb+srv://%s/?tls=false" % SRV_NAME)
    proxy = pellux("bad", binary=binary, wait=False)
    assert proxy.proc.wait(30) not in (0, None)
    out = proxy.output()
    assert why in out, out
