// Self-update: reading the latest version and the published digest from the registry
// document, the file digest, and the verified staging of a release served by a tiny
// loopback HTTP server.
#include "release/update.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "build_info.hpp"

namespace {

using namespace pellux::release;
using pellux::ErrKind;

// SHA-256 digests of well-known inputs, as SRI texts.
const std::string kDigestAbc = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kDigestEmpty = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string kDigestMillionA = "sha256-zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA=";

// The name depends on the system the tests are built for, so documents and download paths below
// are put together from it and not from a fixed file name.
const std::string kReleaseFile = std::string("pellux-") + pellux::build::kOS;

// ---- registry document ----

TEST(LatestFromDocument, Table) {
    struct Case {
        const char* doc;
        const char* latest;
    };
    // A value starts right after the opening quote of "latest" and needs one character before the
    // closing quote and brace. With "latest":""}} the text left is "}} and no end follows a first
    // character, so the result is empty. With "latest":""}"}} the quote and brace are taken as the
    // value, because another quote and brace come directly after them.
    const Case cases[] = {
        {R"({"name":"pelluxd","dist-tags":{"latest":"2.2.0"},"versions":{}})", "2.2.0"},
        {R"({"dist-tags":{"latest":"2.1.1"}})", "2.1.1"},
        {R"({"dist-tags":{"latest":"2.0.0-rc.1+b7"}})", "2.0.0-rc.1+b7"},
        // Another tag before "latest": the compact pattern does not match.
        {R"({"dist-tags":{"beta":"3.0.0","latest":"2.2.0"}})", ""},
        // Not the compact form the registry sends.
        {R"({"dist-tags": {"latest": "2.2.0"}})", ""},
        {R"({"dist-tags":{"latest":"2.2.0" }})", ""},
        // No "dist-tags" at all, an empty version, a line break inside the version.
        {R"({"name":"pelluxd","versions":{"2.2.0":{}}})", ""},
        {R"({"dist-tags":{"latest":""}})", ""},
        {"{\"dist-tags\":{\"latest\":\"2.2\n.0\"}}", ""},
        {"", ""},
        // The first match wins.
        {R"({"dist-tags":{"latest":"2.2.0"},"x":{"dist-tags":{"latest":"9.9.9"}}})", "2.2.0"},
        // A tag after "latest": the group runs to the first quote followed by a brace.
        {R"({"dist-tags":{"latest":"2.2.0","next":"3.0.0"}})", R"(2.2.0","next":"3.0.0)"},
        // A line break (\n or \r) before the end rules out that place; a later one may match.
        {"{\"dist-tags\":{\"latest\":\"2.2\r.0\"}}", ""},
        {"{\"dist-tags\":{\"latest\":\"1\n\"}},{\"dist-tags\":{\"latest\":\"2.2.0\"}}", "2.2.0"},
        // The value is one character at least, and the shortest that ends in a quote
        // and a brace.
        {R"({"dist-tags":{"latest":""}"}})", R"("})"},
        {R"({"dist-tags":{"latest":"a"}"}})", "a"},
        {R"({"dist-tags":{"latest":"2.2.0")", ""},
        {R"("dist-tags":{"latest":"x"})", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(LatestFromDocument(c.doc), c.latest) << c.doc;
}

// A value far longer than any version: the scan must get through it whole, without the
// deep recursion a backtracking regular expression needs for it.
TEST(LatestFromDocument, HundredKilobyteValue) {
    // The value is 102400 characters long. The two documents after it make the scan run the same
    // distance and then fail, once at the end of the text and once at a line break, with no later
    // place to match.
    const std::string value(100 * 1024, '7');
    const std::string doc = R"({"name":"pelluxd","dist-tags":{"latest":")" + value + R"("}})";
    EXPECT_EQ(LatestFromDocument(doc), value);
    // The same length with no closing quote and brace, and with a line break at its end.
    EXPECT_EQ(LatestFromDocument(R"({"dist-tags":{"latest":")" + value), "");
    EXPECT_EQ(LatestFromDocument(R"({"dist-tags":{"latest":")" + value + "\n\"}}"), "");
}

