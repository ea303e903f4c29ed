// Decode and encode cost of a 100-document OP_REPLY (documents of 20 mixed fields), the
// batch a relayed find or getMore reply carries, and of an OP_MSG insert of 1 or 100 such
// documents on the request path; the one-pass classifier against the decoder on a 16 KB
// OP_MSG cursor reply and a small find. Also counts heap allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/classify.hpp"
#include "internal/protocol.hpp"

namespace {
std::atomic<long> gAllocs{0};
}

// Counting replacements of the global allocation functions, kept out of line: once
// inlined, g++ pairs malloc/free with the replaced operators and warns about a mismatch
// that is not there.
__attribute__((noinline)) void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace pellux::internal {
namespace {

Doc SampleDoc(int i) {
    ObjectId id;
    for (int k = 0; k < 12; ++k) id.bytes[k] = static_cast<uint8_t>(i * 7 + k);
    Decimal128 dec;
    dec.bytes[0] = static_cast<uint8_t>(i);
    dec.bytes[15] = 0x30;
    Doc addr;
    addr.Append("street", Value(std::string("12 Long Road")));
    addr.Append("city", Value(std::string("Springfield")));
    addr.Append("zip", Value(int32_t{12345 + i}));
    Doc inner;
    inner.Append("b", Value(int32_t{1}));
    Doc outer;
    outer.Append("a", Value(inner));
    Doc d;
    d.Append("_id", Value(id));
    d.Append("name", Value(std::string("user-") + std::to_string(i)));
    d.Append("age", Value(int32_t{20 + i % 50}));
    d.Append("score", Value(0.5 * i));
    d.Append("active", Value(std::in_place_type<bool>, i % 2 == 0));
    d.Append("created", Value(DateTime{1600000000000 + i}));
    d.Append("tags", Value::MakeArray({Value(std::string("red")), Value(std::string("green")),
                                       Value(std::string("blue"))}));
    d.Append("address", Value(addr));
    d.Append("count", Value(int64_t{1} << 40 | i));
    d.Append("ratio", Value(1.0 / (i + 1)));
    d.Append("note", Value(std::string("a short free-text note about this record")));
    d.Append("missing", Value(Null{}));
    d.Append("blob", Value(Binary{0, std::string(16, 'x')}));
    d.Append("ts", Value(Timestamp{1700000000, static_cast<uint32_t>(i)}));
    d.Append("price", Value(dec));
    d.Append("flags", Value(int32_t{i & 0xff}));
    d.Append("email", Value(std::string("user@example.com")));
    d.Append("updated", Value(DateTime{1700000000000 + i}));
    d.Append("version", Value(int64_t{i}));
    d.Append("nested", Value(outer));
    return d;
}

Message BuiltReply() {
    Message m;
    m.Header.RequestID = 9;
    m.Header.ResponseTo = 1;
    m.Header.OpCode.v = OpCode::Reply;
    m.Op = Reply{8, 123456789, 0, 100};
    for (int i = 0; i < 100; ++i) m.Docs.push_back(SampleDoc(i));
    (void)m.resetHeadLen();
    return m;
}

SharedBytes ReplyBytes() {
    static SharedBytes raw = [] {
        auto b = BuiltReply().toBytes();
        return std::make_shared<const Bytes>(std::move(*b));
    }();
    return raw;
}

void Report(benchmark::State& state, size_t bytes, long allocs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["bytes/msg"] = static_cast<double>(bytes);
    state.counters["allocs/msg"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_DecodeReply(benchmark::State& state) {
    SharedBytes raw = ReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        benchmark::DoNotOptimize(m);
    }
    Report(state, raw->size(), gAllocs.load() - before);
}
BENCHMARK(BM_DecodeReply);

void ReportElements(benchmark::State& state, const SharedBytes& raw);

// The same reply checked by the one-pass classifier.
void BM_ClassifyReply(benchmark::State& state) {
    SharedBytes raw = ReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto r = ClassifyReply(*raw);
        benchmark::DoNotOptimize(r);
    }
    Report(state, raw->size(), gAllocs.load() - before);
    ReportElements(state, raw);
}
BENCHMARK(BM_ClassifyReply);

void BM_EncodeDecodedReply(benchmark::State& state) {
    SharedBytes raw = ReplyBytes();
    auto m = ParseMessage(raw);
    Bytes out;
    long before = gAllocs.load();
    for (auto _ : state) {
        out.clear();
        auto st = m->AppendTo(out);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, raw->size(), gAllocs.load() - before);
}
BENCHMARK(BM_EncodeDecodedReply);

// The relay path: decode the reply, look at its first document, encode it into a fresh
// buffer.
void BM_DecodeEncodeReply(benchmark::State& state) {
    SharedBytes raw = ReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        auto id = m->Docs.front().GetCursorID();
        benchmark::DoNotOptimize(id);
        auto out = m->toBytes();
        benchmark::DoNotOptimize(out);
    }
    Report(state, raw->size(), gAllocs.load() - before);
}
BENCHMARK(BM_DecodeEncodeReply);

// The element encoder: the same reply built in memory.
void BM_EncodeBuiltReply(benchmark::State& state) {
    Message m = BuiltReply();
    Bytes out;
    long before = gAllocs.load();
    for (auto _ : state) {
        out.clear();
        auto st = m.AppendTo(out);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, ReplyBytes()->size(), gAllocs.load() - before);
}
BENCHMARK(BM_EncodeBuiltReply);

// Full materialisation of every value, for comparison with the lazy path.
void BM_DecodeReplyAllElements(benchmark::State& state) {
    SharedBytes raw = ReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        size_t n = 0;
        for (const Doc& d : m->Docs) n += d.Elements().size();
        benchmark::DoNotOptimize(n);
    }
    Report(state, raw->size(), gAllocs.load() - before);
}
BENCHMARK(BM_DecodeReplyAllElements);

