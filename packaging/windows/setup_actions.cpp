// The installer's own actions (charcount_setup.dll, kept inside the MSI and
// run by Windows Installer, never installed). An upgrade removes the older
// package, and with it the service, before the newer one registers it
// afresh: what the administrator chose for the service (how it starts,
// whether it runs) is read before and given back after. Windows Installer
// can stop a service and start one always, but cannot tell whether one was
// running, nor keep its start type. And the service's program is named by a
// quoted path, whoever registered it.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *service_name = "charcountd";

// How long a service may take to stop or start before the installer goes on.
constexpr DWORD state_wait_ms = 30000;

// Closes a service-manager handle when it goes.
struct service_handle {
    SC_HANDLE h;
    explicit service_handle(SC_HANDLE handle) : h(handle) {}
    service_handle(const service_handle &) = delete;
    service_handle &operator=(const service_handle &) = delete;
    ~service_handle() {
        if (h != nullptr)
            CloseServiceHandle(h);
    }
};

// The service's configuration as the manager holds it; empty when it cannot
// be read.
std::string binary_path_and_start(SC_HANDLE service, DWORD *start_type) {
    DWORD needed = 0;
    QueryServiceConfigA(service, nullptr, 0, &needed);
    if (needed == 0)
        return {};
    std::string buffer(needed, '\0');
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buffer.data());
    if (!QueryServiceConfigA(service, config, needed, &needed) ||
        config->lpBinaryPathName == nullptr)
        return {};
    *start_type = config->dwStartType;
    return config->lpBinaryPathName;
}

bool delayed_start(SC_HANDLE service) {
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD needed = 0;
    return QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                reinterpret_cast<BYTE *>(&info), sizeof info, &needed) &&
           info.fDelayedAutostart;
}

// What RememberService hands ConfigureService: the start type as a number,
// and " delayed" when an automatic start waits for the system's other
// services ("Automatic (Delayed Start)").
constexpr const char *delayed_mark = " delayed";

} // namespace

// Immediate, before anything is stopped or removed: CHARCOUNTD_WAS_RUNNING
// is 1 when the service runs (or is starting), for the condition of
// StartServiceAgain; CHARCOUNTD_START_TYPE is how an existing service
// starts, for ConfigureService. A service that cannot be asked is taken as
// not running, and as starting on demand, as a new one does.
extern "C" __declspec(dllexport) UINT __stdcall RememberService(MSIHANDLE install) {
    service_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.h == nullptr)
        return ERROR_SUCCESS;
    service_handle service(
        OpenServiceA(manager.h, service_name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (service.h == nullptr)
        return ERROR_SUCCESS;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service.h, &status) && (status.dwCurrentState == SERVICE_RUNNING ||
                                                   status.dwCurrentState == SERVICE_START_PENDING))
        MsiSetPropertyA(install, "CHARCOUNTD_WAS_RUNNING", "1");
    DWORD start_type = 0;
    if (binary_path_and_start(service.h, &start_type).empty())
        return ERROR_SUCCESS;
    std::string start = std::to_string(start_type);
    if (start_type == SERVICE_AUTO_START && delayed_start(service.h))
        start += delayed_mark;
    MsiSetPropertyA(install, "CHARCOUNTD_START_TYPE", start.c_str());
    return ERROR_SUCCESS;
}

