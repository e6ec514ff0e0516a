#include "count/kernels/byte_kernel.h"
#include "count/text_rules.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace count;

namespace {

// What a text-mode stream delivers, one byte at a time: the rules as a
// reader of the file would apply them, with no cleverness.
uint64_t reference_count(const std::string &raw, uint8_t symbol) {
    uint64_t n = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        auto c = static_cast<uint8_t>(raw[i]);
        if (c == 0x1A)
            break;
        if (c == 0x0D && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        n += c == symbol;
    }
    return n;
}

// Counts raw fed in pieces cut at the given offsets.
uint64_t count_in_pieces(const std::string &raw, uint8_t symbol, const byte_kernel *kernel,
                         const std::vector<size_t> &cuts) {
    text_count tc(symbol, kernel);
    size_t from = 0;
    auto *data = reinterpret_cast<const uint8_t *>(raw.data());
    for (size_t cut : cuts) {
        tc.feed({data + from, cut - from});
        from = cut;
    }
    tc.feed({data + from, raw.size() - from});
    return tc.count();
}

std::vector<const byte_kernel *> kernels_under_test() {
    std::span<const byte_kernel *const> usable = count::usable_kernels();
    return {usable.begin(), usable.end()};
}

// Bytes that the rules treat specially, often, among ordinary and high ones.
std::string tricky_bytes(std::mt19937 &rng, size_t len) {
    static const uint8_t alphabet[] = {0x0D, 0x0D, 0x0A, 0x0A, 0x1A, 0x00, 0xFF, 0x80, 'x', 'y'};
    std::string s(len, '\0');
    for (auto &c : s) {
        // Mostly plain text, so that a 0x1A does not always end things early.
        if (rng() % 64 == 0)
            c = static_cast<char>(0x1A);
        else
            c = static_cast<char>(alphabet[rng() % (sizeof alphabet - 1) + (rng() % 2)]);
        if (c == 0x1A && rng() % 2)
            c = 'x';
    }
    return s;
}

} // namespace

TEST(TextRules, CountsWhatATextStreamDelivers) {
    struct {
        std::string raw;
        uint8_t symbol;
        uint64_t count;
    } cases[] = {
        // 41 0D 0A 42 0D 43 1A 44 reads as 41 0A 42 0D 43.
        {"A\r\nB\rC\x1A"
         "D",
         'A', 1},
        {"A\r\nB\rC\x1A"
         "D",
         '\n', 1},
        {"A\r\nB\rC\x1A"
         "D",
         '\r', 1},
        {"A\r\nB\rC\x1A"
         "D",
         'D', 0},
        {"A\r\nB\rC\x1A"
         "D",
         0x1A, 0},
        // 0D 0D 0A 0A 0D reads as 0D 0A 0A 0D: a CR at the very end stays.
        {"\r\r\n\n\r", '\r', 2},
        {"\r\r\n\n\r", '\n', 2},
        {"\x1A"
         "abc",
         'a', 0},
        {"", 'a', 0},
        {"\r", '\r', 1},
        {"\r\n", '\r', 0},
        {"\n\r", '\r', 1},
        {"\r\x1A\n", '\r', 1},
        {"a\r\nb\nc\r\n", '\n', 3},
        {std::string("\0\0x\0", 4), 0x00, 3},
        {"\xff\xfe\xff", 0xFF, 2},
        {"no such byte", 0xFF, 0},
        {"x\x1A"
         "xxxx\x1A"
         "x",
         'x', 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw) + " symbol " + std::to_string(c.symbol));
        ASSERT_EQ(reference_count(c.raw, c.symbol), c.count);
        for (const byte_kernel *k : kernels_under_test()) {
            EXPECT_EQ(count_in_pieces(c.raw, c.symbol, k, {}), c.count) << k->name;
            // Every way of cutting the stream in two or three pieces.
            for (size_t a = 0; a <= c.raw.size(); a++)
                for (size_t b = a; b <= c.raw.size(); b++)
                    EXPECT_EQ(count_in_pieces(c.raw, c.symbol, k, {a, b}), c.count)
                        << k->name << " cut at " << a << "," << b;
        }
    }
}

TEST(TextRules, EveryKernelAgreesWithByteAtATimeReading) {
    std::mt19937 rng(20261215);
    std::vector<const byte_kernel *> kernels = kernels_under_test();
    ASSERT_GE(kernels.size(), 1u);
    const uint8_t symbols[] = {0x0D, 0x0A, 0x00, 0xFF, 0x80, 'x', 0x1A};
    for (int round = 0; round < 400; round++) {
        size_t len = rng() % (round < 200 ? 300 : 20000);
        // Leading filler moves the data across every alignment.
        size_t skew = rng() % 64;
        std::string padded = std::string(skew, 'p') + tricky_bytes(rng, len);
        std::string raw = padded.substr(skew);
        std::vector<size_t> cuts;
        for (size_t at = 0; len > 0 && rng() % 3;) {
            at += rng() % (len / 3 + 2);
            if (at >= len)
                break;
            cuts.push_back(at);
        }
        for (uint8_t symbol : symbols) {
            uint64_t expected = reference_count(raw, symbol);
            for (const byte_kernel *k : kernels)
                ASSERT_EQ(count_in_pieces(raw, symbol, k, cuts), expected)
                    << k->name << " round " << round << " len " << len << " symbol " << int(symbol);
        }
    }
}

