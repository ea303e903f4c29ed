// Connects with the MongoDB Node.js driver installed in the working directory (modern/ for
// mongodb 6, wire9/ for mongodb 7) to the URI given as the first argument, credentials in
// it or none, runs a ping and a find on test.auth, and prints one JSON line:
// {"ok": true, "docs": n, "driver": version}, or {"error": name, "code": code, "message":
// text, "driver": version} when the driver raised.
const path = require('path');
const { createRequire } = require('module');

const driverRequire = createRequire(path.join(process.cwd(), 'package.json'));
const { MongoClient } = driverRequire('mongodb');
const driver = driverRequire('mongodb/package.json').version;

(async () => {
  const client = new MongoClient(process.argv[2], { serverSelectionTimeoutMS: 10000 });
  try {
    await client.connect();
    await client.db('admin').command({ ping: 1 });
    const docs = await client.db('test').collection('auth').find({}).toArray();
    console.log(JSON.stringify({ ok: true, docs: docs.length, driver }));
  } catch (e) {
    console.log(JSON.stringify({ error: e.name, code: e.code === undefined ? null : e.code,
                                 message: String(e.message), driver }));
  } finally {
    await client.close().catch(() => {});
  }
})();
