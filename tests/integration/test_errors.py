"""Errors an operator can act on: a settings service that cannot be reached or
refuses the deployment names the URL asked and what sets it; a replica-set view
that cannot be built lists every server tried and why; a member login that
fails is logged at start-up and then at most once a minute per member, naming
the member and the mechanism. No text carries a password, the table service's
credentials or a seed's."""

import re
import socket

import pytest
from bson.son import SON

import e2e
import harness
import mongowire as wire

# A host name whose 64-character label the resolver refuses before asking anyone, so the
# failed lookup sends nothing over the network.
UNRESOLVABLE = "a" * 64 + ".invalid"
TABLE_USER, TABLE_PASSWORD = "ops", "tbl-S3cret"
MEMBER_PASSWORD = "right-Pw-1"
WRONG_PASSWORD = "wrong-Pw-2"
SEED_PASSWORD = "seed-Pw-3"


@pytest.fixture
def replset(shared_replset):
    return shared_replset


def start_failure(args, env, timeout=60):
    """Runs pellux to its failed start-up; returns its standard error, one line."""
    res = e2e.run_pellux(args, env=env, timeout=timeout)
    assert res.returncode not in (0, 2), res
    assert res.stdout == ""
    assert res.stderr.endswith("\n") and res.stderr.count("\n") == 1, res.stderr
    return res.stderr


def with_credentials(url):
    """The URL with the table service's user and password in front of its host."""
    scheme, rest = url.split("://", 1)
    return "%s://%s:%s@%s" % (scheme, TABLE_USER, TABLE_PASSWORD, rest)


def closed_port():
    """A loopback port nobody listens on."""
    return harness.free_port()


# ---------------------------------------------------------------- the settings service

# Each row: how the service is set up (a function of the table service giving the
# variables to start with and the deployment id), then the prefix and the texts the
# failure must hold. "{url}" stands for the settings URL asked, as the text shows it
# (no credentials), "{app}" for the settings application id used.
SETTINGS_FAILURES = [
    ("unresolvable",
     lambda ts: ({"PELLUX_TABLE_URL": with_credentials("http://%s:8080" % UNRESOLVABLE)}, "dep"),
     "config.NewUserConf.e1: config.(*userConf)init.e2: ",
     ["Could not resolve host: " + UNRESOLVABLE,
      "PELLUX_TABLE_URL names a host that does not resolve",
      "(GET http://%s:8080/v1/tables/pwds/dep?appId={app})" % UNRESOLVABLE]),
    ("refused",
     lambda ts: ({"PELLUX_TABLE_URL": with_credentials("http://127.0.0.1:%d" % closed_port())},
                 "dep"),
     "config.NewUserConf.e1: config.(*userConf)init.e2: ",
     ["(GET {url}; the table service's address is PELLUX_TABLE_URL)"]),
    ("404-unknown-id",
     lambda ts: ({"PELLUX_TABLE_URL": with_credentials(ts.url)}, "nobody"),
     "config.NewUserConf.e1: config.(*userConf)init.e5: settings service answered HTTP "
     "status 404: ",
     ['no settings record for deployment id "nobody" (GET {url}; -id names the record)']),
    ("403-other-app-id",
     lambda ts: ({"PELLUX_TABLE_URL": with_credentials(ts.url),
                  "PELLUX_SETTINGS_APP_ID": "0123456789abcdef01234567"}, "known"),
     "config.NewUserConf.e1: config.(*userConf)init.e5: settings service answered HTTP "
     "status 403: ",
     ['the settings of deployment id "known" are refused (GET {url}; PELLUX_SETTINGS_APP_ID '
      "sets the appId they are read with)"]),
]


@pytest.mark.parametrize("setup,prefix,texts", [r[1:] for r in SETTINGS_FAILURES],
                         ids=[r[0] for r in SETTINGS_FAILURES])
def test_settings_failures_name_the_url_and_what_sets_it(replset, table_service, tmp_path,
                                                         setup, prefix, texts):
    harness.store_settings(table_service, "known", replset, pwd=MEMBER_PASSWORD)
    env, deploy_id = setup(table_service)
    env = e2e.pellux_env(table_service, **env)
    app = env["PELLUX_SETTINGS_APP_ID"]
    base = env["PELLUX_TABLE_URL"].replace("%s:%s@" % (TABLE_USER, TABLE_PASSWORD), "")
    url = "%s/v1/tables/pwds/%s?appId=%s" % (base, deploy_id, app)
    err = start_failure(["-id", deploy_id, "-p", harness.free_port(), "-o", tmp_path / "log"],
                        env)
    assert err.startswith(prefix), err
    for text in texts:
        assert text.format(url=url, app=app) in err, err
    for secret in (TABLE_PASSWORD, TABLE_USER + ":", MEMBER_PASSWORD):
        assert secret not in err


# ---------------------------------------------------------------- the replica-set view

