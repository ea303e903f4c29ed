// The log line format and output selection.
#include "utils/logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the whole file with its line endings untouched, so a caller can count raw newlines and
// carriage returns. A file that cannot be opened gives an empty string, which shows up as a failed
// expectation, not as an error here.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Logger, PrefixIsLocalDateAndTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(pellux::utils::LogPrefix(0), "1970/01/01 00:00:00 ");
    // 1496305805 is 17318 whole days plus 30605 seconds, and 30605 = 8 * 3600 + 30 * 60 + 5.
    EXPECT_EQ(pellux::utils::LogPrefix(1496305805), "2017/06/01 08:30:05 ");
    ::setenv("TZ", "XXX-3", 1);  // three hours east of UTC
    ::tzset();
    // The same instant as above. POSIX TZ offsets count westward, so the minus sign puts local
    // time ahead of UTC: 08:30:05 becomes 11:30:05.
    EXPECT_EQ(pellux::utils::LogPrefix(1496305805), "2017/06/01 11:30:05 ");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Logger, AppendsOneLinePerMessageToTheFile) {
    // Must be a writable array: mkstemp replaces the X's in place, and tmpl then names the file
    // for InitLogger, slurp and unlink.
    char tmpl[] = "/tmp/pellux-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old content\n", 12), 12);
    ::close(fd);
    pellux::utils::InitLogger(tmpl);
    pellux::utils::Log("first");
    pellux::utils::Log("second\n");  // no extra newline
    pellux::utils::Logf("request count: %d, rPool conn count: %d", 3, 5);
    // A member's error text with a forged line inside stays on its own line.
    pellux::utils::Log(std::string("auth.Login.e4: bad\n2026/01/01 00:00:00 forged\r\x01\tend"));
    std::string text = slurp(tmpl);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream in(text);
    std::string l;
    std::vector<std::string> lines;
    while (std::getline(in, l)) lines.push_back(l);
    // One old line plus four logged ones. The old line surviving shows that InitLogger does not
    // truncate, and the assertion stops the test before lines[4] could be out of range.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "old content");
    // The prefix is 20 characters: date 10, space, time 8, space. Log turns the newline, carriage
    // return and 0x01 into visible escapes but leaves the tab raw, whereas Quote escapes tabs too.
    EXPECT_EQ(lines[4].substr(20), "auth.Login.e4: bad\\n2026/01/01 00:00:00 forged\\r\\x01\tend");
    // Starts at 1 because the line written before InitLogger has no prefix.
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::regex_search(lines[i], line)) << lines[i];
    EXPECT_EQ(lines[1].substr(20), "first");
    EXPECT_EQ(lines[2].substr(20), "second");
    EXPECT_EQ(lines[3].substr(20), "request count: 3, rPool conn count: 5");
    ::unlink(tmpl);
}

TEST(Logger, QuoteEscapesWhatCouldSplitOrDisguiseALine) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The expected values are mostly raw strings, so a backslash in them is a literal character of
    // Quote's output.
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"not master", R"("not master")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31mred\x7f", R"("\x1b[31mred\x7f")"},
        // well-formed characters stay, whatever their length
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // broken UTF-8: a stray continuation byte, a cut-off sequence, an overlong '/', a
        // surrogate, a byte that never occurs
        {"\x80", R"("\x80")"},
        {"ab\xe2\x82", R"("ab\xe2\x82")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xff", R"("\xff")"},
        // next line (C1), line and paragraph separators, a right-to-left override, a BOM
        {"a\xc2\x85"
         "b",
         R"("a\u0085b")"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         R"("a\u2028b\u2029c")"},
        {"\xe2\x80\xae"
         "evil",
         R"("\u202eevil")"},
        {"\xef\xbb\xbfx", R"("\ufeffx")"},
    };
    for (const Case& c : cases) EXPECT_EQ(pellux::utils::Quote(c.in), c.want) << c.want;
}

TEST(Logger, AQuotedTextNeverAddsALine) {
    char tmpl[] = "/tmp/pellux-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    pellux::utils::InitLogger(tmpl);
    std::string forged = "fine\n2017/06/01 08:30:05 proxy: shutting down\r\n";
    pellux::utils::Log("auth.Login.e4: " + pellux::utils::Quote(forged));
    std::string text = slurp(tmpl);
    // mkstemp left the file empty, so the single newline is the one that ends the log line; both
    // newlines in the forged text were escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0) << text;
    ::unlink(tmpl);
}

}  // namespace
