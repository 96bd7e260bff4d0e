// libFuzzer entry point; built once per harness with FUZZ_TARGET naming it.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

[[noreturn]] void fuzz_fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_TARGET(data, size);
    return 0;
}