class Silent:
    """A listener that never accepts: connections complete in the kernel's backlog and
    requests go unanswered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


# Each row: the seeds (a function of a closed port, the silent listener and the simulated
# set giving the mongoAddr setting) and, for each server the text must list, its address
# and what came of asking it, in the order asked.
VIEW_FAILURES = [
    ("all-down",
     lambda closed, silent, rs: "mongodb://app:%s@127.0.0.1:%d,127.0.0.1:%d/admin?replicaSet=rs0"
                                % (SEED_PASSWORD, closed[0], closed[1]),
     lambda closed, silent, rs: [("127.0.0.1:%d" % closed[0], "refused the connection"),
                                 ("127.0.0.1:%d" % closed[1], "refused the connection")]),
    ("refused-unresolvable-silent",
     lambda closed, silent, rs: "127.0.0.1:%d, %s:27017 ,%s" % (closed[0], UNRESOLVABLE,
                                                              silent.address),
     lambda closed, silent, rs: [("127.0.0.1:%d" % closed[0], "refused the connection"),
                                 (UNRESOLVABLE + ":27017", "is not resolvable ("),
                                 (silent.address, "did not answer isMaster within 10000 ms")]),
]


@pytest.mark.parametrize("seeds,tried", [r[1:] for r in VIEW_FAILURES],
                         ids=[r[0] for r in VIEW_FAILURES])
def test_view_failure_lists_every_server_tried(replset, table_service, tmp_path, seeds, tried):
    silent = Silent()
    try:
        closed = [closed_port()]
        while len(closed) < 2:
            port = closed_port()
            if port not in closed:
                closed.append(port)
        harness.store_settings(table_service, "view", replset, pwd=MEMBER_PASSWORD,
                               mongoAddr=seeds(closed, silent, replset))
        err = start_failure(["-id", "view", "-p", harness.free_port(), "-o", tmp_path / "log"],
                            e2e.pellux_env(table_service))
    finally:
        silent.close()
    prefix = ("config.NewReplsetConf.e1: config.InitReplset.e1: config.(*replsetConf)init.e1: "
              "no reachable server: ")
    assert err.startswith(prefix), err
    listed = err[len(prefix):].rstrip("\n").split("; ")
    want = tried(closed, silent, replset)
    assert len(listed) == len(want), err
    for entry, (address, why) in zip(listed, want):
        assert entry.startswith(address + " " + why), (entry, err)
    for secret in (SEED_PASSWORD, "app:", MEMBER_PASSWORD):
        assert secret not in err


# ---------------------------------------------------------------- member login

LOGIN_LINE = re.compile(r'^pool\.newConn: login to member (\S+) failed \((\S+) as user "pellux" '
                        r'on "admin"\): "auth\.Login\.e4: Authentication failed\."; further '
                        r"failures of this member within a minute are not logged$")


def login_lines(proxy):
    return [m for m in (LOGIN_LINE.match(x) for x in e2e.messages(proxy.log_lines())) if m]


def request(proxy, cmd, flags, request_id):
    """Sends one command; whatever the proxy does about it (an error reply or a closed
    connection), returns once it has done it."""
    with e2e.raw(proxy) as s:
        s.settimeout(20)
        try:
            wire.roundtrip(s, wire.op_query("test.$cmd", cmd, flags=flags,
                                            request_id=request_id))
        except ConnectionError:
            pass


@pytest.mark.parametrize("wire_version,mechanism", [(5, "SCRAM-SHA-1"), (9, "SCRAM-SHA-256")])
def test_refused_member_login_is_logged_at_start_up_then_once_a_minute_per_member(
        replset_factory, store_settings, pellux, wire_version, mechanism):
    rs = replset_factory(user="pellux", password=MEMBER_PASSWORD, max_wire_version=wire_version)
    store_settings("badpw", rs, pwd=WRONG_PASSWORD)
    proxy = pellux("badpw")

    # Before any client: the first login, to the primary, is tried and its refusal logged.
    harness.wait_until(lambda: login_lines(proxy), 15.0, what="the start-up login line")
    [first] = login_lines(proxy)
    assert (first.group(1), first.group(2)) == (rs.members[0], mechanism)

    # Many requests, each needing a member connection that cannot log in: writes go to
    # the primary, reads to the secondaries.
    insert = SON([("insert", "c"), ("documents", [{"_id": 1}])])
    find = SON([("find", "c"), ("filter", {})])
    for i in range(12):
        request(proxy, insert, 0, 100 + i)
        request(proxy, find, wire.SLAVE_OK, 200 + i)
    harness.wait_until(
        lambda: len([e for e in rs.log() if e.get("command") == "saslStart"]) >= 25, 15.0,
        what="every request's login attempt")

    lines = login_lines(proxy)
    members = [m.group(1) for m in lines]
    # One line per member, however many logins it refused.
    assert sorted(members) == sorted(set(members)), members
    assert rs.members[0] in members and set(members) <= set(rs.members)
    assert {m.group(2) for m in lines} == {mechanism}
    text = proxy.log_text()
    assert WRONG_PASSWORD not in text and MEMBER_PASSWORD not in text
    assert proxy.alive()

