// The reference for counting speed: the plainest reader there is, one getc
// call per byte, applying the text-stream rules as it goes.
//
//   getc_count FILE SYMBOL
//
// SYMBOL is one character, or \n \r \t \0 \\ \xHH. Prints the count.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int cr = 0x0D;
constexpr int lf = 0x0A;
constexpr int end_of_text = 0x1A;

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The same escapes as the client, so a script can hand both the same word.
int parse_symbol(const char *text) {
    if (text[0] != '\\')
        return text[0] != '\0' && text[1] == '\0' ? static_cast<unsigned char>(text[0]) : -1;
    if (text[1] != '\0' && text[2] == '\0') {
        switch (text[1]) {
        case 'n':
            return lf;
        case 'r':
            return cr;
        case 't':
            return '\t';
        case '0':
            return 0;
        case '\\':
            return '\\';
        }
        return -1;
    }
    if (text[1] == 'x' && strlen(text) == 4) {
        int high = hex_digit(text[2]);
        int low = hex_digit(text[3]);
        return high < 0 || low < 0 ? -1 : high * 16 + low;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: getc_count FILE SYMBOL\n");
        return 2;
    }
    int symbol = parse_symbol(argv[2]);
    if (symbol < 0) {
        fprintf(stderr, "getc_count: bad symbol '%s'\n", argv[2]);
        return 2;
    }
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
