// A replica-set stand-in for benchmarks: three members on loopback ports, isMaster
// answered with the set's topology, every other request answered with precomputed reply
// bytes in which only responseTo changes, so that it never becomes the bottleneck.
//
// The members report maxWireVersion 5 and, like a server of that version, close the
// connection on an OP_MSG. With --msg each member also listens on a second port that
// reports maxWireVersion 8 and answers an OP_MSG with the OP_MSG form of the same canned
// document (flagBits 0, one body section): the baseline paths (direct, haproxy) of the OP_MSG case
// talk to those ports, while the proxy under test is given only the wire-5 ports, so an OP_MSG it
// fails to translate ends in a closed connection rather than in a reply.
//
// With --modern it is the other way round: the members report maxWireVersion 17 and, like
// a server of 5.1 or later, take only OP_MSG and the OP_QUERY isMaster of the handshake
// (anything else closes the connection); each also listens on a second port that reports
// maxWireVersion 5 and answers the legacy forms, for the baseline paths of a case in which
// the proxy under test turns legacy requests into OP_MSG.
//
// With --tls-cert every port speaks TLS (the PEM file holds the certificate and its key),
// for the cases in which the proxies reach the members over TLS.
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_wire.hpp"

namespace {

using asio::ip::tcp;
using benchwire::Bytes;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Member {
    Bytes isMaster;        // complete OP_REPLY; responseTo patched per request
    Bytes isMasterMsg;     // the same on the OP_MSG port, with maxWireVersion 8
    Bytes isMasterModern;  // the same with maxWireVersion 17
};

// What a port speaks: the legacy protocol only (wire 5), OP_MSG besides it (wire 8), or
// OP_MSG only but the handshake (wire 17).
enum class Speaks { Legacy, Msg, MsgOnly };

struct Shared {
    Bytes canned;     // complete OP_REPLY of the chosen shape
    Bytes cannedMsg;  // the same document as a complete OP_MSG
    std::vector<Member> members;
};

Bytes cannedReply(const std::string& shape) {
    benchwire::Doc d;
    d.Sub("cursor").I64("id", 0).Str("ns", "db.c").Arr("firstBatch");
    if (shape == "batch") {
        // 100 documents of about 160 bytes: a 16 KB batch.
        std::string filler(128, 'x');
        for (int i = 0; i < 100; ++i) {
            d.Sub(std::to_string(i)).I32("_id", i).Str("a", filler).I32("n", i * 7).End();
        }
    } else {
        d.Sub("0").I32("_id", 1).Str("a", "x").End();
    }
    d.End().End().Dbl("ok", 1.0);
    return benchwire::OpReply({d.Done()});
}

Bytes isMasterReply(const std::vector<std::string>& hosts, size_t me, int32_t maxWire) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    benchwire::Doc d;
    d.Arr("hosts");
    for (size_t i = 0; i < hosts.size(); ++i) d.Str(std::to_string(i), hosts[i]);
    d.End();
    d.Str("setName", "bench").I32("setVersion", 1);
    d.Bool("ismaster", me == 0).Bool("secondary", me != 0);
    d.Str("primary", hosts[0]).Str("me", hosts[me]);
    d.I32("maxBsonObjectSize", 16777216).I32("maxMessageSizeBytes", 48000000);
    d.I32("maxWriteBatchSize", 1000).Date("localTime", now);
    d.I32("maxWireVersion", maxWire).I32("minWireVersion", 0).Bool("readOnly", false);
    d.Dbl("ok", 1.0);
    return benchwire::OpReply({d.Done()});
}

