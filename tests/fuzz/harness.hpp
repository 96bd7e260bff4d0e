#pragma once
// The fuzz harnesses: each feeds one input through a parser that reads outside input and checks
// what must hold whatever the input was. The libFuzzer programs and the replay suite share them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

void fuzz_utf8(const uint8_t* data, size_t size);
void fuzz_keys(const uint8_t* data, size_t size);
void fuzz_nvidia_csv(const uint8_t* data, size_t size);
void fuzz_proc_stat(const uint8_t* data, size_t size);
void fuzz_mounts(const uint8_t* data, size_t size);
void fuzz_passwd(const uint8_t* data, size_t size);
void fuzz_net_dev(const uint8_t* data, size_t size);

// A broken invariant. The fuzzer aborts so the input is kept as a crash; the replay suite throws
// and reports the input as a failure.
[[noreturn]] void fuzz_fail(const char* what, const char* file, int line);
#define FUZZ_CHECK(cond) ((cond) ? void(0) : fuzz_fail(#cond, __FILE__, __LINE__))

// Draws structured choices off the front of the input; past the end every draw is zero, so any
// input is a complete case.
struct FuzzInput {
    const uint8_t* data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    std::string_view take(size_t n) {
        if (n > size) n = size;
        std::string_view out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
    std::string_view rest() { return take(size); }
};

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool fuzz_valid_utf8(std::string_view text);

// Lines as a file ends them at line feeds; the empty rest after a final line feed is no line.
std::vector<std::string_view> fuzz_lines(std::string_view text);
