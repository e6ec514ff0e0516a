// Kept apart from the log's queue and writer, so that a program that logs
// another way (the conversation's fuzz target) can still show text as the
// log does.
#include "server/log.h"

#include <cstdio>
#include <cstring>

namespace server {

size_t log_escape(std::string_view raw, std::span<char> out) {
    if (out.empty())
        return 0;
    size_t n = 0;
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            break;
        char shown[5] = {c};
        size_t len = 1;
        if (byte == '\r' || byte == '\n' || byte == '\t') {
            shown[0] = '\\';
            shown[1] = byte == '\r' ? 'r' : byte == '\n' ? 'n' : 't';
            len = 2;
        } else if (byte < 0x20 || byte == 0x7F) {
            snprintf(shown, sizeof shown, "\\x%02x", byte);
            len = 4;
        }
        if (n + len > out.size() - 1)
            break;
        memcpy(out.data() + n, shown, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

std::string log_escaped(std::string_view raw) {
    std::string shown(4 * raw.size() + 1, '\0');
    shown.resize(log_escape(raw, shown));
    return shown;
}

} // namespace server
