#include "server/event_log_sink.h"

#include <algorithm>

namespace server {

namespace {

constexpr std::string_view line_break = "\r\n";

// A line's level from the syslog priority the log puts in front of it.
os::event_level level_of(char priority_digit) {
    switch (priority_digit) {
    case '3':
        return os::event_level::error;
    case '4':
        return os::event_level::warning;
    default:
        return os::event_level::information;
    }
}

// Event Viewer expands more than the message's own "%1": in the text it
// shows, "%%N" becomes the system's parameter message N ("%%5": "Access is
// denied.") and "%N" the event's Nth insert, so a file name a client sent
// could make an event say the system's words. A '%' that a digit or another
// '%' follows is written "\x25", as the log writes any byte it does not show
// as it is: no expansion can start there, and the rest of the line stays as
// the log wrote it. Cut at limit, never inside an escape.
std::string shown_in_event(std::string_view line, size_t limit) {
    constexpr std::string_view percent = "\\x25";
    std::string shown;
    shown.reserve(std::min(line.size(), limit));
    for (size_t i = 0; i < line.size(); i++) {
        bool opens = line[i] == '%' && i + 1 < line.size() &&
                     (line[i + 1] == '%' || (line[i + 1] >= '0' && line[i + 1] <= '9'));
        std::string_view piece = opens ? percent : line.substr(i, 1);
        if (shown.size() + piece.size() > limit)
            break;
        shown.append(piece);
    }
    return shown;
}

} // namespace

void event_log_sink::send() {
    if (event_.empty())
        return;
    report_(event_level_, event_);
    event_.clear();
}

// A line as the log writes it, without its LF: "<6>text".
void event_log_sink::take_line(std::string_view line) {
    os::event_level level = os::event_level::information;
    if (line.size() >= 3 && line[0] == '<' && line[2] == '>') {
        level = level_of(line[1]);
        line.remove_prefix(3);
    }
    std::string shown = shown_in_event(line, event_text_limit);
    bool joins = !event_.empty() && level == event_level_ &&
                 event_.size() + line_break.size() + shown.size() <= event_text_max;
    if (!joins) {
        send();
        event_level_ = level;
    } else {
        event_.append(line_break);
    }
    // An empty line alone (the one after an answer, when it comes apart
    // from it) makes no event.
    event_.append(shown);
}

void event_log_sink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            unended_.append(bytes);
            break;
        }
        if (unended_.empty()) {
            take_line(bytes.substr(0, end));
        } else {
            unended_.append(bytes.substr(0, end));
            take_line(unended_);
            unended_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
    // What came together goes together; an unended line waits for its end.
    send();
}

} // namespace server
