// The C runtime's text-mode stream is what the counting rules describe: every
// count the project makes must equal what fopen "rt" and fgetc deliver.
#include "count/counter.h"
#include "count/kernels/byte_kernel.h"
#include "count/text_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <windows.h>

using namespace count;

namespace {

constexpr int files_made = 300;

// The two read sizes a CR LF pair can be split across: the C runtime's
// stream buffer and the server's counting block.
constexpr size_t stream_buffer = 4096;
constexpr size_t counting_block = 256 * 1024;

std::string temp_dir() {
    char base[MAX_PATH];
    DWORD len = GetTempPathA(sizeof base, base);
    if (len == 0 || len >= sizeof base)
        return ".\\";
    std::string dir = std::string(base) + "charcount-crt-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\";
}

// Mostly the bytes the rules treat specially, among high and plain ones.
// Some files have no 0x1A at all, so that the rest of the rules are seen
// over the whole file and not only up to an early end.
std::string tricky_file(std::mt19937 &rng, size_t len) {
    static const uint8_t alphabet[] = {0x0D, 0x0D, 0x0D, 0x0A, 0x0A, 0x0A, 0x80,
                                       0x8D, 0x8A, 0x9A, 0xFF, 0x00, 'x',  ' '};
    const uint32_t end_rate[] = {0, 5000, 60};
    uint32_t rate = end_rate[rng() % 3];
    std::string s(len, '\0');
    for (auto &c : s)
        c = static_cast<char>(rate != 0 && rng() % rate == 0 ? 0x1A
                                                             : alphabet[rng() % sizeof alphabet]);
    // Pairs planted across each boundary, half the time.
    for (size_t boundary : {stream_buffer, 2 * stream_buffer, counting_block})
        if (len > boundary && rng() % 2) {
            s[boundary - 1] = 0x0D;
            s[boundary] = 0x0A;
        }
    return s;
}

size_t random_length(std::mt19937 &rng, int i) {
    if (i % 50 == 0)
        return counting_block + rng() % (2 * stream_buffer); // a few beyond one block
    if (i % 5 == 0)
        return stream_buffer - 8 + rng() % (3 * stream_buffer);
    return rng() % 300;
}

bool write_raw(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// How often the text stream delivers each byte value.
bool crt_histogram(const std::string &path, uint64_t counts[256]) {
    FILE *f = fopen(path.c_str(), "rt");
    if (!f)
        return false;
    memset(counts, 0, 256 * sizeof counts[0]);
    for (int c = fgetc(f); c != EOF; c = fgetc(f))
        counts[c]++;
    fclose(f);
    return true;
}

uint64_t count_in_random_pieces(const std::string &raw, uint8_t symbol, const byte_kernel *kernel,
                                std::mt19937 &rng) {
    text_count tc(symbol, kernel);
    auto *data = reinterpret_cast<const uint8_t *>(raw.data());
    size_t from = 0;
    while (from < raw.size()) {
        size_t piece = rng() % 3 == 0 ? 1 : rng() % 700;
        if (piece > raw.size() - from)
            piece = raw.size() - from;
        tc.feed({data + from, piece});
        from += piece;
    }
    return tc.count();
}

} // namespace

TEST(CrtTextStream, EveryCountEqualsWhatFgetcDelivers) {
    std::span<const byte_kernel *const> kernels = usable_kernels();
    int kernel_count = static_cast<int>(kernels.size());
    std::string dir = temp_dir();
    std::mt19937 rng(20240611);
    int ended_early = 0;
    uint64_t crs_delivered = 0;

    for (int i = 0; i < files_made; i++) {
        std::string raw = tricky_file(rng, random_length(rng, i));
        std::string path = dir + "f" + std::to_string(i) + ".bin";
        ASSERT_TRUE(write_raw(path, raw)) << path;
        uint64_t expected[256];
        ASSERT_TRUE(crt_histogram(path, expected)) << path;
        ended_early += raw.find('\x1A') != std::string::npos;
        crs_delivered += expected[0x0D];

        const uint8_t symbols[] = {0x0D, 0x0A, 0x1A, 0x00,
                                   0x80, 0xFF, 0x8D, static_cast<uint8_t>(rng())};
        for (uint8_t symbol : symbols) {
            for (int k = 0; k < kernel_count; k++)
                ASSERT_EQ(count_in_random_pieces(raw, symbol, kernels[k], rng), expected[symbol])
                    << "file " << i << " (" << raw.size() << " bytes), symbol " << int(symbol)
                    << ", kernel " << kernels[k]->name;
        }
        // The server's whole path: Win32 file reads in counting blocks.
        auto always_wanted = [] { return true; };
        for (uint8_t symbol : {uint8_t{0x0D}, uint8_t{0x0A}, symbols[7]}) {
            outcome r = in_file(path.c_str(), symbol, always_wanted);
            ASSERT_TRUE(r) << "file " << i << ": " << r.error().message();
            ASSERT_EQ(*r, expected[symbol])
                << "file " << i << " (" << raw.size() << " bytes), symbol " << int(symbol);
        }
        DeleteFileA(path.c_str());
    }
    RemoveDirectoryA(dir.c_str());

    // The files did test something: streams cut short by 0x1A, lone CRs kept.
    EXPECT_GT(ended_early, files_made / 5);
    EXPECT_GT(crs_delivered, 0u);
}
