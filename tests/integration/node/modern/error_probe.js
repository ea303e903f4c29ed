// Runs one operation with today's MongoDB Node.js driver against the URI given as the
// first argument and prints one JSON line: {ok: true} when it succeeded, or the error the
// driver raised, {name, code, codeName, labels}. The operation is the second argument:
// "insert" (test.errors, retryable writes as the third argument says) or "find".
const { MongoClient } = require('mongodb');

async function main() {
  const [uri, op, retry] = process.argv.slice(2);
  const client = new MongoClient(uri, {
    serverSelectionTimeoutMS: 5000,
    retryWrites: retry === 'retry',
    retryReads: false,
  });
  try {
    await client.connect();
    const coll = client.db('test').collection('errors');
    if (op === 'insert') await coll.insertOne({ at: Date.now() });
    else await coll.find({}).toArray();
    console.log(JSON.stringify({ ok: true }));
  } catch (e) {
    const labels = typeof e.hasErrorLabel === 'function'
      ? ['RetryableWriteError'].filter((l) => e.hasErrorLabel(l)) : [];
    console.log(JSON.stringify({ name: e.name, code: e.code, codeName: e.codeName, labels }));
  } finally {
    await client.close();
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ fatal: String(e && e.stack || e) }));
  process.exit(1);
});
