// Option parsing: dash forms, values, booleans, stopping, errors and the option list.
#include "utils/flags.hpp"

#include <gtest/gtest.h>

using pellux::utils::FlagSet;

namespace {

// Parses argument lists into fresh options and compares the outcome, the values and the number of
// arguments left over. Parsing writes through the pointers given at registration, so each table
// row builds its own Opts and no value carries over to the next. Further tests read the error text
// and the generated option list.
struct Opts {
    std::string id, out;
    bool v = false, d = false;
    int64_t p = 0;
    FlagSet fs{"pellux"};
    // The set holds pointers to these fields, so an Opts must be used where it was built: the set
    // in a copy would still write to the original.
    Opts() {
        fs.String(&id, "id", "", "baas config id");
        fs.String(&out, "o", "", "log output path");
        fs.Bool(&v, "v", false, "Pellux version");
        fs.Bool(&d, "D", false, "start process as daemon");
        fs.Int(&p, "p", 30017, "pellux port");
    }
};

// In rows that end in Error or Help the values after the outcome are fillers and are not compared.
struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string id;
    bool v;
    int64_t p;
    // Arguments left after parsing stops. In "-id x word -v" it stops at "word" and leaves 2, so v
    // stays false. A "--" is consumed and leaves 1, but a lone "-" is kept and leaves 2.
    size_t rest;
};

TEST(Flags, Table) {
    using O = FlagSet::Outcome;
    std::vector<Case> cases = {
        {{}, O::Ok, "", false, 30017, 0},
        {{"-id", "abc"}, O::Ok, "abc", false, 30017, 0},
        {{"--id", "abc"}, O::Ok, "abc", false, 30017, 0},
        {{"-id=abc"}, O::Ok, "abc", false, 30017, 0},
        {{"--id=a=b"}, O::Ok, "a=b", false, 30017, 0},
        {{"-id="}, O::Ok, "", false, 30017, 0},
        {{"-v"}, O::Ok, "", true, 30017, 0},
        {{"-v=true"}, O::Ok, "", true, 30017, 0},
        {{"-v=false"}, O::Ok, "", false, 30017, 0},
        {{"-v=1"}, O::Ok, "", true, 30017, 0},
        {{"-v", "true"}, O::Ok, "", true, 30017, 1},  // a boolean takes no next argument
        {{"-p", "0"}, O::Ok, "", false, 0, 0},
        {{"-p=27000"}, O::Ok, "", false, 27000, 0},
        {{"-id", "x", "word", "-v"}, O::Ok, "x", false, 30017, 2},  // stops at a non-option
        {{"-", "-v"}, O::Ok, "", false, 30017, 2},
        {{"--", "-v"}, O::Ok, "", false, 30017, 1},
        {{"-x"}, O::Error, "", false, 30017, 0},
        {{"-p", "abc"}, O::Error, "", false, 30017, 0},
        {{"-v=maybe"}, O::Error, "", false, 30017, 0},
        {{"-id"}, O::Error, "", false, 30017, 0},
        {{"---id", "x"}, O::Error, "", false, 30017, 0},
        {{"-h"}, O::Help, "", false, 30017, 0},
        {{"--help"}, O::Help, "", false, 30017, 0},
    };
    for (const auto& c : cases) {
        Opts o;
        std::string where;
        for (auto& a : c.args) where += a + " ";
        auto got = o.fs.Parse(c.args);
        EXPECT_EQ(got, c.outcome) << where;
        if (got != O::Ok) continue;
        EXPECT_EQ(o.id, c.id) << where;
        EXPECT_EQ(o.v, c.v) << where;
        EXPECT_EQ(o.p, c.p) << where;
        EXPECT_EQ(o.fs.rest().size(), c.rest) << where;
    }
}

TEST(Flags, ErrorTexts) {
    Opts a;
    a.fs.Parse({"-nope"});
    EXPECT_EQ(a.fs.error(), "flag provided but not defined: -nope");
    Opts b;
    b.fs.Parse({"-id"});
    EXPECT_EQ(b.fs.error(), "flag needs an argument: -id");
}

TEST(Flags, UsageListsEveryOptionWithHelpAndDefault) {
    Opts o;
    std::string u = o.fs.Usage();
    // The line break right after "-v" and "-D" shows that booleans are listed without a type word,
    // unlike "-id string".
    for (const char* want : {"-id string", "baas config id (default \"\")", "-o string",
                             "log output path", "-v\n", "Pellux version (default false)", "-D\n",
                             "start process as daemon", "-p int", "pellux port (default 30017)"})
        EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
    // Sorted by name: D before id before o before p before v.
    EXPECT_LT(u.find("-D"), u.find("-id"));
    // The blank after "-o" limits the match to the option's own entry with its type word.
    EXPECT_LT(u.find("-id"), u.find("-o "));
    EXPECT_LT(u.find("-p "), u.find("-v"));
}

}  // namespace
