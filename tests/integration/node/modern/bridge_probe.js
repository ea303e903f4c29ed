// Runs today's MongoDB Node.js driver (pinned in package.json beside this file) against
// the URI given as the first argument, on test.<second argument>: the handshake as the
// driver sees it, inserts, a cursor read to its end in small batches, countDocuments,
// aggregate, updateMany, deleteMany, indexes, duplicate keys on insertOne and insertMany,
// a cursor closed early, then close. Prints one JSON line with what it saw, or
// {"fatal": text} and exits 1.
const { MongoClient, MongoServerError, MongoBulkWriteError } = require('mongodb');

function describeError(err) {
  return {
    name: err.constructor.name,
    code: err.code,
    serverError: err instanceof MongoServerError,
    bulkError: err instanceof MongoBulkWriteError,
    insertedCount: err.result ? err.result.insertedCount : null,
    message: String(err.message),
  };
}

async function expectFailure(what) {
  try {
    await what();
  } catch (err) {
    return describeError(err);
  }
  return null;
}

async function main() {
  const [uri, collName] = process.argv.slice(2);
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  const coll = client.db('test').collection(collName);
  const out = { driver: require('mongodb/package.json').version };

  const hello = await client.db('admin').command({ hello: 1 });
  out.hello = {
    maxWireVersion: hello.maxWireVersion,
    minWireVersion: hello.minWireVersion,
    sessions: 'logicalSessionTimeoutMinutes' in hello,
  };

  out.insertOne = (await coll.insertOne({ _id: 0, i: 0, g: 0 })).insertedId;
  out.insertMany = (await coll.insertMany(
    Array.from({ length: 29 }, (_, k) => ({ _id: k + 1, i: k + 1, g: (k + 1) % 3 }))))
    .insertedCount;

  const cursor = coll.find({}, { sort: { _id: 1 }, batchSize: 4, projection: { _id: 1 } });
  out.ids = (await cursor.toArray()).map((d) => d._id);
  out.count = await coll.countDocuments({ g: 0 });
  out.groups = await coll.aggregate(
    [{ $group: { _id: '$g', n: { $sum: 1 }, total: { $sum: '$i' } } }, { $sort: { _id: 1 } }],
    { batchSize: 1 }).toArray();

  const updated = await coll.updateMany({ g: 1 }, { $inc: { i: 100 }, $set: { tag: 'u' } });
  out.updateMany = [updated.matchedCount, updated.modifiedCount];
  out.deleteMany = (await coll.deleteMany({ g: 2 })).deletedCount;
  out.remaining = (await coll.find({}, { sort: { _id: 1 } }).toArray())
    .map((d) => [d._id, d.i, d.tag || null]);

  out.index = await coll.createIndex({ g: 1 });
  out.indexes = (await coll.listIndexes().toArray()).map((ix) => ix.name);

  out.duplicateOne = await expectFailure(() => coll.insertOne({ _id: 0 }));
  out.duplicateMany = await expectFailure(
    () => coll.insertMany([{ _id: 500 }, { _id: 1 }, { _id: 501 }]));
  out.afterDuplicates = await coll.countDocuments({ _id: { $in: [500, 501] } });

  // A cursor left early: the driver kills it.
  const early = coll.find({}, { batchSize: 2 });
  out.firstOfEarly = (await early.next())._id;
  await early.close();

  await client.close();
  console.log(JSON.stringify(out));
}

main().catch((err) => {
  console.log(JSON.stringify({ fatal: String((err && err.stack) || err) }));
  process.exit(1);
});
