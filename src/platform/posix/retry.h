// Inside the POSIX platform files only: a system call that a signal cut
// short is made again, here and nowhere else.
#pragma once

#include <cerrno>

namespace os::posix {

// Makes call() until it does not fail with EINTR, and gives what it gave
// last. For calls that fail with -1 (or any negative value) and errno.
template <class Call> auto retry_on_eintr(Call call) {
    auto rc = call();
    while (rc < 0 && errno == EINTR)
        rc = call();
    return rc;
}

} // namespace os::posix
