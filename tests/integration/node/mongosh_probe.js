// A mongosh script (mongosh --file), run on the connection mongosh was started with, on
// test.<PROBE_COLL>: the handshake as the shell sees it, inserts, a cursor read to its end in
// small batches, countDocuments, aggregate, updateMany, deleteMany, indexes, duplicate keys,
// an aggregation stage the server does not know, unacknowledged (w: 0) writes, an explicit
// session, a cursor closed early. Prints one JSON line with what it saw.
const coll = db.getSiblingDB('test').getCollection(process.env.PROBE_COLL);
const out = { shell: version() };
// The name of the function behind Socket#connect: loopback_only.js is preloaded when it
// reads loopbackOnlyConnect.
out.guard = require('net').Socket.prototype.connect.name;

function expectFailure(what) {
  try {
    what();
  } catch (err) {
    return {
      name: err.name,
      code: err.code ?? null,
      insertedCount: err.result ? err.result.insertedCount : null,
      message: String(err.message),
    };
  }
  return null;
}

// Polls until check() holds; unacknowledged writes are applied some time after they are sent.
function waitFor(what, check) {
  const deadline = Date.now() + 10000;
  while (!check()) {
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    sleep(20);
  }
}

const hello = db.hello();
out.hello = {
  maxWireVersion: hello.maxWireVersion,
  minWireVersion: hello.minWireVersion,
  sessions: 'logicalSessionTimeoutMinutes' in hello,
};

out.insertOne = coll.insertOne({ _id: 0, i: 0, g: 0 }).insertedId;
out.insertMany = Object.keys(coll.insertMany(
  Array.from({ length: 29 }, (_, k) => ({ _id: k + 1, i: k + 1, g: (k + 1) % 3 })))
  .insertedIds).length;

out.ids = coll.find({}, { _id: 1 }).sort({ _id: 1 }).batchSize(4).toArray().map((d) => d._id);
out.count = coll.countDocuments({ g: 0 });
out.groups = coll.aggregate(
  [{ $group: { _id: '$g', n: { $sum: 1 }, total: { $sum: '$i' } } }, { $sort: { _id: 1 } }],
  { batchSize: 1 }).toArray();

const updated = coll.updateMany({ g: 1 }, { $inc: { i: 100 }, $set: { tag: 'u' } });
out.updateMany = [updated.matchedCount, updated.modifiedCount];
out.deleteMany = coll.deleteMany({ g: 2 }).deletedCount;
out.remaining = coll.find().sort({ _id: 1 }).toArray().map((d) => [d._id, d.i, d.tag || null]);

out.index = coll.createIndex({ g: 1 });
out.indexes = coll.getIndexes().map((ix) => ix.name);

out.duplicateOne = expectFailure(() => coll.insertOne({ _id: 0 }));
out.duplicateMany = expectFailure(() => coll.insertMany([{ _id: 500 }, { _id: 1 }, { _id: 501 }]));
out.afterDuplicates = coll.countDocuments({ _id: { $in: [500, 501] } });
out.unknownStage = expectFailure(() => coll.aggregate([{ $set: { x: 1 } }]).toArray());

const w0 = { writeConcern: { w: 0 } };
const unacked = coll.insertMany([{ _id: 900 }, { _id: 901 }, { _id: 902 }], w0);
waitFor('the w:0 insert', () => coll.countDocuments({ _id: { $gte: 900 } }) === 3);
const unackedDelete = coll.deleteMany({ _id: { $in: [900, 901] } }, w0);
waitFor('the w:0 delete', () => coll.countDocuments({ _id: { $gte: 900 } }) === 1);
out.unacknowledged = [unacked.acknowledged, unackedDelete.acknowledged,
  coll.find({ _id: { $gte: 900 } }).toArray().map((d) => d._id)];

const session = db.getMongo().startSession();
out.explicitSession = expectFailure(
  () => session.getDatabase('test').getCollection(process.env.PROBE_COLL).insertOne({ _id: 700 }));
session.endSession();

// A cursor left early: the shell kills it.
const early = coll.find().batchSize(2);
out.firstOfEarly = early.next()._id;
early.close();

print(JSON.stringify(out));