// The first key of an OP_QUERY's document (looking through a $query wrapper), lower-cased;
// empty when the message is too short to tell.
std::string firstKey(const uint8_t* m, size_t n) {
    size_t p = 20;
    while (p < n && m[p] != 0) ++p;  // collection name
    p += 1 + 8;
    for (int depth = 0; depth < 2; ++depth) {
        if (p + 5 > n) return {};
        size_t k = p + 5;
        size_t e = k;
        while (e < n && m[e] != 0) ++e;
        if (e >= n) return {};
        std::string key(reinterpret_cast<const char*>(m + k), e - k);
        if (key == "$query" && m[p + 4] == 0x03) {
            p = e + 1;
            continue;
        }
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }
    return {};
}

template <class Stream>
asio::awaitable<void> serveOn(Stream& sock, const Shared& sh, size_t me, Speaks speaks) {
    Bytes in(65536);
    size_t have = 0;
    Bytes out;
    out.reserve(65536);
    for (;;) {
        if (have == in.size()) in.resize(in.size() * 2);
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
        if (ec) co_return;
        have += n;
        size_t pos = 0;
        out.clear();
        while (have - pos >= 16) {
            int32_t len = benchwire::GetI32(in.data() + pos);
            if (len < 16 || len > 48000000) co_return;
            if (have - pos < static_cast<size_t>(len)) {
                if (static_cast<size_t>(len) > in.size()) in.resize(len);
                break;
            }
            const uint8_t* m = in.data() + pos;
            int32_t reqId = benchwire::GetI32(m + 4);
            int32_t op = benchwire::GetI32(m + 12);
            const Bytes* reply = nullptr;
            if (op == 2004) {
                const Member& mem = sh.members[me];
                const bool isMaster = firstKey(m, len) == "ismaster";
                if (speaks == Speaks::MsgOnly && !isMaster) co_return;
                reply = !isMaster                   ? &sh.canned
                        : speaks == Speaks::Msg     ? &mem.isMasterMsg
                        : speaks == Speaks::MsgOnly ? &mem.isMasterModern
                                                    : &mem.isMaster;
            } else if (op == 2005) {
                if (speaks == Speaks::MsgOnly) co_return;
                reply = &sh.canned;
            } else if (op == 2013) {
                if (speaks == Speaks::Legacy) co_return;
                reply = &sh.cannedMsg;
            } else if (speaks == Speaks::MsgOnly) {
                co_return;
            }
            // Other opcodes (unacknowledged writes, killCursors) get no reply.
            if (reply) {
                size_t at = out.size();
                out.insert(out.end(), reply->begin(), reply->end());
                benchwire::SetI32(out.data() + at + 8, reqId);
            }
            pos += len;
        }
        if (pos > 0) {
            std::memmove(in.data(), in.data() + pos, have - pos);
            have -= pos;
        }
        if (!out.empty()) {
            auto [wec, w] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
            (void)w;
            if (wec) co_return;
        }
    }
}

