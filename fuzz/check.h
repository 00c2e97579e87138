// What every fuzz target checks with: a failed check prints what failed and
// aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz host: %s", what);
    if (!detail.empty()) {
        std::fprintf(stderr, ": \"%.*s\"", static_cast<int>(detail.size()), detail.data());
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

inline void Check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) Fail(what, detail);
}
