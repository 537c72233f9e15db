#pragma once

#include "core/base/HostError.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// What every target shares: the entry point's signature and a check that stops the run with a message, so that a
// broken property is a finding just as a crash is. Refusals must be typed: a target catches HostError (and only
// that) where the code under test may refuse its input; anything else escapes and ends the run as a finding.
namespace tessary::fuzz {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace tessary::fuzz

#define TESSARY_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