// Deferred, once the service is registered, before it may be started. Its
// data (CustomActionData) is CHARCOUNTD_START_TYPE: the start type to give
// back, or nothing for a new service, which keeps the package's own.
//
// The program's path is put in quotes when it is not: unquoted, "C:\Program
// Files\charcount\charcountd.exe" would be tried as "C:\Program.exe" first
// (CWE-428), and Windows Installer does not promise the quotes (Wine's
// leaves them out). The service takes no arguments, so the whole command
// line is the path. Fails the installation when the service cannot be so
// configured: a service left unquoted is not to be installed.
extern "C" __declspec(dllexport) UINT __stdcall ConfigureService(MSIHANDLE install) {
    char data[64] = "";
    DWORD size = sizeof data;
    if (MsiGetPropertyA(install, "CustomActionData", data, &size) != ERROR_SUCCESS)
        data[0] = '\0';
    DWORD start_type = SERVICE_NO_CHANGE;
    char *end = data;
    if (unsigned long chosen = strtoul(data, &end, 10);
        end != data && chosen >= SERVICE_AUTO_START && chosen <= SERVICE_DISABLED)
        start_type = chosen;
    bool delayed = start_type == SERVICE_AUTO_START && strcmp(end, delayed_mark) == 0;

    service_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.h == nullptr)
        return ERROR_INSTALL_FAILURE;
    service_handle service(
        OpenServiceA(manager.h, service_name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
    if (service.h == nullptr)
        return ERROR_INSTALL_FAILURE;
    DWORD registered_start = 0;
    std::string path = binary_path_and_start(service.h, &registered_start);
    if (path.empty())
        return ERROR_INSTALL_FAILURE;
    std::string quoted = path.front() == '"' ? path : '"' + path + '"';
    if (!ChangeServiceConfigA(service.h, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE,
                              quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return ERROR_INSTALL_FAILURE;
    if (delayed) {
        // Not every service manager knows of it (Wine's may not): the
        // service then starts automatically, without the wait.
        SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
        ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
    }
    return ERROR_SUCCESS;
}

// Deferred, once the new service is registered: starts it, and waits a
// while for it to run, so that the upgrade ends with the server listening.
extern "C" __declspec(dllexport) UINT __stdcall StartServiceAgain(MSIHANDLE) {
    service_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.h == nullptr)
        return ERROR_SUCCESS;
    service_handle service(
        OpenServiceA(manager.h, service_name, SERVICE_START | SERVICE_QUERY_STATUS));
    if (service.h == nullptr || !StartServiceA(service.h, 0, nullptr))
        return ERROR_SUCCESS;
    SERVICE_STATUS status{};
    for (DWORD waited = 0; waited < state_wait_ms; waited += 100) {
        if (!QueryServiceStatus(service.h, &status) ||
            status.dwCurrentState != SERVICE_START_PENDING)
            break;
        Sleep(100);
    }
    return ERROR_SUCCESS;
}

namespace {

// Closes a process handle when it goes.
struct process_handle {
    HANDLE h;
    explicit process_handle(HANDLE handle) : h(handle) {}
    process_handle(const process_handle &) = delete;
    process_handle &operator=(const process_handle &) = delete;
    ~process_handle() {
        if (h != nullptr)
            CloseHandle(h);
    }
};

// How long a stopping server may take: it lets the conversations under way
// finish for up to 20 s.
constexpr DWORD stop_wait_ms = 60000;

} // namespace

// Deferred, before StopServices: a running service is asked to stop and
// waited for until its process has ended. The server stops once its
// conversations are over, and a process reported stopped may still be on
// its way out: StopServices would then go on to remove or replace a program
// still in use (Wine's does not wait for the stop at all, and leaves the
// program behind). A service that cannot be asked is left to StopServices.
extern "C" __declspec(dllexport) UINT __stdcall StopServiceAndWait(MSIHANDLE) {
    service_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.h == nullptr)
        return ERROR_SUCCESS;
    service_handle service(
        OpenServiceA(manager.h, service_name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (service.h == nullptr)
        return ERROR_SUCCESS;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                              sizeof status, &needed) ||
        status.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SUCCESS;
    process_handle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
    SERVICE_STATUS asked{};
    ControlService(service.h, SERVICE_CONTROL_STOP, &asked);
    if (process.h != nullptr) {
        WaitForSingleObject(process.h, stop_wait_ms);
        return ERROR_SUCCESS;
    }
    // No process to wait on: the state is watched instead.
    for (DWORD waited = 0; waited < stop_wait_ms; waited += 100) {
        if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE *>(&status), sizeof status, &needed) ||
            status.dwCurrentState == SERVICE_STOPPED)
            break;
        Sleep(100);
    }
    return ERROR_SUCCESS;
}
