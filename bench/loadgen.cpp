// Closed-loop load generator: N connections each send a find command and wait for its
// reply, for a fixed time or a fixed number of requests; reports requests per second and
// latency percentiles as one JSON line. With --idle it opens and holds N connections.
//
// The find goes out as an OP_QUERY on "db.$cmd" (the default, --op query) or, with
// --op msg, as an OP_MSG with flagBits 0 and one body section carrying the same command
// plus "$db" and a secondaryPreferred "$readPreference", the form today's drivers send.
// In that form each connection first does what a driver does: an OP_QUERY isMaster on
// admin.$cmd whose reply must advertise maxWireVersion 6 or more (outside the measured
// requests); then every reply to the find must be an OP_MSG with flagBits 0 and a single
// body section whose document has ok 1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_wire.hpp"

namespace {

using asio::ip::tcp;
using benchwire::Bytes;
using Clock = std::chrono::steady_clock;
// With this token an awaited operation returns its error_code inside a tuple instead of throwing,
// which is why the awaits below unpack structured bindings and test the error themselves.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Log-linear histogram of nanosecond values: exact below 2^kSubBits, then 2^(kSubBits-1)
// buckets per power of two, so every recorded value is within 1/64 of its bucket.
class Histogram {
  public:
    // Seven bits make kSub 128 and kHalf 64: values up to 127 get a bucket each, larger ones are
    // grouped by their top seven bits. One more bit would halve the rounding error and double the
    // memory.
    static constexpr int kSubBits = 7;
    static constexpr uint64_t kSub = 1u << kSubBits;
    static constexpr uint64_t kHalf = kSub / 2;

    // The widest 64-bit value needs a shift of 57 and lands at index 3775, so these 3840 counters
    // cover the whole range without growing.
    Histogram() : counts_(kSub + 58 * kHalf, 0) {}

    // Takes no lock. runLoad gives each io_context its own Histogram and runs each context on one
    // thread, so a histogram has a single writer; merging waits until the threads are joined.
    void Record(uint64_t v) {
        ++counts_[index(v)];
        ++total_;
        sum_ += v;
        if (v > max_) max_ = v;
    }
    void Merge(const Histogram& o) {
        // Bucket by bucket addition works because each Histogram has the same size and the same
        // bucket limits.
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        total_ += o.total_;
        sum_ += o.sum_;
        if (o.max_ > max_) max_ = o.max_;
    }
    uint64_t Total() const { return total_; }
    uint64_t Max() const { return max_; }
    double Mean() const { return total_ ? static_cast<double>(sum_) / total_ : 0.0; }

    // The value below which the fraction q of the recorded values lies (bucket midpoint).
    uint64_t Quantile(double q) const {
        if (total_ == 0) return 0;
        // The rank counts from 1 and is rounded up: with 5 values and q 0.5, 2.5 becomes 3, the
        // middle value. A q of 0 gives rank 0, which is raised to 1 so that the scan stops at the
        // smallest occupied bucket and not at an empty bucket 0.
        uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
        if (rank == 0) rank = 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            // A midpoint can lie above everything recorded: a lone 1000 falls in the bucket 1000
            // to 1007 with midpoint 1004. Capping at max_ keeps a percentile from exceeding the
            // reported maximum.
            if (seen >= rank) return std::min(mid(i), max_);
        }
        return max_;
    }

  private:
    // Maps a value to its bucket by keeping the top seven bits as mant and dropping the shift
    // lower ones. For 1000, e is 9, shift is 3 and mant is 125, so the index is 128 + 2 * 64 + 61
    // = 317. mid must undo exactly this layout, so the two change together.
    static size_t index(uint64_t v) {
        if (v < kSub) return static_cast<size_t>(v);
        int e = std::bit_width(v) - 1;  // >= kSubBits
        int shift = e - (kSubBits - 1);
        uint64_t mant = v >> shift;  // in [kHalf, kSub)
        size_t i = kSub + static_cast<size_t>(shift - 1) * kHalf + (mant - kHalf);
        return std::min(i, static_cast<size_t>(kSub + 58 * kHalf - 1));
    }
    // Inverse of index, returning the middle of the bucket. For 317 the offset is 189, which gives
    // shift 3 and mant 125, so the bucket starts at 1000 and the result is 1004.
    static uint64_t mid(size_t i) {
        if (i < kSub) return i;
        size_t shift = (i - kSub) / kHalf + 1;
        uint64_t mant = (i - kSub) % kHalf + kHalf;
        uint64_t lo = mant << shift;
        return lo + ((uint64_t{1} << shift) >> 1);
    }
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0, sum_ = 0, max_ = 0;
};

