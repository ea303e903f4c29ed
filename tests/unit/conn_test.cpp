// A member connection's reads and writes under its deadline, against a loopback peer
// that this test controls: bytes delivered, end of stream, and the time-outs of a silent
// peer and of one that stops reading.
#include "connection/conn.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>
#include <vector>

#include "run_awaitable.hpp"

using namespace pellux;
using namespace pellux::connection;

namespace {

class ConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(ioc);
        // Small buffers on both ends, so a peer that does not read stalls a write soon.
        client.open(asio::ip::tcp::v4());
        client.set_option(asio::socket_base::send_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        peer.set_option(asio::socket_base::receive_buffer_size(4096));
        port = acceptor.local_endpoint().port();
        conn.emplace(std::move(client), std::chrono::seconds(30), nullptr);
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return test::RunAwaitable(ioc, std::move(aw));
    }

    std::string peerText() const { return "127.0.0.1:" + std::to_string(port); }

    asio::io_context ioc;
    asio::ip::tcp::socket peer{ioc};
    uint16_t port = 0;
    std::optional<wrapConn> conn;
};

TEST_F(ConnTest, ReadSomeReturnsWhatThePeerSentThenEndOfStream) {
    const std::string sent = "reply bytes";
    asio::write(peer, asio::buffer(sent));
    std::vector<uint8_t> buf(64);
    auto got = run(conn->ReadSome(buf.data(), buf.size()));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got)), sent);

    peer.close();
    auto end = run(conn->ReadSome(buf.data(), buf.size()));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrKind::Eof);
}

TEST_F(ConnTest, ALongReplyIsReadAcrossSeveralReadsInOrder) {
    std::vector<uint8_t> sent(10000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    asio::write(peer, asio::buffer(sent));
    std::vector<uint8_t> got;
    while (got.size() < sent.size()) {
        std::vector<uint8_t> buf(4096);
        auto r = run(conn->ReadSome(buf.data(), buf.size()));
        ASSERT_TRUE(r) << r.error().text;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    EXPECT_EQ(got, sent);
    // Nothing more is waiting: the next read waits, and the deadline ends it.
    conn->SetDeadline(wrapConn::Clock::now() + std::chrono::milliseconds(50));
    uint8_t b[16];
    auto more = run(conn->ReadSome(b, sizeof b));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind, ErrKind::Timeout);
}

TEST_F(ConnTest, ReadSomeWaitsForBytesThatArriveLater) {
    asio::steady_timer later(ioc, std::chrono::milliseconds(50));
    later.async_wait([&](std::error_code) { asio::write(peer, asio::buffer("xyz", 3)); });
    std::vector<uint8_t> buf(8);
    auto got = run(conn->ReadSome(buf.data(), buf.size()));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, 3u);
}

TEST_F(ConnTest, DeadlinesEndASilentReadAndAStalledWrite) {
    std::vector<uint8_t> buf(64);
    conn->SetDeadline(wrapConn::Clock::now() + std::chrono::milliseconds(100));
    auto read = run(conn->ReadSome(buf.data(), buf.size()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrKind::Timeout);
    EXPECT_EQ(read.error().text, "read tcp " + peerText() + ": i/o timeout");

    // The peer reads nothing: the write fills both buffers and then waits until the
    // deadline.
    std::vector<uint8_t> big(8 << 20, 0x5a);
    conn->SetDeadline(wrapConn::Clock::now() + std::chrono::milliseconds(200));
    auto write = run(conn->WriteAll(big));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, ErrKind::Timeout);
    EXPECT_EQ(write.error().text, "write tcp " + peerText() + ": i/o timeout");
}

}  // namespace
