// The log line format and output selection.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "utils/logger.hpp"

namespace {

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
    EXPECT_EQ(pellux::utils::LogPrefix(1496305805), "2017/06/01 08:30:05 ");
    ::setenv("TZ", "XXX-3", 1);  // three hours east of UTC
    ::tzset();
    EXPECT_EQ(pellux::utils::LogPrefix(1496305805), "2017/06/01 11:30:05 ");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Logger, AppendsOneLinePerMessageToTheFile) {
    char tmpl[] = "/tmp/pellux-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old content\n", 12), 12);
    ::close(fd);
    pellux::utils::InitLogger(tmpl);
    pellux::utils::Log("first");
    pellux::utils::Log("second\n");  // no extra newline
    pellux::utils::Logf("request count: %d, rPool conn count: %d", 3, 5);
    std::string text = slurp(tmpl);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream in(text);
    std::string l;
    std::vector<std::string> lines;
    while (std::getline(in, l)) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "old content");
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::regex_search(lines[i], line)) << lines[i];
    EXPECT_EQ(lines[1].substr(20), "first");
    EXPECT_EQ(lines[2].substr(20), "second");
    EXPECT_EQ(lines[3].substr(20), "request count: 3, rPool conn count: 5");
    ::unlink(tmpl);
}

}  // namespace
