// Runs a MongoDB Node.js driver against the URI given as the first argument, on
// test.<second argument>. The driver is the one installed in the working directory (one of
// the pinned folders beside this file: modern/ for mongodb 6, wire9/ for mongodb 7). What it
// does: the handshake as the driver sees it, inserts, a cursor read to its end in small
// batches, countDocuments, aggregate, updateMany, deleteMany, indexes, duplicate keys on
// insertOne and insertMany, an aggregation stage the server does not know, unacknowledged
// (w: 0) writes, an explicit session, a cursor closed early, then close. Prints one JSON
// line with what it saw, or {"fatal": text} and exits 1.
const path = require('path');
const { createRequire } = require('module');

const driverRequire = createRequire(path.join(process.cwd(), 'package.json'));
const { MongoClient, MongoServerError, MongoBulkWriteError } = driverRequire('mongodb');

// Polls until check() holds; unacknowledged writes are applied some time after they are sent.
async function waitFor(what, check) {
  const deadline = Date.now() + 10000;
  while (!(await check())) {
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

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
  const out = { driver: driverRequire('mongodb/package.json').version };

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
  out.unknownStage = await expectFailure(() => coll.aggregate([{ $set: { x: 1 } }]).toArray());

  // Unacknowledged writes: the driver sends them with moreToCome and expects no reply.
  const w0 = { writeConcern: { w: 0 } };
  const unacked = await coll.insertMany([{ _id: 900 }, { _id: 901 }, { _id: 902 }], w0);
  await waitFor('the w:0 insert', async () =>
    (await coll.countDocuments({ _id: { $gte: 900 } })) === 3);
  const unackedDelete = await coll.deleteMany({ _id: { $in: [900, 901] } }, w0);
  await waitFor('the w:0 delete', async () =>
    (await coll.countDocuments({ _id: { $gte: 900 } })) === 1);
  out.unacknowledged = [unacked.acknowledged, unackedDelete.acknowledged,
    (await coll.find({ _id: { $gte: 900 } }).toArray()).map((d) => d._id)];

  // The handshake announces no sessions, so the driver refuses to use an explicit one.
  const session = client.startSession();
  out.explicitSession = await expectFailure(
    () => coll.insertOne({ _id: 700 }, { session }));
  await session.endSession();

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