// Settings from the command line. The defaults apply to options that are not given, except that
// port 0 means unset and is refused by main.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int conns = 1;
    double duration = 5.0;
    double warmup = 0.5;
    long requests = 0;  // fixed count instead of a duration when > 0
    int threads = 1;
    long idle = 0;
    double hold = 0;  // seconds to hold idle connections; 0 = until killed
    std::vector<std::string> bindIps;
    std::string label;
    bool msg = false;   // --op msg
    std::string tlsCA;  // --tls-ca: speak TLS, trusting this CA file
};

// State shared by the connections on all threads. opt, request and the two time points are filled
// in before the threads start and only read afterwards; the counters that change during the run
// are atomic, and firstError is guarded by mu.
struct Run {
    Options opt;
    Bytes request;
    Clock::time_point measureFrom, stopAt;
    std::atomic<long> remaining{0};
    std::atomic<long> errors{0};
    std::atomic<long> replyBytes{0};
    std::string firstError;
    std::mutex mu;
    void error(const std::string& e) {
        errors.fetch_add(1);
        std::lock_guard l(mu);
        // Only the first message is kept, since one cause often fails many connections at once;
        // the errors counter still shows how many there were.
        if (firstError.empty()) firstError = e;
    }
};

// Makes text fit between JSON quotes: quotes and backslashes get a backslash, control characters
// are dropped rather than escaped, and bytes from 0x20 up pass through unchanged.
std::string jsonEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) o += c;
    }
    return o;
}

// Empty when the complete message m (n bytes) is an OP_MSG reply of the expected form,
// otherwise what is wrong with it.
std::string checkMsgReply(const uint8_t* m, size_t n) {
    // Reads the header without checking n, so a caller must pass at least 16 bytes; exchange
    // refuses shorter lengths before it gets here.
    int32_t op = benchwire::GetI32(m + 12);
    if (op != 2013) return "opcode " + std::to_string(op) + ", not OP_MSG";
    // The smallest acceptable message is 16 bytes of header, 4 of flags, 1 for the section kind
    // and 5 for an empty document.
    if (n < 21 + 5) return "OP_MSG too short";
    int32_t flags = benchwire::GetI32(m + 16);
    if (flags != 0) return "flagBits " + std::to_string(flags);
    if (m[20] != 0) return "first section of kind " + std::to_string(m[20]);
    size_t body = static_cast<size_t>(benchwire::GetI32(m + 21));
    // The body must end exactly where the message does. A body of 38 bytes needs n to be 59; a
    // second section makes n larger. A negative length cannot match either, because after the
    // conversion to size_t the sum never equals n.
    if (21 + body != n) return "more than one body section, or a body of the wrong length";
    if (!benchwire::OkIsOne(m + 21, body)) return "body without ok 1";
    return {};
}