// An OP_MSG insert whose "documents" sequence holds n sample documents, as a driver sends
// a write of n documents.
SharedBytes InsertBytes(int n) {
    Doc body;
    body.Append("insert", Value(std::string("people")));
    body.Append("ordered", Value(std::in_place_type<bool>, true));
    body.Append("$db", Value(std::string("test")));
    auto m = BuildMsg(5, 0, 0, body);
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) docs.push_back(SampleDoc(i));
    std::get<Msg>(m->Op).Sequences.push_back({"documents", docs});
    (void)m->resetHeadLen();
    return std::make_shared<const Bytes>(std::move(*m->toBytes()));
}

// The request path of an OP_MSG write: decode it (every document checked) and take the
// bytes it is relayed from.
void BM_DecodeRelayInsert(benchmark::State& state) {
    SharedBytes raw = InsertBytes(static_cast<int>(state.range(0)));
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        auto wire = m->UnchangedRaw();
        benchmark::DoNotOptimize(wire);
    }
    Report(state, raw->size(), gAllocs.load() - before);
}
BENCHMARK(BM_DecodeRelayInsert)->Arg(1)->Arg(100);

// A find's first batch as an OP_MSG reply: 100 documents of about 160 bytes, about 16 KB.
Doc BatchDoc(int i) {
    ObjectId id;
    for (int k = 0; k < 12; ++k) id.bytes[k] = static_cast<uint8_t>(i * 3 + k);
    Doc addr;
    addr.Append("city", Value(std::string("Springfield")));
    addr.Append("zip", Value(int32_t{10000 + i}));
    Doc d;
    d.Append("_id", Value(id));
    d.Append("name", Value(std::string("customer-") + std::to_string(1000 + i)));
    d.Append("age", Value(int32_t{20 + i % 50}));
    d.Append("score", Value(0.25 * i));
    d.Append("active", Value(std::in_place_type<bool>, i % 3 == 0));
    d.Append("tags", Value::MakeArray({Value(std::string("red")), Value(std::string("blue"))}));
    d.Append("address", Value(addr));
    return d;
}

