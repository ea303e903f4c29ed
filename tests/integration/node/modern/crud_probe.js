// Runs today's MongoDB Node.js driver (the version pinned in package.json beside this
// file) against the URI given as the first argument: CRUD, a cursor read to the end in
// small batches, aggregate, indexes, then close. Prints one JSON line with what it saw,
// or {"fatal": text} and exits 1. The collection is test.<second argument>.
const { MongoClient } = require('mongodb');

async function main() {
  const [uri, collName] = process.argv.slice(2);
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  const coll = client.db('test').collection(collName);
  const out = { driver: require('mongodb/package.json').version };

  const inserted = await coll.insertMany(
    Array.from({ length: 25 }, (_, i) => ({ _id: i, i, g: i % 3 })));
  out.insertedCount = inserted.insertedCount;
  out.updateOne = (await coll.updateOne({ _id: 0 }, { $set: { tag: 'a' } })).modifiedCount;
  out.updateMany = (await coll.updateMany({ g: 1 }, { $inc: { i: 100 } })).modifiedCount;
  out.upserted = (await coll.updateOne({ _id: 99 }, { $set: { i: 99 } },
    { upsert: true })).upsertedId;
  out.deleteOne = (await coll.deleteOne({ _id: 24 })).deletedCount;
  const bulk = await coll.bulkWrite([
    { insertOne: { document: { _id: 50, i: 50, g: 2 } } },
    { updateOne: { filter: { _id: 1 }, update: { $set: { tag: 'b' } } } },
    { deleteMany: { filter: { _id: { $in: [2, 3] } } } },
  ]);
  out.bulk = [bulk.insertedCount, bulk.modifiedCount, bulk.deletedCount];

  const cursor = coll.find({}, { sort: { _id: 1 }, batchSize: 4, projection: { _id: 1 } });
  out.ids = (await cursor.toArray()).map((d) => d._id);
  out.count = await coll.countDocuments({ g: 0 });
  out.groups = await coll.aggregate(
    [{ $group: { _id: '$g', n: { $sum: 1 } } }, { $sort: { _id: 1 } }],
    { batchSize: 1 }).toArray();
  out.found = await coll.findOneAndUpdate({ _id: 0 }, { $set: { seen: true } },
    { returnDocument: 'after' });
  out.distinct = (await coll.distinct('tag')).sort();
  out.index = await coll.createIndex({ g: 1 });
  out.indexes = (await coll.listIndexes().toArray()).map((ix) => ix.name);
  out.ping = (await client.db('admin').command({ ping: 1 })).ok;
  await client.close();
  console.log(JSON.stringify(out));
}

main().catch((err) => {
  console.log(JSON.stringify({ fatal: String((err && err.stack) || err) }));
  process.exit(1);
});
