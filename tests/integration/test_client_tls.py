"""TLS toward clients: with -tlsCertificateKeyFile the listener speaks TLS (on the event
loops' non-blocking sockets), and with -tlsCAFile it also requires a client certificate
from that CA. A test CA, server and client certificates are made at test time with
openssl. Driven by pymongo 3.11, the pinned npm mongodb 6 and mongosh 2."""

import json
import os
import socket
import ssl
import struct
import time

import pymongo
import pytest
from pymongo.errors import PyMongoError

import e2e
import harness
import mongowire as wire
import testca

NODE_ROOT = os.path.join(harness.REPO_ROOT, "tests", "integration", "node")
MODERN = os.path.join(NODE_ROOT, "modern")
WIRE9 = os.path.join(NODE_ROOT, "wire9")
AUTH_PROBE = os.path.join(NODE_ROOT, "auth_probe.js")
MONGOSH = os.path.join(WIRE9, "node_modules", ".bin", "mongosh")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """ca.pem; server.pem (certificate and key, for localhost and 127.0.0.1); client.pem;
    other-ca.pem, a CA that signed none of them (see testca)."""
    d = tmp_path_factory.mktemp("certs")
    testca.make_certs(d)
    return d


@pytest.fixture
def tls_proxy(replset_factory, store_settings, pellux, certs):
    """tls_proxy(require_client_cert=False) -> (set, Pellux speaking TLS)."""
    def start(require_client_cert=False):
        rs = replset_factory(max_wire_version=9)
        store_settings("tls", rs)
        args = ["-tlsCertificateKeyFile", str(certs / "server.pem")]
        if require_client_cert:
            args += ["-tlsCAFile", str(certs / "ca.pem")]
        return rs, pellux("tls", args=args)
    return start


def tls_client(proxy, certs, **kw):
    return pymongo.MongoClient(proxy.uri(), tls=True, tlsCAFile=str(certs / "ca.pem"),
                               serverSelectionTimeoutMS=5000, **kw)


def test_pymongo_over_tls(tls_proxy, certs):
    rs, proxy = tls_proxy()
    c = tls_client(proxy, certs)
    try:
        # Large documents and a cursor in batches: partial TLS reads and writes both ways.
        big = "x" * (4 * 1024 * 1024)
        c.test.t.insert_many([{"_id": i, "big": big if i < 3 else ""} for i in range(40)])
        docs = list(c.test.t.find({}, batch_size=5).sort("_id", 1))
        assert [d["_id"] for d in docs] == list(range(40))
        assert all(d["big"] == big for d in docs[:3])
        assert c.test.t.count_documents({}) == 40
    finally:
        c.close()
    assert proxy.alive()


def test_plaintext_and_untrusted_clients_are_refused(tls_proxy, certs):
    rs, proxy = tls_proxy()
    plain = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=2000)
    wrong_ca = pymongo.MongoClient(proxy.uri(), tls=True,
                                   tlsCAFile=str(certs / "other-ca.pem"),
                                   serverSelectionTimeoutMS=2000)
    try:
        for c in (plain, wrong_ca):
            with pytest.raises(PyMongoError):
                c.admin.command("ping")
    finally:
        plain.close()
        wrong_ca.close()
    proxy.wait_for_log(r"tls handshake with 127\.0\.0\.1:\d+ failed")
    # Nothing of it reached the members, and a good client is still served.
    assert [e for e in rs.log() if e["command"] == "ping"] == []
    c = tls_client(proxy, certs)
    try:
        assert c.admin.command("ping")["ok"] == 1
    finally:
        c.close()


def test_a_client_certificate_may_be_required(tls_proxy, certs):
    rs, proxy = tls_proxy(require_client_cert=True)
    anonymous = tls_client(proxy, certs)
    try:
        with pytest.raises(PyMongoError):
            anonymous.admin.command("ping")
    finally:
        anonymous.close()
    c = tls_client(proxy, certs, tlsCertificateKeyFile=str(certs / "client.pem"))
    try:
        c.test.t.insert_one({"_id": 1})
        assert c.test.t.find_one({"_id": 1}) == {"_id": 1}
    finally:
        c.close()


def test_handshake_by_hand_names_the_server_certificate(tls_proxy, certs):
    rs, proxy = tls_proxy()
    ctx = ssl.create_default_context(cafile=str(certs / "ca.pem"))
    host, port = proxy.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert s.version() in ("TLSv1.2", "TLSv1.3")
            subject = dict(x[0] for x in s.getpeercert()["subject"])
            assert subject["commonName"] == "server"