SharedBytes CursorReplyBytes() {
    static SharedBytes raw = [] {
        std::vector<Value> batch;
        for (int i = 0; i < 100; ++i) batch.push_back(Value(BatchDoc(i)));
        Doc cursor;
        cursor.Append("firstBatch", Value::MakeArray(std::move(batch)));
        cursor.Append("id", Value(int64_t{7340932011}));
        cursor.Append("ns", Value(std::string("shop.customers")));
        Doc body;
        body.Append("cursor", Value(cursor));
        body.Append("ok", Value(1.0));
        auto m = BuildMsg(41, 7, 0, body);
        return std::make_shared<const Bytes>(std::move(*m->toBytes()));
    }();
    return raw;
}

// A driver's find as it goes to a secondary: a filter, a limit, a session and a read
// preference.
SharedBytes FindRequestBytes() {
    static SharedBytes raw = [] {
        Doc gt;
        gt.Append("$gt", Value(int32_t{30}));
        Doc filter;
        filter.Append("age", Value(gt));
        Doc lsid;
        lsid.Append("id", Value(Binary{4, std::string(16, '\x5a')}));
        Doc pref;
        pref.Append("mode", Value(std::string("secondaryPreferred")));
        Doc body;
        body.Append("find", Value(std::string("customers")));
        body.Append("filter", Value(filter));
        body.Append("limit", Value(int32_t{10}));
        body.Append("lsid", Value(lsid));
        body.Append("$readPreference", Value(pref));
        body.Append("$db", Value(std::string("shop")));
        auto m = BuildMsg(7, 0, 0, body);
        return std::make_shared<const Bytes>(std::move(*m->toBytes()));
    }();
    return raw;
}

// Elements at every depth of a message's documents, for costs per element.
size_t CountElements(const Doc& d) {
    size_t n = 0;
    for (const Element& e : d.Elements()) {
        ++n;
        if (e.Val.Is<Doc>()) n += CountElements(e.Val.As<Doc>());
        if (e.Val.Is<Array>()) n += CountElements(e.Val.As<Array>().doc);
    }
    return n;
}

void ReportElements(benchmark::State& state, const SharedBytes& raw) {
    auto m = ParseMessage(raw);
    size_t n = 0;
    for (const Doc& d : m->Docs) n += CountElements(d);
    state.counters["elements/msg"] = static_cast<double>(n);
}

// What the reply path learns today: the decoded reply and its cursor id.
void BM_ParseCursorReply(benchmark::State& state) {
    SharedBytes raw = CursorReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        auto id = m->Docs.front().GetCursorID();
        benchmark::DoNotOptimize(id);
    }
    Report(state, raw->size(), gAllocs.load() - before);
    ReportElements(state, raw);
}
BENCHMARK(BM_ParseCursorReply);

void BM_ClassifyCursorReply(benchmark::State& state) {
    SharedBytes raw = CursorReplyBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto r = ClassifyReply(*raw);
        benchmark::DoNotOptimize(r);
    }
    Report(state, raw->size(), gAllocs.load() - before);
    ReportElements(state, raw);
}
BENCHMARK(BM_ClassifyCursorReply);

// The decoded request and the keys routing asks of it.
void BM_ParseFindRequest(benchmark::State& state) {
    SharedBytes raw = FindRequestBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto m = ParseMessage(raw);
        bool find = m->Has(Message::Key::Find);
        benchmark::DoNotOptimize(find);
    }
    Report(state, raw->size(), gAllocs.load() - before);
    ReportElements(state, raw);
}
BENCHMARK(BM_ParseFindRequest);

void BM_ClassifyFindRequest(benchmark::State& state) {
    SharedBytes raw = FindRequestBytes();
    long before = gAllocs.load();
    for (auto _ : state) {
        auto r = ClassifyRequest(*raw);
        benchmark::DoNotOptimize(r);
    }
    Report(state, raw->size(), gAllocs.load() - before);
    ReportElements(state, raw);
}
BENCHMARK(BM_ClassifyFindRequest);

}  // namespace
}  // namespace pellux::internal

BENCHMARK_MAIN();
