// Error words on POSIX systems: errno values, and getaddrinfo's codes, which
// are not errno values.
#include "error_words.h"

#include <cstring>
#include <netdb.h>

int os::detail::portable_condition(int code) {
    return code;
}

std::string os::detail::system_words(int code) {
    return strerror(code);
}

std::string os::detail::resolver_words(int code) {
    return gai_strerror(code);
}