asio::awaitable<void> serve(tcp::socket sock, const Shared& sh, size_t me, Speaks speaks,
                            asio::ssl::context* tls) {
    std::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    if (tls == nullptr) {
        co_await serveOn(sock, sh, me, speaks);
        co_return;
    }
    asio::ssl::stream<tcp::socket&> stream(sock, *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    co_await serveOn(stream, sh, me, speaks);
}

asio::awaitable<void> listen(tcp::acceptor& acc, const Shared& sh, size_t me, Speaks speaks,
                             asio::ssl::context* tls) {
    for (;;) {
        auto [ec, sock] = co_await acc.async_accept(kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: keep serving the existing connections.
            asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(acc.get_executor(), serve(std::move(sock), sh, me, speaks, tls),
                       asio::detached);
    }
}

void usage() {
    std::fputs(
        "usage: canned_backend [--shape small|batch] [--threads N] [--members 3] [--msg|--modern]\n"
        "Serves a replica set on loopback ports and prints them as one JSON line.\n"
        "--msg: a second port per member that answers OP_MSG (msg_hosts in the line).\n"
        "--modern: the members take only OP_MSG (wire 17); a second port per member speaks\n"
        "the legacy protocol (msg_hosts in the line, for the baselines).\n"
        "--tls-cert PEM: every port speaks TLS with this certificate and key.\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string shape = "small";
    int threads = 1;
    int members = 3;
    bool msg = false;
    bool modern = false;
    std::string tlsCert;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--shape")
            shape = next();
        else if (a == "--threads")
            threads = std::atoi(next().c_str());
        else if (a == "--members")
            members = std::atoi(next().c_str());
        else if (a == "--msg")
            msg = true;
        else if (a == "--modern")
            modern = msg = true;
        else if (a == "--tls-cert")
            tlsCert = next();
        else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if ((shape != "small" && shape != "batch") || threads < 1 || members < 1) {
        usage();
        return 2;
    }

    std::unique_ptr<asio::ssl::context> tls;
    if (!tlsCert.empty()) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        std::error_code ec;
        tls->use_certificate_chain_file(tlsCert, ec);
        if (!ec) tls->use_private_key_file(tlsCert, asio::ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "canned_backend: --tls-cert %s: %s\n", tlsCert.c_str(),
                         ec.message().c_str());
            return 2;
        }
    }
    asio::io_context ioc(threads);
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> hosts, msgHosts;
    auto open = [&](std::vector<std::string>& list) {
        auto acc = std::make_unique<tcp::acceptor>(ioc);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acc->open(ep.protocol());
        acc->set_option(tcp::acceptor::reuse_address(true));
        acc->bind(ep);
        acc->listen(4096);
        list.push_back("127.0.0.1:" + std::to_string(acc->local_endpoint().port()));
        acceptors.push_back(std::move(acc));
    };
    for (int i = 0; i < members; ++i) open(hosts);
    if (msg)
        for (int i = 0; i < members; ++i) open(msgHosts);
    Shared sh;
    sh.canned = cannedReply(shape);
    sh.cannedMsg = benchwire::OpMsg(0, benchwire::ReplyDocs(sh.canned).at(0));
    for (int i = 0; i < members; ++i)
        sh.members.push_back(
            {isMasterReply(hosts, i, 5), isMasterReply(hosts, i, 8), isMasterReply(hosts, i, 17)});

    for (size_t a = 0; a < acceptors.size(); ++a) {
        size_t me = a % static_cast<size_t>(members);
        const bool second = a >= static_cast<size_t>(members);
        const Speaks speaks = modern   ? (second ? Speaks::Legacy : Speaks::MsgOnly)
                              : second ? Speaks::Msg
                                       : Speaks::Legacy;
        asio::co_spawn(ioc, listen(*acceptors[a], sh, me, speaks, tls.get()), asio::detached);
    }

    asio::signal_set sigs(ioc, SIGINT, SIGTERM);
    sigs.async_wait([](const std::error_code&, int) { ::_exit(0); });

    std::string line = "{\"hosts\": [";
    for (int i = 0; i < members; ++i) line += (i ? ", \"" : "\"") + hosts[i] + "\"";
    line += "], \"primary\": \"" + hosts[0] + "\", \"secondaries\": [";
    for (int i = 1; i < members; ++i) line += (i > 1 ? ", \"" : "\"") + hosts[i] + "\"";
    line += "]";
    if (msg) {
        line += ", \"msg_hosts\": [";
        for (int i = 0; i < members; ++i) line += (i ? ", \"" : "\"") + msgHosts[i] + "\"";
        line += "], \"msg_secondaries\": [";
        for (int i = 1; i < members; ++i) line += (i > 1 ? ", \"" : "\"") + msgHosts[i] + "\"";
        line += "], \"msg_reply_bytes\": " +
                std::to_string(modern ? sh.canned.size() : sh.cannedMsg.size());
    }
    line += ", \"shape\": \"" + shape + "\", \"reply_bytes\": " + std::to_string(sh.canned.size()) +
            ", \"pid\": " + std::to_string(::getpid()) + "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return 0;
}