def test_node_driver_and_mongosh_over_tls(tls_proxy, certs, tmp_path):
    rs, proxy = tls_proxy()
    uri = "mongodb://%s/?directConnection=true&tls=true&tlsCAFile=%s" % (
        proxy.address, certs / "ca.pem")
    done = e2e.run_node(["node", AUTH_PROBE, uri], MODERN, tmp_path)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out.get("ok") is True, done.stdout + done.stderr
    done = e2e.run_node([MONGOSH, "--quiet", "--norc", "--tls", "--tlsCAFile",
                     str(certs / "ca.pem"),
                     "mongodb://%s/test?directConnection=true" % proxy.address, "--eval",
                     "print(db.getCollection('t').countDocuments())"], WIRE9, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().splitlines()[-1] == "0"


@pytest.mark.parametrize("which,reason", [("cert", "certificate of"), ("ca", "CA file")])
def test_unreadable_tls_files_stop_start_up(replset, store_settings, pellux, certs, tmp_path,
                                            which, reason):
    store_settings("tls-bad", replset)
    missing = str(tmp_path / "missing.pem")
    args = ["-tlsCertificateKeyFile", missing if which == "cert" else str(certs / "server.pem")]
    if which == "ca":
        args += ["-tlsCAFile", missing]
    proxy = pellux("tls-bad", args=args, wait=False)
    assert proxy.proc.wait(timeout=30) == 1
    assert reason in proxy.output()


def test_a_stalled_handshake_is_closed_and_others_go_on(replset_factory, store_settings,
                                                        pellux, certs):
    rs = replset_factory(max_wire_version=9)
    # connTimeout bounds the client writes and the TLS handshake alike.
    store_settings("tls-slow", rs, connTimeout=1)
    proxy = pellux("tls-slow", args=["-tlsCertificateKeyFile", str(certs / "server.pem")])
    host, port = proxy.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as stalled:
        # The first bytes of a ClientHello record, then nothing.
        stalled.sendall(b"\x16\x03\x01\x02\x00\x01")
        c = tls_client(proxy, certs)
        try:
            assert c.admin.command("ping")["ok"] == 1
        finally:
            c.close()
        # Answered (an alert or the end of the stream) only once Pellux gives up on the
        # handshake; still waiting after 15 s raises socket.timeout and fails the test.
        stalled.settimeout(15)
        try:
            stalled.recv(1024)
        except ConnectionResetError:
            pass
    proxy.wait_for_log(r"tls handshake with 127\.0\.0\.1:\d+: i/o timeout", timeout=15)


def test_clients_that_reset_mid_handshake_do_not_stop_pellux(tls_proxy, certs):
    rs, proxy = tls_proxy()
    host, port = proxy.address.rsplit(":", 1)
    for _ in range(20):
        # A real ClientHello, then a reset before the server's answer is written.
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        hello = ssl.create_default_context().wrap_bio(incoming, outgoing,
                                                      server_hostname="localhost")
        with pytest.raises(ssl.SSLWantReadError):
            hello.do_handshake()
        s = socket.create_connection((host, int(port)), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(outgoing.read())
        s.close()
    c = tls_client(proxy, certs)
    try:
        assert c.admin.command("ping")["ok"] == 1
    finally:
        c.close()
    assert proxy.alive()


class RecordWriter:
    """A TLS client over memory buffers: what it writes comes out as records whose bytes
    the test sends on the socket as it likes (several records in one write, one record in
    pieces)."""

    def __init__(self, ctx, raw):
        self.raw, self.inc, self.out = raw, ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.raw.sendall(self.out.read())
                self._receive()
        self.raw.sendall(self.out.read())
        self.plain = b""

    def _receive(self):
        data = self.raw.recv(65536)
        if not data:
            raise ConnectionError("closed by Pellux")
        self.inc.write(data)

    def records(self, *messages):
        """The bytes of one record per message."""
        for m in messages:
            self.tls.write(m)
        return self.out.read()

    def reply_to(self):
        """The responseTo of the next whole message Pellux sends."""
        while True:
            if len(self.plain) >= 16:
                length, _, response_to, _ = struct.unpack_from("<iiii", self.plain)
                if len(self.plain) >= length:
                    self.plain = self.plain[length:]
                    return response_to
            try:
                self.plain += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self._receive()


def test_records_split_over_writes_and_batched_in_one(tls_proxy, certs):
    # Pellux stops reading a TLS session once its socket came back short and the session
    # holds nothing more; records that arrive in pieces, and several in one write, must
    # still all be read and answered.
    rs, proxy = tls_proxy()
    ctx = ssl.create_default_context(cafile=str(certs / "ca.pem"))
    host, port = proxy.address.rsplit(":", 1)

    def ping(i):
        return wire.op_msg({"ping": 1, "$db": "admin"}, request_id=i)
    with socket.create_connection((host, int(port)), timeout=10) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        w = RecordWriter(ctx, raw)
        # One record in pieces: its header alone, then part of its body, then the rest.
        rec = w.records(ping(7))
        for piece in (rec[:3], rec[3:20], rec[20:]):
            raw.sendall(piece)
            time.sleep(0.05)
        assert w.reply_to() == 7
        # Five records in one write, and a sixth whose first half rides along.
        batch = w.records(*[ping(10 + i) for i in range(6)])
        cut = len(batch) - len(batch) // 6 // 2  # records of equal messages are equal

        raw.sendall(batch[:cut])
        got = [w.reply_to() for _ in range(5)]
        time.sleep(0.05)
        raw.sendall(batch[cut:])
        got.append(w.reply_to())
        assert got == [10, 11, 12, 13, 14, 15]
