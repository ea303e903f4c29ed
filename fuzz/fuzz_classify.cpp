// libFuzzer target: arbitrary bytes through the one-pass classifier and through the
// decoder with the routing predicates; the two must agree on the verdict and every fact.
#include <cstdio>
#include <cstdlib>

#include "classify_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why = pellux::fuzzcheck::classify::CheckInput(std::span<const uint8_t>(data, size));
    if (!why.empty()) {
        std::fprintf(stderr, "classifier disagrees with the decoder: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
