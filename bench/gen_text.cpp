// Writes a text file for the counting benchmarks: words in lines that end in
// CR LF, with now and then a lone CR or a bare LF, and never a 0x1A, so that
// the whole file is counted.
//
//   gen_text FILE BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t block_size = 1 << 20;

uint64_t next_random(uint64_t *state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gen_text FILE BYTES\n");
        return 2;
    }
    long long total = atoll(argv[2]);
    FILE *out = fopen(argv[1], "wb");
    if (!out || total < 0) {
        fprintf(stderr, "gen_text: cannot write %s\n", argv[1]);
        return 1;
    }
    static char block[block_size];
    static const char letters[] = "eeeeeeettttaaaoooiiinnnssshhrrdlcumwfgypbvkjxqz";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    int line_left = 60;
    long long written = 0;
    while (written < total) {
        size_t fill = 0;
        while (fill < block_size) {
            uint64_t r = next_random(&state);
            if (line_left <= 0) {
                // Mostly CR LF; a lone CR and a bare LF keep the rules honest.
                unsigned kind = static_cast<unsigned>(r % 16);
                if (kind == 0) {
                    block[fill++] = '\r';
                } else if (kind == 1) {
                    block[fill++] = '\n';
                } else if (fill + 1 < block_size) {
                    block[fill++] = '\r';
                    block[fill++] = '\n';
                } else {
                    block[fill++] = '\n';
                }
                line_left = 20 + static_cast<int>((r >> 8) % 80);
            } else if (r % 6 == 0) {
                block[fill++] = ' ';
                line_left--;
            } else {
                block[fill++] = letters[(r >> 16) % (sizeof letters - 1)];
                line_left--;
            }
        }
        long long want = total - written;
        size_t n =
            want < static_cast<long long>(block_size) ? static_cast<size_t>(want) : block_size;
        if (fwrite(block, 1, n, out) != n) {
            fprintf(stderr, "gen_text: cannot write %s\n", argv[1]);
            fclose(out);
            return 1;
        }
        written += static_cast<long long>(n);
    }
    if (fclose(out) != 0) {
        fprintf(stderr, "gen_text: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
