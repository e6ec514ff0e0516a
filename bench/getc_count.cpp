// The reference for counting speed: the plainest reader there is, one getc
// call per byte, applying the text-stream rules as it goes.
//
//   getc_count FILE SYMBOL
//
// SYMBOL is one character, or \n \r \t \0 \\ \xHH. Prints the count.
#include "symbol/symbol.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using client::parse_symbol;
using client::parsed;

namespace {

constexpr int cr = 0x0D;
constexpr int lf = 0x0A;
constexpr int end_of_text = 0x1A;

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: getc_count FILE SYMBOL\n");
        return 2;
    }
    // The client's own reading of SYMBOL, so a script can hand both the same word.
    parsed<uint8_t> parsed_symbol = parse_symbol(argv[2]);
    if (!parsed_symbol) {
        fprintf(stderr, "getc_count: %s\n", parsed_symbol.error().c_str());
        return 2;
    }
    unsigned char symbol = *parsed_symbol;
    FILE *file = fopen(argv[1], "rb");
    if (!file) {
        fprintf(stderr, "getc_count: cannot open %s\n", argv[1]);
        return 1;
    }
    uint64_t count = 0;
    int c = getc(file);
    while (c != EOF && c != end_of_text) {
        int delivered = c;
        int next = getc(file);
        // CR LF is delivered as one LF; the LF is then consumed with it.
        if (c == cr && next == lf) {
            delivered = lf;
            next = getc(file);
        }
        if (delivered == symbol)
            count++;
        c = next;
    }
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        fprintf(stderr, "getc_count: cannot read %s\n", argv[1]);
        return 1;
    }
    printf("%" PRIu64 "\n", count);
    return 0;
}
