"""TLS toward the members: a mongoAddr connection string with tls=true (or ssl=true), and
its tlsCAFile, tlsCertificateKeyFile and tlsAllowInvalidHostnames options, makes Pellux
speak TLS to every member: the discovery of the set, the refresh probes and both pools.
The simulated members then require TLS (and, with tls_ca, a client certificate), as a
server in requireTLS mode does. Certificates come from a test CA made with openssl."""

import urllib.parse

import pymongo
import pytest

import e2e
import harness
import testca
from harness import wait_until

TICK_ENV = {"PELLUX_TEST_TICK_MS": "300"}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    testca.make_certs(d)
    return d


def tls_addr(rs, certs, **options):
    """The set's connection string with tls=true and the test CA, plus options (a value of
    None leaves the option out; file options name files in certs)."""
    opts = {"replicaSet": rs.set_name, "tls": "true", "tlsCAFile": "ca.pem"}
    opts.update(options)
    for key in ("tlsCAFile", "tlsCertificateKeyFile"):
        if opts.get(key):
            opts[key] = str(certs / opts[key])
    query = urllib.parse.urlencode({k: v for k, v in opts.items() if v is not None})
    return "mongodb://%s/?%s" % (",".join(rs.members), query)


def served_by(rs, command_name, db):
    return sorted({e["member"] for e in rs.log()
                   if e.get("command") == command_name and (e.get("ns") or "").startswith(db)})


def test_workload_discovery_and_failover_over_tls(replset_factory, store_settings, pellux,
                                                  certs):
    rs = replset_factory(max_wire_version=17, user="app", password="s3cret",
                         tls_cert=str(certs / "server.pem"))
    store_settings("mtls", rs, mongoAddr=tls_addr(rs, certs), user="app", pwd="s3cret",
                   dbName="admin")
    proxy = pellux("mtls", env=TICK_ENV)
    c = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=5000)
    try:
        # Documents of 100 KB in batches of 7: replies span many TLS records both ways.
        c.shop.items.insert_many([{"_id": i, "pad": "x" * 100000} for i in range(30)])
        got = list(c.shop.items.find({}, batch_size=7).sort("_id", 1))
        assert [d["_id"] for d in got] == list(range(30))
        assert served_by(rs, "insert", "shop") == [0]
        # Reads went to the secondaries, through the read pool's TLS connections.
        assert set(served_by(rs, "find", "shop")) <= {1, 2}
        assert served_by(rs, "getMore", "shop")

        # The refresh probes speak TLS too: they find the new primary.
        rs.elect(1)
        wait_until(lambda: _write_lands_on(c, rs, 1), 20, what="writes on the new primary")
    finally:
        c.close()
    assert "s3cret" not in proxy.log_text()


def _write_lands_on(client, rs, member):
    try:
        client.after.c.insert_one({})
    except pymongo.errors.PyMongoError:
        return False
    inserts = [e["member"] for e in rs.log()
               if e.get("command") == "insert" and (e.get("ns") or "").startswith("after")]
    return inserts[-1] == member


# What the members ask for, what the connection string says, and whether Pellux gets in.
WORKING = [
    pytest.param({"tls_cert": "server.pem"}, {"tls": None, "ssl": "true"}, id="ssl-alias"),
    # Members that require a client certificate take Pellux's.
    pytest.param({"tls_cert": "server.pem", "tls_ca": "ca.pem"},
                 {"tlsCertificateKeyFile": "client.pem"}, id="client-certificate"),
    # A certificate for another host passes only when host names are not checked.
    pytest.param({"tls_cert": "elsewhere.pem"}, {"tlsAllowInvalidHostnames": "true"},
                 id="allow-invalid-hostnames"),
    # Hosts dialled by name are checked by name.
    pytest.param({"tls_cert": "server.pem", "host_style": "name"}, {}, id="by-host-name"),
]


@pytest.mark.parametrize("member, options", WORKING)
def test_member_tls_options_that_get_in(replset_factory, store_settings, pellux, certs,
                                        member, options):
    kw = {k: (str(certs / v) if k.startswith("tls") else v) for k, v in member.items()}
    rs = replset_factory(max_wire_version=17, **kw)
    store_settings("in", rs, mongoAddr=tls_addr(rs, certs, **options))
    proxy = pellux("in")
    e2e.write_and_read_back(proxy)


# Each refusal names the member and why; Pellux stops at start-up rather than fall back to
# plaintext or to an unchecked certificate.
REFUSED = [
    pytest.param({"tls_cert": "server.pem"}, {"tls": None, "tlsCAFile": None},
                 "closed the connection without answering isMaster", "", id="plaintext-to-tls-set"),
    pytest.param({"tls_cert": "server.pem"}, {"tlsCAFile": "other-ca.pem"},
                 "failed the tls handshake (", "unable to get local issuer certificate",
                 id="untrusted-ca"),
    pytest.param({"tls_cert": "elsewhere.pem"}, {}, "failed the tls handshake (",
                 "IP address mismatch", id="another-host"),
    pytest.param({"tls_cert": "server.pem", "tls_ca": "ca.pem"}, {},
                 "failed during isMaster (tls read", "", id="no-client-certificate"),
]


@pytest.mark.parametrize("member, options, why, detail", REFUSED)
def test_member_tls_refusals_stop_start_up(replset_factory, store_settings, pellux, certs,
                                           member, options, why, detail):
    kw = {k: (str(certs / v) if k.startswith("tls") else v) for k, v in member.items()}
    rs = replset_factory(members=1, max_wire_version=17, **kw)
    addr = tls_addr(rs, certs, **options)
    if options.get("tls", "") is None:
        addr = "mongodb://%s/?replicaSet=%s" % (rs.members[0], rs.set_name)
    store_settings("out", rs, mongoAddr=addr)
    proxy = pellux("out", wait=False)
    assert proxy.proc.wait(30) not in (0, None)
    out = proxy.output()
    assert "no reachable server: %s %s" % (rs.members[0], why) in out, out
    assert detail in out, out


def test_tls_toward_a_plaintext_set_fails_at_its_deadline(replset_factory, store_settings,
                                                          pellux, certs):
    # A plaintext member takes the TLS hello for the header of a 33 MB message and waits
    # for the rest: the handshake's deadline ends the wait.
    rs = replset_factory(members=1, max_wire_version=17)
    store_settings("plain", rs, mongoAddr=tls_addr(rs, certs))
    proxy = pellux("plain", wait=False)
    assert proxy.proc.wait(40) not in (0, None)
    assert "no reachable server: %s did not finish the tls handshake" % rs.members[0] \
        in proxy.output()


def test_tls_on_both_sides(replset_factory, store_settings, pellux, certs):
    rs = replset_factory(max_wire_version=17, tls_cert=str(certs / "server.pem"))
    store_settings("both", rs, mongoAddr=tls_addr(rs, certs))
    proxy = pellux("both", args=["-tlsCertificateKeyFile", str(certs / "server.pem")])
    c = pymongo.MongoClient(proxy.uri(), tls=True, tlsCAFile=str(certs / "ca.pem"),
                            serverSelectionTimeoutMS=5000)
    try:
        c.t.c.insert_many([{"_id": i, "pad": "y" * 50000} for i in range(20)])
        assert len(list(c.t.c.find({}, batch_size=3))) == 20
    finally:
        c.close()