// The connection's opening isMaster in the OP_MSG form: empty when the reply lets a
// driver speak OP_MSG, otherwise what is wrong.
template <class Stream>
asio::awaitable<std::string> handshake(Stream& sock) {
    benchwire::Doc cmd;
    cmd.I32("isMaster", 1);
    cmd.Sub("client").Sub("driver").Str("name", "pellux-loadgen").Str("version", "1").End().End();
    // Request id -1 cannot be confused with the ids of the measured requests, which exchange
    // counts up from 1.
    Bytes req = benchwire::OpQuery(-1, 4, "admin.$cmd", cmd.Done());
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
    (void)w;
    if (wec) co_return "write: " + wec.message();
    Bytes in(16);
    auto [rec, r] = co_await asio::async_read(sock, asio::buffer(in), kTuple);
    (void)r;
    if (rec) co_return "read: " + rec.message();
    int32_t len = benchwire::GetI32(in.data());
    // 36 bytes are the header plus the 20 bytes of fixed OP_REPLY fields that precede the
    // document. The check has to come before the resize: a smaller length would make the size of
    // the second read or the document size wrap around, and a huge one would allocate that much
    // memory.
    if (len < 36 || len > 48000000) co_return "bad reply length " + std::to_string(len);
    in.resize(static_cast<size_t>(len));
    auto [bec, b] =
        co_await asio::async_read(sock, asio::buffer(in.data() + 16, in.size() - 16), kTuple);
    (void)b;
    if (bec) co_return "read: " + bec.message();
    // Offset 8 is responseTo and offset 12 the opcode, where 1 is OP_REPLY. Both are checked
    // before the document is located, as the offset 36 holds for that opcode only.
    if (benchwire::GetI32(in.data() + 8) != -1) co_return "reply does not answer the isMaster";
    if (benchwire::GetI32(in.data() + 12) != 1) co_return "isMaster answered without OP_REPLY";
    const uint8_t* doc = in.data() + 36;
    size_t n = in.size() - 36;
    benchwire::Field f;
    int64_t wire = 0;
    if (!benchwire::OkIsOne(doc, n)) co_return "isMaster without ok 1";
    if (!benchwire::FindField(doc, n, "maxWireVersion", &f) || !benchwire::FieldInt(f, &wire))
        co_return "isMaster without maxWireVersion";
    // Servers announce OP_MSG support with wire version 6, so a lower number means the measured
    // finds could not be sent in this form.
    if (wire < 6) co_return "isMaster advertises maxWireVersion " + std::to_string(wire);
    co_return std::string();
}

// Declared ahead because client uses it for two stream types, the plain socket and the TLS stream
// over it.
template <class Stream>
asio::awaitable<void> exchange(Run& run, Histogram& hist, std::atomic<long>& done, Stream& sock);

// One connection from connect to close. It runs on the executor it was spawned on, so its socket,
// buffers and histogram are touched by one thread only. A failure is recorded in run and ends this
// connection while the others go on.
asio::awaitable<void> client(Run& run, Histogram& hist, std::atomic<long>& done,
                             asio::ssl::context* tls) {
    auto exec = co_await asio::this_coro::executor;
    tcp::socket sock(exec);
    // make_address parses a numeric IP address; host names are not resolved.
    tcp::endpoint ep(asio::ip::make_address(run.opt.host), run.opt.port);
    auto [cec] = co_await sock.async_connect(ep, kTuple);
    if (cec) {
        run.error("connect: " + cec.message());
        co_return;
    }
    std::error_code ignore;
    // Turns off Nagle's algorithm, which could hold back a small write and add to the measured
    // latency. Failure is ignored because the exchange works without it.
    sock.set_option(tcp::no_delay(true), ignore);
    if (tls == nullptr) {
        co_await exchange(run, hist, done, sock);
        co_return;
    }
    // The TLS stream only refers to sock, so sock must outlive it. Both live in this coroutine's
    // frame, and the stream, declared later, is destroyed first.
    asio::ssl::stream<tcp::socket&> stream(sock, *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
        run.error("tls handshake: " + hec.message());
        co_return;
    }
    co_await exchange(run, hist, done, stream);
}

