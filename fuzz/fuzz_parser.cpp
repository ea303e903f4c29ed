// libFuzzer target for one parser of outside input: built once per check of
// parser_checks.hpp, named by PELLUX_FUZZ_CHECK (CheckScram, CheckSettings, ...).
#include <cstdio>
#include <cstdlib>

#include "parser_checks.hpp"

#ifndef PELLUX_FUZZ_CHECK
#error "build with -DPELLUX_FUZZ_CHECK=<check function of parser_checks.hpp>"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why =
        pellux::fuzzcheck::parsers::PELLUX_FUZZ_CHECK(std::span<const uint8_t>(data, size));
    if (!why.empty()) {
        std::fprintf(stderr, "property broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
