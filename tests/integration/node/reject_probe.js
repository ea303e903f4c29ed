// Connects node-mongodb 3.6 to the URI given as the first argument, runs a ping and
// prints "ready"; on every line read from standard input it runs another ping and prints
// one JSON line: {"ok": true} or {"error": name, "message": text}.
const { MongoClient } = require('mongodb');
const readline = require('readline');

async function main() {
  const client = new MongoClient(process.argv[2], {
    useUnifiedTopology: true, serverSelectionTimeoutMS: 5000, heartbeatFrequencyMS: 60000,
    poolSize: 1,
  });
  await client.connect();
  await client.db('test').command({ ping: 1 });
  console.log('ready');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const _ of lines) {
    try {
      await client.db('test').command({ ping: 1 });
      console.log(JSON.stringify({ ok: true }));
    } catch (err) {
      console.log(JSON.stringify({ error: err.name, message: String(err.message) }));
    }
  }
  await client.close();
}

main().catch((err) => {
  console.log(JSON.stringify({ fatal: String(err && err.stack || err) }));
  process.exit(1);
});
