#include "conversation.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// The prompts end in a zero byte, which is part of what the server sends.
const char name_prompt[] = "Enter filename up to 1024 bytes\r\n";
const char symbol_prompt[] = "Enter symbol for counting\r\n";
constexpr size_t name_prompt_len = sizeof name_prompt;
constexpr size_t symbol_prompt_len = sizeof symbol_prompt;

// Longer than any line the server sends: "Answer:" with 20 digits, or the
// open-error text around a 99-byte name.
constexpr size_t answer_max = 1024;

int wait_left(long long deadline) {
    if (deadline < 0)
        return -1;
    long long left = deadline - clock_ms();
    if (left <= 0)
        return 0;
    return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

// Makes received bytes readable in a one-line message.
void describe(const char *bytes, size_t len, char *out, size_t out_size) {
    size_t o = 0;
    for (size_t i = 0; i < len && o + 8 < out_size; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            o += snprintf(out + o, out_size - o, "\\r");
        else if (c == '\n')
            o += snprintf(out + o, out_size - o, "\\n");
        else if (c == '\\' || c == '"')
            o += snprintf(out + o, out_size - o, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            o += snprintf(out + o, out_size - o, "\\x%02X", c);
        else
            out[o++] = static_cast<char>(c);
    }
    out[o] = '\0';
}

// Reads the prompt byte by byte as it arrives and stops at the first byte that
// differs, so a peer that says something else and then waits is caught at once.
int expect_prompt(net_socket s, const char *prompt, size_t prompt_len, const char *what,
                  long long deadline, char *err, size_t err_size) {
    char got[64];
    size_t have = 0;
    while (have < prompt_len) {
        long n = net_recv(s, got + have, prompt_len - have, wait_left(deadline), err, err_size);
        if (n == net_timeout) {
            snprintf(err, err_size, "timed out waiting for the %s prompt", what);
            return ask_failed;
        }
        if (n == net_err)
            return ask_failed;
        if (n == 0) {
            snprintf(err, err_size, "connection closed %s the %s prompt",
                     have == 0 ? "before" : "in the middle of", what);
            return ask_failed;
        }
        have += static_cast<size_t>(n);
        if (memcmp(got, prompt, have) != 0) {
            char shown[256];
            describe(got, have, shown, sizeof shown);
            snprintf(err, err_size, "unexpected reply instead of the %s prompt: \"%s\"", what,
                     shown);
            return ask_failed;
        }
    }
    return ask_ok;
}

// The length field and its bytes go out in one send: the server takes the
// field from one receive, and a name only when one receive brings all of it.
int send_field(net_socket s, const char *bytes, size_t len, char *err, size_t err_size) {
    char field[2 + 99];
    if (len > 99) {
        snprintf(err, err_size, "field longer than 99 bytes");
        return ask_failed;
    }
    field[0] = static_cast<char>('0' + len / 10);
    field[1] = static_cast<char>('0' + len % 10);
    memcpy(field + 2, bytes, len);
    return net_send_all(s, field, 2 + len, err, err_size) == net_ok ? ask_ok : ask_failed;
}

int parse_count(const char *digits, size_t len, unsigned long long *count) {
    if (len == 0 || len > 20)
        return -1;
    unsigned long long value = 0;
    for (size_t i = 0; i < len; i++) {
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
        unsigned d = static_cast<unsigned>(digits[i] - '0');
        if (value > (~0ULL - d) / 10)
            return -1;
        value = value * 10 + d;
    }
    *count = value;
    return 0;
}

} // namespace

long long clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int ask_count(net_socket s, const char *file, unsigned char symbol, long long deadline,
              unsigned long long *count, char *text, size_t text_size, size_t *text_len) {
    *text_len = 0;
    text[0] = '\0';
    int rc = expect_prompt(s, name_prompt, name_prompt_len, "file name", deadline, text, text_size);
    if (rc == ask_ok)
        rc = send_field(s, file, strlen(file), text, text_size);
    if (rc == ask_ok)
        rc =
            expect_prompt(s, symbol_prompt, symbol_prompt_len, "symbol", deadline, text, text_size);
    char sym = static_cast<char>(symbol);
    if (rc == ask_ok)
        rc = send_field(s, &sym, 1, text, text_size);
    if (rc != ask_ok) {
        *text_len = strlen(text);
        return rc;
    }

    // The answer is complete only when the server closes: read to the close.
    char answer[answer_max];
    size_t have = 0;
    for (;;) {
        if (have == sizeof answer) {
            snprintf(text, text_size, "answer longer than %zu bytes", sizeof answer);
            *text_len = strlen(text);
            return ask_failed;
        }
        long n =
            net_recv(s, answer + have, sizeof answer - have, wait_left(deadline), text, text_size);
        if (n == net_timeout)
            snprintf(text, text_size, "timed out waiting for the answer");
        if (n < 0) {
            *text_len = strlen(text);
            return ask_failed;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }

    char shown[256];
    describe(answer, have, shown, sizeof shown);
    const char *line_end = static_cast<const char *>(memchr(answer, '\n', have));
    if (have == 0) {
        snprintf(text, text_size, "connection closed without an answer");
    } else if (line_end == nullptr) {
        snprintf(text, text_size, "answer cut short: \"%s\"", shown);
    } else if (line_end != answer + have - 1) {
        snprintf(text, text_size, "more than one line in the answer: \"%s\"", shown);
    } else if (have >= 7 && memcmp(answer, "Answer:", 7) == 0) {
        if (parse_count(answer + 7, have - 8, count) == 0)
            return ask_ok;
        snprintf(text, text_size, "malformed answer: \"%s\"", shown);
    } else {
        size_t n = have < text_size - 1 ? have : text_size - 1;
        memcpy(text, answer, n);
        text[n] = '\0';
        *text_len = n;
        return ask_refused;
    }
    *text_len = strlen(text);
    return ask_failed;
}
