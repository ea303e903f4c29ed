"""Start-up against replica sets that name their members by number
(127.0.0.1:port) or by host name (localhost:port): pellux builds its view,
serves, writes reach the primary and reads a secondary."""

import pymongo
import pytest

import e2e


@pytest.mark.parametrize("style,prefix", [("numeric", "127.0.0.1:"), ("name", "localhost:")])
def test_start_and_serve_with_host_style(replset_factory, table_service, store_settings,
                                         pellux, style, prefix):
    rs = replset_factory(host_style=style)
    assert all(m.startswith(prefix) for m in rs.members)
    record = store_settings("style", rs)
    assert record["mongoAddr"].split(",") == rs.members
    proxy = pellux("style")
    client = pymongo.MongoClient(proxy.uri(), serverSelectionTimeoutMS=10000)
    try:
        for i in range(3):
            client.db.c.insert_one({"_id": i, "style": style})
        got = [client.db.c.find_one({"_id": i}) for i in range(3)]
    finally:
        client.close()
    assert got == [{"_id": i, "style": style} for i in range(3)]
    assert sorted(d["_id"] for d in rs.data("db", "c")) == [0, 1, 2]

    inserts = e2e.entries(rs, command="insert")
    finds = e2e.entries(rs, command="find")
    assert len(inserts) == 3 and len(finds) == 3
    assert {e["host"] for e in inserts} == {rs.members[0]}
    assert {e["host"] for e in finds} <= set(rs.members[1:])
    assert proxy.alive()
