// libFuzzer target: arbitrary bytes through the message decoder and the BSON decoder;
// anything that decodes must re-encode to the same bytes.
#include <cstdio>
#include <cstdlib>

#include "decode_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why = pellux::internal::fuzzcheck::CheckInput(std::span<const uint8_t>(data, size));
    if (!why.empty()) {
        std::fprintf(stderr, "round-trip property broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