TEST(CountKernels, MatchThePortableKernelAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    alignas(64) uint8_t buf[64 + 600];
    for (auto &b : buf) {
        b = static_cast<uint8_t>(rng() % 3 == 0 ? 0x0D : (rng() % 2 ? 0x0A : rng()));
        if (b == 0x1A)
            b = 0x1B;
    }
    for (const byte_kernel *k : kernels_under_test())
        for (size_t offset = 0; offset < 64; offset += 3)
            for (size_t len = 0; len <= 600; len++) {
                const uint8_t *p = buf + offset;
                size_t at = 1, portable_at = 2;
                ASSERT_EQ(
                    k->count_byte_before({p, len}, 0x0D, 0x1A, &at),
                    count_kernel_portable.count_byte_before({p, len}, 0x0D, 0x1A, &portable_at))
                    << k->name << " offset " << offset << " len " << len;
                ASSERT_EQ(at, len) << k->name << " offset " << offset << " len " << len;
                ASSERT_EQ(k->count_pair({p, len}, 0x0D, 0x0A),
                          count_kernel_portable.count_pair({p, len}, 0x0D, 0x0A))
                    << k->name << " offset " << offset << " len " << len;
            }
}

TEST(CountKernels, StopAtTheFirstStopByteWhereverItIs) {
    std::mt19937 rng(11);
    alignas(64) uint8_t clean[64 + 1200];
    for (auto &b : clean)
        b = static_cast<uint8_t>(rng() % 2 ? 0x0D : 'x');
    for (const byte_kernel *k : kernels_under_test())
        for (size_t offset : {0, 1, 31, 63})
            for (size_t first = 0; first < 1200; first++) {
                uint8_t buf[sizeof clean];
                memcpy(buf, clean, sizeof buf);
                // A second stop further on must not move the answer.
                buf[offset + first] = 0x1A;
                buf[offset + (first * 7 + 5) % 1200] = 0x1A;
                const uint8_t *p = buf + offset;
                size_t expected_at =
                    first < (first * 7 + 5) % 1200 ? first : (first * 7 + 5) % 1200;
                uint64_t expected = 0;
                for (size_t i = 0; i < expected_at; i++)
                    expected += p[i] == 0x0D;
                size_t at = 0;
                ASSERT_EQ(k->count_byte_before({p, 1200}, 0x0D, 0x1A, &at), expected)
                    << k->name << " offset " << offset << " stop " << first;
                ASSERT_EQ(at, expected_at) << k->name << " offset " << offset << " stop " << first;
                // Counting the stop byte itself finds none before it.
                ASSERT_EQ(k->count_byte_before({p, 1200}, 0x1A, 0x1A, &at), 0u) << k->name;
            }
}

TEST(CountKernels, LongRunsDoNotOverflowTheirLanes) {
    // Far past the point where 8-bit lane counters wrap, whether a kernel's
    // lanes count the matches or the other bytes; a stop a long way in ends
    // a run after several of its sums.
    constexpr size_t size = 1 << 20;
    const struct {
        size_t match_every; // 0: no byte matches
        size_t stop;        // size: no stop
    } runs[] = {{1, size}, {0, size}, {3, size}, {3, 700'001}, {0, 700'001}};
    for (const auto &run : runs) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++)
            bytes[i] = run.match_every != 0 && i % run.match_every == 0 ? 0x0D : 'x';
        uint64_t expected =
            run.match_every == 0 ? 0 : (run.stop + run.match_every - 1) / run.match_every;
        if (run.stop < size)
            bytes[run.stop] = 0x1A;
        for (const byte_kernel *k : kernels_under_test()) {
            size_t at = 0;
            EXPECT_EQ(k->count_byte_before(bytes, 0x0D, 0x1A, &at), expected)
                << k->name << " match every " << run.match_every << " stop " << run.stop;
            EXPECT_EQ(at, run.stop) << k->name;
        }
    }
    std::vector<uint8_t> pairs(size);
    for (size_t i = 0; i < pairs.size(); i++)
        pairs[i] = i % 2 ? 0x0A : 0x0D;
    for (const byte_kernel *k : kernels_under_test())
        EXPECT_EQ(k->count_pair(pairs, 0x0D, 0x0A), pairs.size() / 2) << k->name;
}