// The closed loop of one connection: the next request goes out only after the previous reply has
// been read whole and checked. Any error returns, and the connection is not reopened, so the
// remaining ones carry the load from then on.
template <class Stream>
asio::awaitable<void> exchange(Run& run, Histogram& hist, std::atomic<long>& done, Stream& sock) {
    if (run.opt.msg) {
        std::string bad = co_await handshake(sock);
        if (!bad.empty()) {
            run.error("handshake: " + bad);
            co_return;
        }
    }
    // A private copy, because the request id is patched in place before each send while other
    // threads use run.request for their own connections.
    Bytes req = run.request;
    Bytes in(65536);
    int32_t reqId = 0;
    for (;;) {
        auto now = Clock::now();
        if (run.opt.requests > 0) {
            // fetch_sub returns the value before the subtraction, so it hands out tickets. With 2
            // left and three connections asking, they see 2, 1 and 0, and the third stops. Going
            // below zero does no harm. A ticket whose request fails is not handed out again.
            if (run.remaining.fetch_sub(1) <= 0) break;
        } else if (now >= run.stopAt) {
            break;
        }
        // Bytes 4 to 7 hold requestID. A new number for each request lets the check after the read
        // tell this reply from a stale one.
        benchwire::SetI32(req.data() + 4, ++reqId);
        auto t0 = Clock::now();
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
        (void)w;
        if (wec) {
            run.error("write: " + wec.message());
            co_return;
        }
        size_t have = 0;
        // Until the header has arrived, only its 16 bytes are needed; then need becomes the full
        // message length. For a 100 byte reply arriving as 60 and 40 bytes, the first read raises
        // need to 100 and the second ends the loop.
        size_t need = 16;
        bool headerSeen = false;
        while (have < need) {
            auto [rec, n] = co_await sock.async_read_some(
                asio::buffer(in.data() + have, in.size() - have), kTuple);
            if (rec) {
                run.error("read: " + rec.message());
                co_return;
            }
            have += n;
            if (!headerSeen && have >= 16) {
                headerSeen = true;
                int32_t len = benchwire::GetI32(in.data());
                if (len < 16 || len > 48000000) {
                    run.error("bad reply length " + std::to_string(len));
                    co_return;
                }
                need = static_cast<size_t>(len);
                // Growing keeps the bytes already read, and the buffer stays large for later
                // replies. It also keeps have below in.size() while the loop runs, so a read is
                // never asked for zero bytes.
                if (need > in.size()) in.resize(need);
            }
        }
        // Taken before the reply is checked, so the cost of the checks stays out of the latency.
        auto t1 = Clock::now();
        // Reads take whatever is available, so have can exceed need. With one request outstanding,
        // extra bytes belong to no request and count as an error.
        if (have != need || benchwire::GetI32(in.data() + 8) != reqId) {
            run.error("reply does not answer request " + std::to_string(reqId));
            co_return;
        }
        if (run.opt.msg) {
            std::string bad = checkMsgReply(in.data(), need);
            if (!bad.empty()) {
                run.error("reply to request " + std::to_string(reqId) + ": " + bad);
                co_return;
            }
        }
        // Counts each accepted reply, including those of the warmup, so reply_bytes can cover more
        // replies than the requests figure. Relaxed order is enough because the total is read
        // after the threads are joined.
        run.replyBytes.fetch_add(static_cast<long>(need), std::memory_order_relaxed);
        // In a timed run only a request that lies wholly inside the window counts. With the
        // default warmup and duration that is 0.5 to 5.5 seconds after start; a request still open
        // at the end is finished but left out. With a fixed count, each successful one is
        // recorded.
        if (run.opt.requests > 0 || (t0 >= run.measureFrom && t1 <= run.stopAt)) {
            hist.Record(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
            done.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Builds the request once, spreads the connections over the threads, waits for all of them and
// prints one merged result. Returns 0 without errors, 1 when any connection reported one and 2
// when the CA file cannot be loaded.
int runLoad(Options opt) {
    Run run;
    run.opt = opt;
    if (opt.msg) {
        benchwire::Doc cmd;
        // OP_MSG has no collection name field, so the database travels as $db in the command; the
        // OP_QUERY form names it in db.$cmd instead.
        cmd.Str("find", "c").Sub("filter").End().Str("$db", "db");
        cmd.Sub("$readPreference").Str("mode", "secondaryPreferred").End();
        run.request = benchwire::OpMsg(0, cmd.Done());
    } else {
        benchwire::Doc cmd;
        cmd.Str("find", "c").Sub("filter").End();
        run.request = benchwire::OpQuery(0, 4, "db.$cmd", cmd.Done());
    }
    run.remaining = opt.requests;

    // More threads than connections would leave some idle, so 8 threads for 3 connections become
    // 3, and zero or less becomes 1.
    int threads = std::max(1, std::min(opt.threads, opt.conns));
    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<Histogram> hists(threads);
    std::atomic<long> done{0};
    // The clock starts before any connection is opened, so connects and handshakes use up warmup
    // time, and in a run with a fixed count they are part of the reported seconds.
    auto start = Clock::now();
    run.measureFrom = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(opt.warmup));
    run.stopAt = run.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(opt.duration));
    for (int t = 0; t < threads; ++t) iocs.push_back(std::make_unique<asio::io_context>(1));
    std::unique_ptr<asio::ssl::context> tls;
    if (!opt.tlsCA.empty()) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        std::error_code ec;
        tls->load_verify_file(opt.tlsCA, ec);
        if (ec) {
            std::fprintf(stderr, "loadgen: --tls-ca %s: %s\n", opt.tlsCA.c_str(),
                         ec.message().c_str());
            return 2;
        }
        // Makes the handshake fail unless the server's certificate chain leads to a CA from the
        // loaded file.
        tls->set_verify_mode(asio::ssl::verify_peer);
    }
    // Connection i uses the same index for its context and its histogram; this pairing is what
    // lets Record go without a lock. Nothing runs yet, as the coroutines start only once run is
    // called on their context.
    for (int i = 0; i < opt.conns; ++i)
        asio::co_spawn(*iocs[i % threads], client(run, hists[i % threads], done, tls.get()),
                       asio::detached);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { iocs[t]->run(); });
    // The calling thread serves context 0. run returns when the context has no work left, that is,
    // when all its connections have ended.
    iocs[0]->run();
    for (auto& th : pool) th.join();
    auto end = Clock::now();

    Histogram h;
    for (auto& x : hists) h.Merge(x);
    // A timed run divides by the nominal window, which matches the filter in exchange; a fixed
    // count divides by the time actually taken.
    double secs =
        opt.requests > 0 ? std::chrono::duration<double>(end - start).count() : opt.duration;
    auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"label\": \"%s\", \"target\": \"%s:%u\", \"conns\": %d, \"seconds\": %.3f, "
                  "\"requests\": %llu, \"rps\": %.1f, \"errors\": %ld, \"mean_us\": %.1f, "
                  "\"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, "
                  "\"max_us\": %.1f, \"reply_bytes\": %ld, \"first_error\": \"%s\"}\n",
                  jsonEscape(opt.label).c_str(), opt.host.c_str(), opt.port, opt.conns, secs,
                  static_cast<unsigned long long>(h.Total()),
                  secs > 0 ? static_cast<double>(h.Total()) / secs : 0.0, run.errors.load(),
                  h.Mean() / 1000.0, us(h.Quantile(0.50)), us(h.Quantile(0.90)),
                  us(h.Quantile(0.99)), us(h.Quantile(0.999)), us(h.Max()), run.replyBytes.load(),
                  jsonEscape(run.firstError).c_str());
    std::fputs(buf, stdout);
    std::fflush(stdout);
    return run.errors.load() == 0 ? 0 : 1;
}

