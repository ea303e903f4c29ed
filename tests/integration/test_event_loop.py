"""The request path's event loops: requests that arrive a byte at a time, pipelined
requests, socket buffers far smaller than the messages on both sides, and many clients
spread over several I/O threads, each answered with its own replies only."""

import socket
import threading
import time

import pymongo
import pytest
from bson import SON

import e2e
import mongowire as wire

# Several I/O threads even on a one-core machine.
THREADS = {"KARVOS_OFFER_CPUS": "3"}


@pytest.fixture
def replset(shared_replset):
    return shared_replset


def seed(proxy, coll, docs):
    with pymongo.MongoClient("mongodb://%s/?directConnection=true" % proxy.address,
                             serverSelectionTimeoutMS=10000) as c:
        c.test[coll].insert_many(docs)


def ping_request(form, request_id):
    if form == "query":
        return wire.op_query("admin.$cmd", {"ping": 1}, request_id=request_id)
    return wire.op_msg(SON([("ping", 1), ("$db", "admin")]), request_id=request_id)


def read_answer(sock, form):
    if form == "query":
        r = wire.read_reply(sock)
        return r.response_to, r.docs[0]
    r = wire.read_msg(sock)
    return r.response_to, r.doc


@pytest.mark.parametrize("form", ["query", "msg"])
def test_a_request_arriving_one_byte_at_a_time_is_answered(replset, store_settings, pellux,
                                                           form):
    store_settings("loop", replset)
    proxy = pellux("loop", env=THREADS)
    with e2e.raw(proxy) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = ping_request(form, 41)
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            # Paced so that the pieces reach the proxy as separate segments.
            time.sleep(0.002)
        response_to, doc = read_answer(s, form)
        assert response_to == 41 and doc["ok"] == 1.0
        # The session is in step afterwards: the next request is answered normally.
        s.sendall(ping_request(form, 42))
        assert read_answer(s, form)[0] == 42


@pytest.mark.parametrize("form", ["query", "msg"])
def test_pipelined_requests_are_answered_in_order_each_with_its_own_reply(
        replset, store_settings, pellux, form):
    store_settings("loop", replset)
    proxy = pellux("loop", env=THREADS)
    seed(proxy, "pipe", [{"k": i} for i in range(40)])
    batch = b""
    for i in range(40):
        flt = {"k": i}
        if form == "query":
            batch += wire.op_query("test.$cmd", SON([("find", "pipe"), ("filter", flt)]),
                                   request_id=100 + i)
        else:
            batch += wire.op_msg(SON([("find", "pipe"), ("filter", flt), ("$db", "test")]),
                                 request_id=100 + i)
    with e2e.raw(proxy) as s:
        s.sendall(batch)
        for i in range(40):
            response_to, doc = read_answer(s, form)
            assert response_to == 100 + i
            assert [d["k"] for d in doc["cursor"]["firstBatch"]] == [i]


def test_tiny_socket_buffers_on_both_sides_carry_large_messages_whole(
        replset, store_settings, pellux):
    """A 3 MB insert goes to the member in many partial writes, and a 3 MB reply
    reaches a client whose receive buffer is 4 KB, read slowly, in many more."""
    store_settings("loop", replset)
    proxy = pellux("loop", env=THREADS)
    docs = [SON([("_id", i), ("pad", "%05d" % i * 600)]) for i in range(1000)]
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    host, port = proxy.address.rsplit(":", 1)
    s.connect((host, int(port)))
    s.settimeout(30)
    with s:
        doc = wire.msg_command(s, "test", SON([("insert", "big")]), request_id=7,
                               sequences=[("documents", docs)])
        assert doc["ok"] == 1.0 and doc["n"] == 1000
        s.sendall(wire.op_msg(SON([("find", "big"), ("batchSize", 1000), ("$db", "test")]),
                              request_id=8))
        # Read slowly, a little at a time.
        header = wire.recv_exact(s, 16)
        length = int.from_bytes(header[:4], "little")
        assert length > 3_000_000
        body = b""
        while len(body) < length - 16:
            chunk = s.recv(min(1024, length - 16 - len(body)))
            assert chunk, "connection closed inside the reply"
            body += chunk
        reply = wire.bson.decode(body[5:], wire.CODEC)
        got = reply["cursor"]["firstBatch"]
        assert [d["_id"] for d in got] == list(range(1000))
        assert all(d["pad"] == "%05d" % d["_id"] * 600 for d in got)
        # Still in step.
        assert wire.msg_command(s, "admin", {"ping": 1}, request_id=9)["ok"] == 1.0


def test_many_clients_on_several_threads_each_get_their_own_answers(
        replset, store_settings, pellux):
    store_settings("loop", replset, reqLimit=1000)
    proxy = pellux("loop", env=THREADS)
    seed(proxy, "mine", [{"k": i} for i in range(24)])
    errors = []

    def client(k):
        try:
            with e2e.raw(proxy) as s:
                s.settimeout(30)
                for n in range(40):
                    rid = k * 1000 + n
                    if n % 2:
                        s.sendall(wire.op_query("test.$cmd",
                                                SON([("find", "mine"), ("filter", {"k": k})]),
                                                request_id=rid))
                    else:
                        s.sendall(wire.op_msg(SON([("find", "mine"), ("filter", {"k": k}),
                                                   ("$db", "test")]), request_id=rid))
                    response_to, doc = read_answer(s, "query" if n % 2 else "msg")
                    if response_to != rid or [d["k"] for d in
                                              doc["cursor"]["firstBatch"]] != [k]:
                        errors.append((k, n, response_to, doc))
                        return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append((k, repr(e)))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
