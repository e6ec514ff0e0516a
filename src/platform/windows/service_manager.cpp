// The service managers of Windows. systemd's protocol has no counterpart:
// nothing is handed over and no notice is wanted. The service control
// manager starts a service's program and asks it to stop; the event log
// takes what a service without a console has to say.
#include "platform/service_manager.h"

#include "util/checked_mutex.h"

#include <windows.h>

#include <tlhelp32.h>

namespace net {

// Windows services are started another way; nothing is ever handed over.
os::result<socket> take_inherited_listener() {
    return socket();
}

// The service control manager hears of readiness through os::service_control.
void notify_ready() {}

bool notify_wanted() {
    return false;
}

void notify(std::string_view) {}

int64_t watchdog_interval_ms() {
    return 0;
}

} // namespace net

namespace os {

// The manager's handle, and what it has been told. The handler and the
// service's thread both report: the lock makes SERVICE_STOPPED the last word.
struct service_state {
    SERVICE_STATUS_HANDLE handle = nullptr;
    checked_mutex lock;
    std::function<void()> on_stop GUARDED_BY(lock);
    bool stop_asked GUARDED_BY(lock) = false;
    DWORD check_point GUARDED_BY(lock) = 1; // grows with each report of a pending stop
    bool stopped GUARDED_BY(lock) = false;
    int exit_status = 0;
};

namespace {

// How long the manager waits before it counts a start or a stop as hung:
// starting is a bind and a listen; a stop is told again while conversations
// finish (stopping).
constexpr DWORD start_wait_hint_ms = 10000;
constexpr DWORD stop_wait_hint_ms = 5000;

void report(service_state &state, DWORD current, DWORD wait_hint_ms = 0, DWORD service_error = 0,
            DWORD check_point = 1) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = current;
    if (current == SERVICE_RUNNING)
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (service_error != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = service_error;
    }
    status.dwCheckPoint = wait_hint_ms != 0 ? check_point : 0;
    status.dwWaitHint = wait_hint_ms;
    SetServiceStatus(state.handle, &status);
}

// Runs on the dispatcher's thread, which must not be held long: on_stop
// only asks, and the service's own thread finishes and reports it stopped.
DWORD WINAPI on_control(DWORD control, DWORD, void *, void *context) {
    service_state &state = *static_cast<service_state *>(context);
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        std::function<void()> on_stop;
        {
            checked_lock hold(state.lock);
            if (state.stopped || state.stop_asked)
                return NO_ERROR;
            state.stop_asked = true;
            report(state, SERVICE_STOP_PENDING, stop_wait_hint_ms, 0, state.check_point++);
            on_stop = state.on_stop;
        }
        if (on_stop)
            on_stop();
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service's main routine has no argument of the caller's own: what
// run_as_service was given waits here while the dispatcher runs.
function_ref<int(service_control &)> *serve_service = nullptr;
service_state *started_service = nullptr;

void WINAPI service_main(DWORD argc, char **argv) {
    service_state &state = *started_service;
    // The name the service was registered by, whatever the table said.
    state.handle = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", on_control, &state);
    if (state.handle == nullptr) {
        state.exit_status = -1;
        return;
    }
    report(state, SERVICE_START_PENDING, start_wait_hint_ms);
    service_control control(state);
    int error = (*serve_service)(control);
    checked_lock hold(state.lock);
    if (state.stopped)
        return;
    state.stopped = true;
    if (error == 0 && state.stop_asked) {
        report(state, SERVICE_STOPPED);
        return;
    }
    state.exit_status = -1;
    // 0 would read as no error at all.
    report(state, SERVICE_STOPPED, 0, error != 0 ? static_cast<DWORD>(error) : ERROR_GEN_FAILURE);
}

// The service control manager starts a service's program itself: a process
// whose parent is not services.exe was started some other way. Asked first
// because StartServiceCtrlDispatcher may take long to find that out: under
// Wine, a console start waits about 10 s for the pipe of the service started
// last, which is busy.
bool parent_is_service_manager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return true; // cannot tell: the manager is asked
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool manager = false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == self)
            parent = entry.th32ParentProcessID;
    // A parent that has gone is no service control manager, which never ends.
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (parent != 0 && entry.th32ProcessID == parent)
            manager = lstrcmpiA(entry.szExeFile, "services.exe") == 0;
    CloseHandle(snapshot);
    return manager;
}

} // namespace

void service_control::running(std::function<void()> on_stop) {
    checked_lock hold(state_.lock);
    state_.on_stop = std::move(on_stop);
    if (!state_.stopped)
        report(state_, SERVICE_RUNNING);
}

void service_control::stopping(int wait_hint_ms) {
    checked_lock hold(state_.lock);
    if (!state_.stopped)
        report(state_, SERVICE_STOP_PENDING, static_cast<DWORD>(wait_hint_ms), 0,
               state_.check_point++);
}

std::optional<int> run_as_service(cstring_view name, function_ref<int(service_control &)> serve) {
    if (!parent_is_service_manager())
        return std::nullopt;
    // Never freed: the manager's handler may run until the process ends.
    auto *state = new service_state;
    serve_service = &serve;
    started_service = state;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char *>(name.c_str()), service_main},
                                    {nullptr, nullptr}};
    // Fails at once, with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, when no
    // manager started the process: then it runs as a console program.
    if (!StartServiceCtrlDispatcherA(table)) {
        serve_service = nullptr;
        started_service = nullptr;
        delete state;
        return std::nullopt;
    }
    return state->exit_status;
}

namespace {

// The message that the installer registers for the source (EventMessageFile,
// the message table linked into charcountd.exe): "%1", the event's own text.
constexpr DWORD event_id_text = 1;

constexpr WORD event_type(event_level level) {
    switch (level) {
    case event_level::error:
        return EVENTLOG_ERROR_TYPE;
    case event_level::warning:
        return EVENTLOG_WARNING_TYPE;
    case event_level::information:
        break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

} // namespace

event_source::event_source(cstring_view name)
    : handle_(RegisterEventSourceA(nullptr, name.c_str())) {}

event_source::~event_source() {
    if (handle_ != nullptr)
        DeregisterEventSource(handle_);
}

bool event_source::report(event_level level, cstring_view text) {
    if (handle_ == nullptr)
        return false;
    const char *strings[] = {text.c_str()};
    return ReportEventA(handle_, event_type(level), 0, event_id_text, nullptr, 1, 0, strings,
                        nullptr) != FALSE;
}

} // namespace os