// Opens opt.idle connections, at most 256 connects in flight, then holds them.
int runIdle(Options opt) {
    asio::io_context ioc(1);
    std::vector<std::unique_ptr<tcp::socket>> socks;
    socks.reserve(opt.idle);
    std::atomic<long> ok{0}, failed{0};
    std::string firstError;
    // A plain counter suffices for 256 workers: they all run on this thread, and a coroutine is
    // only suspended at a co_await, never between reading next and raising it.
    long next = 0;
    tcp::endpoint ep(asio::ip::make_address(opt.host), opt.port);
    std::vector<asio::ip::address> sources;
    for (const auto& s : opt.bindIps) sources.push_back(asio::ip::make_address(s));

    // The coroutines reach the captured variables through this closure object, so it must stay
    // alive until ioc.run returns. Calling a temporary lambda instead would leave them with a
    // dangling pointer.
    auto worker = [&]() -> asio::awaitable<void> {
        for (;;) {
            long i = next++;
            // Each index is tried once and a failure is not retried, so idle_open and errors add
            // up to idle_requested.
            if (i >= opt.idle) co_return;
            auto s = std::make_unique<tcp::socket>(ioc);
            std::error_code ec;
            s->open(tcp::v4(), ec);
            if (!ec && !sources.empty()) {
                // Defer the port choice to connect time so each source address offers
                // the whole ephemeral range per destination.
                int one = 1;
                ::setsockopt(s->native_handle(), IPPROTO_IP, 24 /* IP_BIND_ADDRESS_NO_PORT */, &one,
                             sizeof one);
                // Source addresses are used in turn: with two of them, connection 5 binds to the
                // second. Port 0 leaves the choice to the system.
                s->bind(tcp::endpoint(sources[static_cast<size_t>(i) % sources.size()], 0), ec);
            }
            if (!ec) std::tie(ec) = co_await s->async_connect(ep, kTuple);
            if (ec) {
                if (firstError.empty()) firstError = ec.message();
                failed.fetch_add(1);
                continue;
            }
            ok.fetch_add(1);
            // Keeping the socket in socks is what holds the connection open; a failed one is
            // closed when s goes out of scope.
            socks.push_back(std::move(s));
        }
    };
    for (int w = 0; w < 256; ++w) asio::co_spawn(ioc, worker(), asio::detached);
    ioc.run();
    ioc.restart();

    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"label\": \"%s\", \"target\": \"%s:%u\", \"idle_requested\": %ld, "
                  "\"idle_open\": %ld, \"errors\": %ld, \"first_error\": \"%s\"}\n",
                  jsonEscape(opt.label).c_str(), opt.host.c_str(), opt.port, opt.idle, ok.load(),
                  failed.load(), jsonEscape(firstError).c_str());
    std::fputs(buf, stdout);
    // Needed because the process now sleeps, perhaps until it is killed: output to a pipe is
    // buffered and would otherwise not reach the reader.
    std::fflush(stdout);

    // Hold until the time is up or the process is killed.
    if (opt.hold > 0) {
        ::usleep(static_cast<useconds_t>(opt.hold * 1e6));
    } else {
        // pause returns after a signal handler has run, hence the loop.
        for (;;) ::pause();
    }
    return failed.load() == 0 ? 0 : 1;
}