// The version serves both as the latest tag and as the key under "versions". digestsJson is pasted
// in unquoted, so a caller can pass an object, an array or a value of the wrong type and still get
// a document that parses.
std::string docWithDigests(const std::string& version, const std::string& digestsJson) {
    return R"({"dist-tags":{"latest":")" + version + R"("},"versions":{")" + version +
           R"(":{"name":"pelluxd","pelluxDigests":)" + digestsJson + "}}}";
}

TEST(PublishedDigest, FoundForThisSystemsReleaseFile) {
    // A second entry for another system shows that the digest is picked by release file name and
    // not by its position or by being the sole one.
    std::string doc = docWithDigests(
        "2.2.0", R"({")" + kReleaseFile + R"(":")" + kDigestAbc + R"(","pellux-other":"x"})");
    auto d = PublishedDigest(doc, "2.2.0");
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, kDigestAbc);
}

TEST(PublishedDigest, FailuresTable) {
    struct Case {
        std::string doc;
        std::string needle;  // part of the error text
    };
    const std::string v = "2.2.0";
    const Case cases[] = {
        {"not json", "not JSON"},
        {"[1,2]", "not JSON"},
        {R"({"dist-tags":{"latest":"2.2.0"}})", "no entry"},
        {R"({"versions":{"2.1.9":{}}})", "no entry"},
        {R"({"versions":{"2.2.0":{"name":"pelluxd"}}})", "publishes no digest for " + kReleaseFile},
        {docWithDigests(v, R"({"pellux-elsewhere":")" + kDigestAbc + R"("})"),
         "publishes no digest"},
        {docWithDigests(v, R"({")" + kReleaseFile + R"(":42})"), "publishes no digest"},
        {docWithDigests(v, R"([")" + kDigestAbc + R"("])"), "publishes no digest"},
        {docWithDigests(v, R"({")" + kReleaseFile + R"(":"sha512-abc"})"), "unsupported digest"},
        {docWithDigests(v, R"({")" + kReleaseFile + R"(":"ungWv48Bz"})"), "unsupported digest"},
        // Only the exact form of a SHA-256 digest; registry text goes into the error quoted.
        {docWithDigests(v, R"({")" + kReleaseFile + R"(":"sha256-x"})"),
         R"(unsupported digest "sha256-x")"},
        {docWithDigests(v, R"({")" + kReleaseFile + R"(":")" + kDigestAbc + R"(x"})"),
         "unsupported digest"},
        {docWithDigests(v, R"({")" + kReleaseFile +
                               R"(":"sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0\n"})"),
         R"(unsupported digest "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0\n")"},
        {docWithDigests(v, R"({")" + kReleaseFile +
                               R"(":"sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOW\u0000qctBD/YfIAFa0="})"),
         R"(unsupported digest "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOW\x00qctBD/YfIAFa0=")"},
    };
    for (const auto& c : cases) {
        auto d = PublishedDigest(c.doc, v);
        ASSERT_FALSE(d) << c.doc;
        EXPECT_NE(d.error().text.find(c.needle), std::string::npos)
            << c.doc << " -> " << d.error().text;
        // Whatever the cause, the message also has to name the version that was asked for.
        EXPECT_NE(d.error().text.find("2.2.0"), std::string::npos) << d.error().text;
    }
}

TEST(CheckVersion, Table) {
    struct Case {
        std::string v;
        const char* why;  // part of the reason; null when usable
    };
    const char* kChars = "a character other than";
    // Length and characters decide, not the shape of a version, so V10.0 and .2.2.0 pass. The
    // limit lies between 64 and 65 characters. The row with a quote and a comma resembles what
    // LatestFromDocument returns when another tag follows "latest", so such a result is stopped
    // here. The last row passes its length of 4 because a string built from the bare literal would
    // end at the NUL and become the usable 2.2.
    const Case cases[] = {
        {"2.2.0", nullptr},
        {"2.0.0-rc.1+b7", nullptr},
        {"V10.0", nullptr},
        {".2.2.0", nullptr},
        {std::string(64, '1'), nullptr},
        {"", "empty"},
        {std::string(65, '1'), "more than 64 characters"},
        {std::string(100 * 1024, '7'), "more than 64 characters"},
        {"10.0.0_x", kChars},
        {"../etc", kChars},
        {"2.2.0/../../x", kChars},
        {"2.2.0\n", kChars},
        {"2.2.0\x1b[2K", kChars},
        {"a b", kChars},
        {"2.2.0\",\"next", kChars},
        {"2.2.\xc3\xa9", kChars},
        {std::string("2.2\0", 4), kChars},
    };
    for (const auto& c : cases) {
        auto st = CheckVersion(c.v);
        // UsableVersion and CheckVersion must agree on every row. The printed value is cut to 80
        // characters because one row is 100 KiB long.
        EXPECT_EQ(UsableVersion(c.v), c.why == nullptr) << '"' << c.v.substr(0, 80) << '"';
        if (c.why == nullptr) {
            EXPECT_TRUE(st) << c.v;
        } else {
            ASSERT_FALSE(st) << c.v.substr(0, 80);
            EXPECT_NE(st.error().text.find(c.why), std::string::npos) << st.error().text;
        }
    }
}

