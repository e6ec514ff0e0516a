// The log's lines as events of the system's event log, for the server run as
// a Windows service, which has no console to write to.
//
// The log writes to it in the journal's form ("<3>", "<4>" or "<6>" in front
// of each line, LF at its end, each line as soon as the writer gets to it),
// so the log's one writer thread is the only one that waits on the event
// log, and its bounded queue drops and counts lines when the event log does
// not keep up, as for the journal. Each run of lines of one priority that
// arrives together becomes one event, its lines in their order joined by
// CR LF, up to event_text_max bytes (a longer line is an event alone). Errors are events of the
// error level, warnings of the warning level, the rest information. A '%'
// that a digit or another '%' follows is written "\x25": Event Viewer would
// otherwise expand it into another text than the line's.
#pragma once

#include "platform/service_manager.h"
#include "server/log.h"
#include "util/cstring_view.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace server {

// Lines are joined into one event up to this size: a busy moment's run of
// lines.
constexpr size_t event_text_max = 4096;

// The most an event's text may hold: a longer line (it would take a host
// name of thousands of bytes) is cut there.
constexpr size_t event_text_limit = 31839;

class event_log_sink {
  public:
    // report is called on the log's writer thread, once for each event.
    using reporter = std::function<void(os::event_level level, cstring_view text)>;
    explicit event_log_sink(reporter report) : report_(std::move(report)) {}
    event_log_sink(const event_log_sink &) = delete;
    event_log_sink &operator=(const event_log_sink &) = delete;

    // For the logger: refers to this object, which must outlive the log.
    log_sink sink() { return {writer_, false, true}; }

    // Bytes in the journal's form, which may end inside a line: its start is
    // kept until the rest comes.
    void write(std::string_view bytes);

  private:
    void take_line(std::string_view line);
    void send();

    struct writer {
        event_log_sink *self;
        void operator()(std::string_view bytes) const { self->write(bytes); }
    };

    reporter report_;
    writer writer_{this};
    std::string unended_; // a line whose LF has not come yet
    std::string event_;   // the lines of the event not yet reported
    os::event_level event_level_ = os::event_level::information;
};

} // namespace server
