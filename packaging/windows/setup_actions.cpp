// The installer's own actions (charcount_setup.dll, kept inside the MSI and
// run by Windows Installer, never installed): an upgrade starts again the
// service that was running before it. Windows Installer can stop a service
// and start one always, but cannot tell whether one was running.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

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

} // namespace

// Immediate, before anything is stopped: sets CHARCOUNTD_WAS_RUNNING to 1
// when the service runs (or is starting), for the condition of
// StartServiceAgain. A service that cannot be asked counts as not running.
extern "C" __declspec(dllexport) UINT __stdcall RememberRunningService(MSIHANDLE install) {
    service_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.h == nullptr)
        return ERROR_SUCCESS;
    service_handle service(OpenServiceA(manager.h, service_name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (service.h == nullptr || !QueryServiceStatus(service.h, &status))
        return ERROR_SUCCESS;
    if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING)
        MsiSetPropertyA(install, "CHARCOUNTD_WAS_RUNNING", "1");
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
