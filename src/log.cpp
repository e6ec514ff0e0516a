#include "log.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t block_size = 4096;

// Longest line: a host name of up to 1025 bytes and its decoration.
constexpr size_t line_size = 2048;

// All of these belong to whoever holds output_lock.
std::mutex output_lock;
int terminal = -1; // decided at the first line
char translated[2 * line_size];
char block[block_size];
size_t block_used = 0;

void hold(char c) {
    block[block_used++] = c;
    if (block_used == block_size) {
        out_write(block, block_size);
        block_used = 0;
    }
}

// Writes out a formatted line, each LF as CR LF; output_lock held.
void emit(const char *line, int formatted) {
    if (formatted < 0)
        return;
    size_t len =
        static_cast<size_t>(formatted) < line_size ? static_cast<size_t>(formatted) : line_size - 1;
    if (terminal < 0)
        terminal = out_is_terminal() ? 1 : 0;
    if (terminal) {
        size_t out = 0;
        for (size_t i = 0; i < len; i++) {
            if (line[i] == '\n')
                translated[out++] = '\r';
            translated[out++] = line[i];
        }
        out_write(translated, out);
        return;
    }
    for (size_t i = 0; i < len; i++) {
        if (line[i] == '\n')
            hold('\r');
        hold(line[i]);
    }
}

} // namespace

void log_line(const char *format, ...) {
    // Formatted before taking the lock, which is then held only to copy.
    char line[line_size];
    va_list args;
    va_start(args, format);
    int formatted = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(output_lock);
    emit(line, formatted);
}

void log_line_made(int (*make)(char *out, size_t size)) {
    char line[line_size];
    std::lock_guard<std::mutex> guard(output_lock);
    emit(line, make(line, sizeof line));
}

void log_finish() {
    output_lock.lock(); // never released: nothing may be written after this
    if (block_used > 0)
        out_write(block, block_used);
    block_used = 0;
}