TEST(ShowVersion, QuotedAndCut) {
    struct Case {
        std::string v, shown;
    };
    // The cut counts bytes of the input before escaping. In the last row 63 sevens and the line
    // break make up the 64 bytes kept, though the break is shown as two characters, and the total
    // is 63 + 1 + 10 = 74. Exactly 64 bytes are shown whole, with no size after them.
    const Case cases[] = {
        {"2.2.0", "\"2.2.0\""},
        {"2.2.0\nforged line", "\"2.2.0\\nforged line\""},
        {std::string(64, '7'), '"' + std::string(64, '7') + '"'},
        {std::string(100000, '7'), '"' + std::string(64, '7') + "\"... (100000 bytes)"},
        {std::string(63, '7') + "\n" + std::string(10, '7'),
         '"' + std::string(63, '7') + "\\n\"... (74 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShowVersion(c.v), c.shown);
}

// ---- files ----

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a pointer to a literal. On failure path_ stays empty, which tests
        // check before they use the directory.
        char tmpl[] = "/tmp/pellux-update-test.XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (p != nullptr) path_ = p;
    }
    ~TempDir() {
        // rmdir removes an empty directory only, so the entries go first. unlink takes a symlink
        // itself and not its target, and it does not remove subdirectories, so tests should create
        // plain entries here.
        for (const auto& n : Entries()) ::unlink((path_ + "/" + n).c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Lists names of whatever kind, hidden ones included, so a temporary file left by a download
    // shows up as well. The set makes comparisons independent of the order readdir gives.
    std::set<std::string> Entries() const {
        std::set<std::string> out;
        DIR* d = ::opendir(path_.c_str());
        if (d == nullptr) return out;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        ::closedir(d);
        return out;
    }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also shows that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and rewrites the existing file, which keeps its inode; the tests that change a staged
// file in place depend on this. The stream is flushed and closed on return, so the content can be
// read back at once.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

TEST(FileDigest, KnownVectorsWholeFileWhateverTheOffset) {
    struct Case {
        std::string content;
        std::string digest;
    };
    const Case cases[] = {
        {"abc", kDigestAbc},
        {"", kDigestEmpty},
        {std::string(1000000, 'a'), kDigestMillionA},  // more than one read buffer
    };
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto& c : cases) {
        std::string path = dir.path() + "/f";
        // The same name is reused, so the empty row truncates the file left by the row before it.
        writeFile(path, c.content);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::lseek(fd, 0, SEEK_END);  // the digest covers the file, not what is left of it
        auto d = FileDigest(fd);
        ::close(fd);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(*d, c.digest) << c.content.size() << " bytes";
    }
    // A descriptor that cannot be read gives an error and not the digest of empty input.
    EXPECT_FALSE(FileDigest(-1));
}

// ---- a tiny HTTP server on loopback ----

// Serves fixed answers by path, one connection at a time, and closes each connection
// after its answer. A route may announce more body bytes than it sends (a download cut
// half-way).
class TinyHttp {
  public:
    // Tests fill this by position, as in {200, "abc", 0}, so the order of the fields matters;
    // fields left out keep their defaults.
    struct Route {
        int status = 200;
        std::string body;
        size_t announced = 0;   // Content-Length to announce; 0: the body's size
        bool noLength = false;  // no Content-Length: the end of the connection ends the body
        bool stall = false;     // after the body, hold the connection until the client leaves
    };

    // Binding to port 0 lets the kernel pick a free port, which getsockname then reports for
    // base(). The socket already listens before the thread starts, so an early client waits in the
    // backlog instead of being refused. If bind or listen fails, no thread is started and port_
    // stays 0.
    TinyHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttp() {
        // The flag is set before the shutdown, which wakes a blocked accept4; serve then sees the
        // failure together with the flag and returns. The descriptor is closed after the join, so
        // the thread cannot call accept4 on a number that has been closed or reused.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // There is no thread to join when the constructor returned early.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void Set(const std::string& path, Route r) {
        // The test thread changes routes while the server thread may be looking one up. Setting a
        // path again replaces its route, which the table tests do for each row.
        std::lock_guard l(mu_);
        routes_[path] = std::move(r);
    }
    int Requests() const { return requests_.load(); }

  private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept ends the loop only during shutdown; otherwise, as after an
            // interrupting signal, it is tried again.
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string req;
        char buf[4096];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers. A client that leaves earlier gets no answer and is not counted in
        // requests_.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        ++requests_;
        // The path lies between the first two spaces. For "GET /pelluxd HTTP/1.1" they are at 3
        // and 12, so 8 characters are taken from position 4, giving /pelluxd.
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        // This answer is sent for a path that has no route.
        Route r{404, "not found", 0, false, false};
        {
            // The route is copied and the lock released before sending, so a slow or stalled
            // client does not block Set.
            std::lock_guard l(mu_);
            if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
        }
        // A route with 500000 bytes and announced set to 1000000 promises twice what it sends; the
        // client then sees the connection close with half the body missing.
        size_t announced = r.announced != 0 ? r.announced : r.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
        if (!r.noLength) head += "Content-Length: " + std::to_string(announced) + "\r\n";
        head += "Connection: close\r\n\r\n";
        std::string out = head + r.body;
        size_t off = 0;
        // send may accept part of the data, so off tracks what has gone out. MSG_NOSIGNAL turns a
        // write to a departed client into an error return; otherwise SIGPIPE could end the whole
        // test process when a download is given up early.
        while (off < out.size()) {
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
        // The client's leaving (or the server's stop) ends the wait.
        while (r.stall && !stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Started in the constructor's body, after all members are initialised, so serve can use the
    // ones declared below it.
    std::thread thread_;
    // Written by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    // Guards routes_.
    std::mutex mu_;
    std::map<std::string, Route> routes_;
};

// Gives each test its own server and empty directory and points both the download and the registry
// address at that server. The environment belongs to the whole process, so TearDown unsets both
// variables; otherwise later tests would see the address of a server that is gone.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ::setenv("PELLUX_DOWNLOAD_URL", http.base().c_str(), 1);
        ::setenv("PELLUX_REGISTRY_URL", http.base().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PELLUX_DOWNLOAD_URL");
        ::unsetenv("PELLUX_REGISTRY_URL");
    }
    // The path the download is expected to request below the mirror's base; a different path would
    // get the server's 404.
    static std::string releasePath(const std::string& v) {
        return "/npm/pelluxd@" + v + "/bin/" + kReleaseFile;
    }
    std::string staged(const std::string& v) const { return dir.path() + "/pellux@" + v; }

    TinyHttp http;
    TempDir dir;
};

TEST_F(DownloadTest, CorrectDigestIsStagedExecutableUnderTheFinalName) {
    struct Case {
        std::string body, digest;
    };
    // The second row is staged over the file left by the first, so replacing an earlier release is
    // covered as well.
    const Case cases[] = {{"abc", kDigestAbc}, {std::string(1000000, 'a'), kDigestMillionA}};
    for (const auto& c : cases) {
        http.Set(releasePath("2.2.0"), {200, c.body, 0});
        auto st = DownloadFile("2.2.0", c.digest, dir.path());
        ASSERT_TRUE(st) << st.error().text;
        // Comparing the whole listing also shows that no temporary file remains beside the final
        // name.
        EXPECT_EQ(dir.Entries(), std::set<std::string>{"pellux@2.2.0"});
        struct stat sb {};
        // lstat does not follow links, so a symlink under the final name would fail the regular
        // file check.
        ASSERT_EQ(::lstat(staged("2.2.0").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        // The mask keeps the permission bits together with setuid, setgid and sticky, so none of
        // those three may be set either.
        EXPECT_EQ(sb.st_mode & 07777, 0755u);
        EXPECT_EQ(readFile(staged("2.2.0")), c.body);
    }
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        TinyHttp::Route route;
        std::string digest;
        std::string needle;
    };
    // In the server error row the body matches its digest, so the status alone must cause the
    // refusal. The row that is cut half-way has an empty needle, which is found in any text: it
    // requires a failure but no particular wording.
    const Case cases[] = {
        {"wrong digest", {200, "abc", 0}, kDigestEmpty, "digest mismatch"},
        {"cut half-way", {200, std::string(500000, 'a'), 1000000}, kDigestMillionA, ""},
        {"not found", {404, "no such release", 0}, kDigestAbc, "HTTP status 404"},
        {"server error", {500, "abc", 0}, kDigestAbc, "HTTP status 500"},
    };
    for (const auto& c : cases) {
        http.Set(releasePath("2.2.0"), c.route);
        auto st = DownloadFile("2.2.0", c.digest, dir.path());
        ASSERT_FALSE(st) << c.what;
        EXPECT_NE(st.error().text.find(c.needle), std::string::npos)
            << c.what << ": " << st.error().text;
        // The streamed part is evaluated only when the expectation fails, so begin() is not
        // dereferenced on an empty set.
        EXPECT_TRUE(dir.Entries().empty()) << c.what << ": " << *dir.Entries().begin();
    }
}

TEST_F(DownloadTest, UnreachableMirrorLeavesNothingBehind) {
    ::setenv("PELLUX_DOWNLOAD_URL", "http://127.0.0.1:1", 1);
    // Nothing is expected to listen on port 1 of loopback, so the connection fails before there is
    // a body to store.
    auto st = DownloadFile("2.2.0", kDigestAbc, dir.path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(dir.Entries().empty());
}

TEST_F(DownloadTest, UnusableVersionIsRefusedBeforeAnyRequest) {
    // The version becomes part of both the request path and the staged file's name, where a slash
    // or .. could lead out of the target directory.
    for (const char* v : {"../escape", "a/b", "", "2.2.0_x"}) {
        auto st = DownloadFile(v, kDigestAbc, dir.path());
        ASSERT_FALSE(st) << v;
        EXPECT_NE(st.error().text.find("unusable version"), std::string::npos) << v;
    }
    // The refusal has to come from the version check itself, without the server being contacted.
    EXPECT_EQ(http.Requests(), 0);
    EXPECT_TRUE(dir.Entries().empty());
}

TEST_F(DownloadTest, PlantedSymlinkIsReplacedNotFollowed) {
    // The target lives in a second directory, so the listing of dir shows the planted link and
    // nothing else.
    TempDir elsewhere;
    const std::string target = elsewhere.path() + "/precious";
    writeFile(target, "precious");
    // Sets the mode explicitly, whatever the umask, so the last check has a known value to compare
    // with.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), staged("2.2.0").c_str()), 0);

    // A failed download leaves the planted link alone and its target untouched...
    http.Set(releasePath("2.2.0"), {200, "abc", 0});
    // The served body is abc but the digest is that of empty input, so verification fails after
    // the body has arrived.
    ASSERT_FALSE(DownloadFile("2.2.0", kDigestEmpty, dir.path()));
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(dir.Entries(), std::set<std::string>{"pellux@2.2.0"});

    // ...and a verified one replaces the link itself.
    auto st = DownloadFile("2.2.0", kDigestAbc, dir.path());
    ASSERT_TRUE(st) << st.error().text;
    struct stat sb {};
    // lstat looks at the name itself; stat would follow a link that was still there and report a
    // regular file in either case.
    ASSERT_EQ(::lstat(staged("2.2.0").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << "the final name is a regular file, not the link";
    EXPECT_EQ(readFile(staged("2.2.0")), "abc");
    EXPECT_EQ(readFile(target), "precious");
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u) << "the link's target never made executable";
}

TEST_F(DownloadTest, ExistingStagedFileIsReplacedWhole) {
    // The old file is longer than the new one: writing abc over its start without truncating would
    // leave 97 z characters behind.
    writeFile(staged("2.2.0"), std::string(100, 'z'));
    http.Set(releasePath("2.2.0"), {200, "abc", 0});
    ASSERT_TRUE(DownloadFile("2.2.0", kDigestAbc, dir.path()));
    EXPECT_EQ(readFile(staged("2.2.0")), "abc");
}

TEST_F(DownloadTest, SizeCapAndTimeBound) {
    // The digest of 1000 a characters, so the rows at the cap can succeed and the others must fail
    // for size or time and not for their content.
    const std::string kDigest1000 = "sha256-Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM=";
    const std::string at(1000, 'a'), over(1001, 'a');
    struct Case {
        const char* what;
        TinyHttp::Route route;
        std::string digest;
        const char* needle;  // part of the error text; null: the download succeeds
        ErrKind kind = ErrKind::Other;
    };
    // With no length announced, the excess is seen only by counting the bytes received. The row
    // that announces 5000 sends 1000 and then holds the connection: it must be refused from the
    // announced length, since waiting for the rest would end in Timeout and not in the expected
    // Other. The stalling row stays below the cap, so the time bound has to end it.
    const Case cases[] = {
        {"at the cap", {200, at, 0, false, false}, kDigest1000, nullptr},
        {"at the cap, no length", {200, at, 0, true, false}, kDigest1000, nullptr},
        {"announced beyond the cap",
         {200, over, 0, false, false},
         kDigest1000,
         "larger than 1000 bytes"},
        {"beyond the cap, no length",
         {200, over, 0, true, false},
         kDigest1000,
         "larger than 1000 bytes"},
        {"announced beyond, sends less",
         {200, at, 5000, false, true},
         kDigest1000,
         "larger than 1000 bytes"},
        {"stalls half-way",
         {200, std::string(10, 'a'), 1000, false, true},
         kDigest1000,
         "",
         ErrKind::Timeout},
    };
    for (const auto& c : cases) {
        http.Set(releasePath("2.2.0"), c.route);
        // The first bound is the cap of 1000 bytes that the messages name; the second limits the
        // time and keeps the stalling row short.
        auto r = DownloadFile("2.2.0", c.digest, dir.path(), DownloadBounds{1000, 1});
        if (c.needle == nullptr) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text;
            EXPECT_EQ(readFile(staged("2.2.0")), c.route.body) << c.what;
            // Later rows require an empty directory after their failure, so a successful download
            // is removed here.
            ASSERT_EQ(::unlink(staged("2.2.0").c_str()), 0);
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        // The kind tells a timeout from a refusal for size, which matters for the stalling row
        // because its empty needle accepts any text.
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text;
        EXPECT_NE(r.error().text.find(c.needle), std::string::npos)
            << c.what << ": " << r.error().text;
        // The partial file is gone.
        EXPECT_TRUE(dir.Entries().empty()) << c.what << ": " << *dir.Entries().begin();
    }
}

TEST_F(DownloadTest, StagedReleaseHoldsTheVerifiedFile) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        bool verifies;  // the held file still has the verified content
    };
    // What counts is the file behind the open descriptor. Changes in place reach that file, and
    // abd has the same length as abc, so comparing sizes would not reveal it. Replacing or
    // removing the name leaves the old file alive through the descriptor, so verification still
    // succeeds.
    const Case cases[] = {
        {"untouched", [](const std::string&) {}, true},
        {"rewritten in place", [](const std::string& p) { writeFile(p, "abd"); }, false},
        {"grown in place",
         [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "x"; },
         false},
        {"emptied in place", [](const std::string& p) { writeFile(p, ""); }, false},
        {"replaced by another file",
         [](const std::string& p) {
             // The new file is written under another name and renamed over the staged one, which
             // gives the final name a different inode instead of changing the held one.
             writeFile(p + ".new", "abd");
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         true},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, true},
    };
    http.Set(releasePath("2.2.0"), {200, "abc", 0, false, false});
    for (const auto& c : cases) {
        auto r = DownloadFile("2.2.0", kDigestAbc, dir.path());
        ASSERT_TRUE(r) << r.error().text;
        // The reference points into the object held by r and is valid for this iteration only.
        const StagedRelease& rel = **r;
        EXPECT_EQ(rel.version, "2.2.0");
        EXPECT_EQ(rel.path, staged("2.2.0"));
        EXPECT_EQ(rel.digest, kDigestAbc);
        // Read-only, closed at any exec, and the file under the final name.
        EXPECT_EQ(::fcntl(rel.Fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(rel.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        struct stat held {
        }, named{};
        ASSERT_EQ(::fstat(rel.Fd(), &held), 0);
        ASSERT_EQ(::stat(rel.path.c_str(), &named), 0);
        // Inode and device together identify a file, so these two checks show that the descriptor
        // and the final name mean the same one.
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(held.st_dev, named.st_dev);

        c.change(rel.path);
        auto st = rel.Verify();
        EXPECT_EQ(st.has_value(), c.verifies) << c.what;
        if (!st) {
            // The expected text takes the current digest through the same descriptor. This works
            // after Verify has read the file because FileDigest covers the whole file wherever the
            // offset stands.
            EXPECT_EQ(st.error().text, rel.path + " changed since it was verified (now " +
                                           *FileDigest(rel.Fd()) + ", verified " + kDigestAbc + ")")
                << c.what;
        }
        ::unlink(rel.path.c_str());
    }
}

TEST(Staged, DroppingForgetsOnlyTheReleaseStillStaged) {
    // The paths are not opened and the descriptor is -1, since the test is about which object is
    // staged and not about its file.
    auto a = std::make_shared<const StagedRelease>("2.2.0", "/tmp/pellux@2.2.0", kDigestAbc, -1);
    auto b = std::make_shared<const StagedRelease>("2.3.0", "/tmp/pellux@2.3.0", kDigestAbc, -1);
    // The staged release is state shared by the whole process, so this relies on no earlier test
    // having left one behind.
    EXPECT_EQ(Staged(), nullptr);
    SetStaged(a);
    EXPECT_EQ(Staged(), a);
    SetStaged(b);
    // a was replaced by b, so dropping it must change nothing: a late clean-up of an old release
    // cannot discard a newer one.
    DropStaged(a);
    EXPECT_EQ(Staged(), b) << "a newer release stays";
    DropStaged(b);
    // Dropping the current release empties the slot, which also leaves nothing staged for tests
    // that run later.
    EXPECT_EQ(Staged(), nullptr);
}

TEST_F(DownloadTest, GetPelluxdVerReadsTheRegistryDocument) {
    const std::string doc =
        docWithDigests("2.2.0", R"({")" + kReleaseFile + R"(":")" + kDigestAbc + R"("})");
    http.Set("/pelluxd", {200, doc, 0});
    auto a = GetPelluxdVer();
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->latest, "2.2.0");
    // The document comes back unchanged beside the version, so the digest can be looked up in the
    // same text.
    EXPECT_EQ(a->document, doc);

    // The HTTP status is not examined: a document without the pattern names no version.
    http.Set("/pelluxd", {404, R"({"error":"not found"})", 0});
    a = GetPelluxdVer();
    ASSERT_TRUE(a) << a.error().text;
    // An empty version is still a successful result; callers have to check for it separately from
    // an error.
    EXPECT_EQ(a->latest, "");

    ::setenv("PELLUX_REGISTRY_URL", "http://127.0.0.1:1", 1);
    // With no server to answer there is no document at all, and that is reported as an error.
    EXPECT_FALSE(GetPelluxdVer());
}

// The registry base: the build's value while the variable is unset, none at all (the
// self-update check is off) when it is set to empty.
TEST(RegistryURL, UnsetEmptyAndSet) {
    struct Case {
        const char* value;  // null: unset
        std::string want;
    };
    // A null pointer and an empty string stand for different states here, so the value is a const
    // char* and the loop unsets the variable for null.
    const Case cases[] = {
        {nullptr, pellux::build::kRegistryURL},
        {"", ""},
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr)
            ::unsetenv("PELLUX_REGISTRY_URL");
        else
            ::setenv("PELLUX_REGISTRY_URL", c.value, 1);
        EXPECT_EQ(RegistryURL(), c.want) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("PELLUX_REGISTRY_URL");
    // The mirror keeps the build's value for an empty variable.
    ::setenv("PELLUX_DOWNLOAD_URL", "", 1);
    EXPECT_EQ(DownloadURL(), pellux::build::kDownloadURL);
    ::unsetenv("PELLUX_DOWNLOAD_URL");
}

}  // namespace
