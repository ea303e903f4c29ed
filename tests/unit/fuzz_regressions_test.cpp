// Replays the saved inputs of the parser fuzz targets (their seeds and every input that
// once broke a parser) through the same property checks the targets run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/parser_checks.hpp"

namespace {

namespace fs = std::filesystem;
namespace checks = pellux::fuzzcheck::parsers;

struct Target {
    const char* name;
    std::string (*check)(std::span<const uint8_t>);
};

class SavedParserInputs : public testing::TestWithParam<Target> {};

TEST_P(SavedParserInputs, KeepTheirProperties) {
    const Target& t = GetParam();
    const fs::path fuzz = fs::path(PELLUX_SOURCE_DIR) / "fuzz";
    int seeds = 0;
    for (const fs::path& dir : {fuzz / "seeds" / t.name, fuzz / "regressions" / t.name}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            std::ifstream f(e.path(), std::ios::binary);
            std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
            EXPECT_EQ(t.check(in), "") << e.path();
            if (dir.parent_path().filename() == "seeds") ++seeds;
        }
    }
    EXPECT_GE(seeds, 5) << "seed corpus of " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedParserInputs,
                         testing::Values(Target{"scram", checks::CheckScram},
                                         Target{"settings", checks::CheckSettings},
                                         Target{"replset", checks::CheckReplset},
                                         Target{"registry", checks::CheckRegistry},
                                         Target{"ismaster", checks::CheckIsMaster},
                                         Target{"json", checks::CheckRenderJSON}),
                         [](const testing::TestParamInfo<Target>& i) {
                             return std::string(i.param.name);
                         });

// The checks are not vacuous: each refuses an input on which the parser, or its contract,
// is broken on purpose here.
TEST(ParserChecks, RegistryCheckComparesWithTheDefinition) {
    EXPECT_EQ(checks::LatestByDefinition(R"(x"dist-tags":{"latest":"1.2"}y)"), "1.2");
    EXPECT_EQ(checks::LatestByDefinition("\"dist-tags\":{\"latest\":\"1\n2\"}"), "");
    EXPECT_EQ(checks::LatestByDefinition(R"("dist-tags":{"latest":""}})"), "");
    EXPECT_EQ(checks::LatestByDefinition(R"("dist-tags":{"latest":"""})"), "\"");
}

TEST(ParserChecks, ScramCountIsReadLikeTheClientReadsIt) {
    EXPECT_EQ(checks::ScramCount("r=a,s=b,i=+4096"), 4096);
    EXPECT_EQ(checks::ScramCount("r=a,s=b,i=-1"), -1);
    EXPECT_EQ(checks::ScramCount("r=a,s=b,i=4x"), std::nullopt);
    EXPECT_EQ(checks::ScramCount("r=a,s=b"), std::nullopt);
}

// Found by the replica-set target: text between brackets that is no IPv6 literal.
TEST(ParserChecks, BracketsHoldOnlyIPv6Literals) {
    for (const char* bad : {"[\t\x01]:27", "[a b]:1", "[abc]", "[::1/x]", "[h:1]:2"})
        EXPECT_FALSE(pellux::config::ParseSeedAddress(bad)) << bad;
    auto ok = pellux::config::ParseSeedAddress("[fe80::1.2.3.4]:5");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->front().String(), "[fe80::1.2.3.4]:5");
}

}  // namespace