void usage() {
    std::fputs(
        "usage: loadgen --port P [--host 127.0.0.1] [--conns N] [--duration S] [--warmup S]\n"
        "               [--requests N] [--threads N] [--label TEXT] [--op query|msg]\n"
        "               [--tls-ca CA.pem]  (speak TLS, verifying the server against CA.pem)\n"
        "       loadgen --port P --idle N [--bind-ips 127.0.0.2,127.0.0.3] [--hold S]\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not read it as an option. A missing value prints the usage and exits with 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host")
            opt.host = next();
        else if (a == "--port")
            opt.port = static_cast<uint16_t>(std::atoi(next().c_str()));
        else if (a == "--conns")
            opt.conns = std::atoi(next().c_str());
        else if (a == "--duration")
            opt.duration = std::atof(next().c_str());
        else if (a == "--warmup")
            opt.warmup = std::atof(next().c_str());
        else if (a == "--requests")
            opt.requests = std::atol(next().c_str());
        else if (a == "--threads")
            opt.threads = std::atoi(next().c_str());
        else if (a == "--idle")
            opt.idle = std::atol(next().c_str());
        else if (a == "--hold")
            opt.hold = std::atof(next().c_str());
        else if (a == "--label")
            opt.label = next();
        else if (a == "--tls-ca")
            opt.tlsCA = next();
        else if (a == "--op") {
            std::string op = next();
            if (op != "query" && op != "msg") {
                usage();
                return 2;
            }
            opt.msg = op == "msg";
        } else if (a == "--bind-ips") {
            std::string list = next();
            size_t p = 0;
            // Splits at commas and skips empty parts. For a,b the parts start at 0 and 2, and p
            // then becomes 4, past the size of 3, which ends the loop. Allowing p to equal the
            // size is harmless, as that part is empty.
            while (p <= list.size()) {
                size_t c = list.find(',', p);
                if (c == std::string::npos) c = list.size();
                if (c > p) opt.bindIps.push_back(list.substr(p, c - p));
                p = c + 1;
            }
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // The port has no usable default, and text that is not a number also becomes 0 through atoi,
    // so both cases end here.
    if (opt.port == 0 || opt.conns < 1) {
        usage();
        return 2;
    }
    if (opt.requests > 0) opt.warmup = 0;
    // Idle mode takes precedence over a load run. It reads only the address, label, bind-ips, idle
    // and hold options; the others have no effect there.
    if (opt.idle > 0) return runIdle(opt);
    return runLoad(opt);
}
