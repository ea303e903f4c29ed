// The start-up report line: listening addresses, members found, settings source.
#include "connection/serving.hpp"

#include <gtest/gtest.h>

using pellux::connection::ServingLine;
using pellux::connection::ServingReport;

TEST(ServingLine, SaysWhereItListensWhatItFoundAndWhereSettingsComeFrom) {
    struct Case {
        const char* name;
        ServingReport report;
        const char* want;
    };
    const Case cases[] = {
        {"file, all addresses",
         {{{"", 30017}},
          "10.0.0.1:27017",
          {"10.0.0.2:27017", "10.0.0.3:27017"},
          "file /etc/pellux.json",
          "/var/log/pellux-slow.jsonl"},
         "serving on port 30017 (all addresses); primary 10.0.0.1:27017, secondaries "
         "10.0.0.2:27017 10.0.0.3:27017; settings from file /etc/pellux.json; slow queries to "
         "/var/log/pellux-slow.jsonl"},
        {"table service, the primary alone",
         {{{"", 4000}},
          "10.0.0.1:27017",
          {"10.0.0.1:27017"},
          "table service https://tables.example id dep1",
          ""},
         "serving on port 4000 (all addresses); primary 10.0.0.1:27017, secondaries none; "
         "settings from table service https://tables.example id dep1"},
        {"several addresses",
         {{{"127.0.0.1", 30017}, {"::1", 30017}},
          "h1:1",
          {"h2:2"},
          "file s.json",
          "slow dir/x.jsonl"},
         "serving on 127.0.0.1:30017, [::1]:30017; primary h1:1, secondaries h2:2; settings "
         "from file s.json; slow queries to \"slow dir/x.jsonl\""},
        {"no secondary listed",
         {{{"", 1}}, "h1:1", {}, "file s.json", ""},
         "serving on port 1 (all addresses); primary h1:1, secondaries none; settings from "
         "file s.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServingLine(c.report), c.want) << c.name;
}
