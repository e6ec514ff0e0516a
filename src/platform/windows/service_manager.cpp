// Windows has no service manager of this kind: Windows services are started
// another way.
#include "platform/service_manager.h"

namespace net {

// Windows services are started another way; nothing is ever handed over.
inherited_listener take_inherited_listener() {
    return {inherited_listener::state::none, {}, {}};
}

// No service manager to tell anything: Windows services are started another way.
void notify_ready() {}

bool notify_wanted() {
    return false;
}

void notify(std::string_view) {}

int64_t watchdog_interval_ms() {
    return 0;
}

} // namespace net
