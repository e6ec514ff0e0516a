// The assertions that catch a failure's value being read are compiled into
// this test in every build, even where the build leaves them out elsewhere.
#undef NDEBUG
#include "util/result.h"

#include "platform/file.h"
#include "platform/net.h"

#include <gtest/gtest.h>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <cerrno>
#endif

namespace {

// Move-only, not default-constructible, and counted while alive.
struct tracked {
    static inline int alive = 0;
    int n;
    explicit tracked(int n) : n(n) { alive++; }
    tracked(tracked &&other) noexcept : n(other.n) { alive++; }
    tracked(const tracked &) = delete;
    ~tracked() { alive--; }
};

TEST(Result, AFailureHoldsNoValueAndAValueMovesOut) {
    {
        result<tracked> failed = std::make_error_code(std::errc::io_error);
        EXPECT_FALSE(failed);
        EXPECT_EQ(tracked::alive, 0);
        EXPECT_EQ(failed.error(), std::errc::io_error);
    }
    result<tracked> made = tracked(7);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made.error());
    tracked taken = *std::move(made);
    EXPECT_EQ(taken.n, 7);
}

#ifndef _WIN32
TEST(ResultDeathTest, AFailuresValueIsNeverRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    result<tracked> failed = std::make_error_code(std::errc::io_error);
    EXPECT_DEATH((void)failed->n, "the value of a failure was read");
    EXPECT_DEATH((void)result<tracked>(std::error_code()), "a failure needs an error");
}
#endif

// Each system's own codes, sorted by the portable conditions that its
// category maps them to: as the accept loop and a count sorted them before.
TEST(SystemErrors, SortByWhatTheyMeanOnEverySystem) {
    using net::accept_failure;
    struct {
        int code;
        accept_failure sorted;
    } accepted[] = {
#ifdef _WIN32
        {WSAECONNRESET, accept_failure::retry},
        {WSAENOTCONN, accept_failure::retry},
        {WSAEWOULDBLOCK, accept_failure::retry},
        {WSAEINTR, accept_failure::retry},
        {WSAEMFILE, accept_failure::back_off},
        {WSAENOBUFS, accept_failure::back_off},
        {WSA_NOT_ENOUGH_MEMORY, accept_failure::back_off},
        {WSAEINVAL, accept_failure::fatal},
        {WSAENOTSOCK, accept_failure::fatal},
#else
        {ECONNABORTED, accept_failure::retry}, {EAGAIN, accept_failure::retry},
        {EPERM, accept_failure::retry},        {EHOSTDOWN, accept_failure::retry},
        {EMFILE, accept_failure::back_off},    {ENFILE, accept_failure::back_off},
        {ENOMEM, accept_failure::back_off},    {EINVAL, accept_failure::fatal},
        {EBADF, accept_failure::fatal},
#endif
    };
    for (const auto &c : accepted)
        EXPECT_EQ(net::sort_accept_error(os::system_error(c.code)), c.sorted) << c.code;

    struct {
        std::error_code error;
        bool short_of_resources;
    } opened[] = {
#ifdef _WIN32
        {os::system_error(ERROR_TOO_MANY_OPEN_FILES), true},
        {os::system_error(ERROR_OUTOFMEMORY), true},
        {os::system_error(ERROR_FILE_NOT_FOUND), false},
        {os::system_error(ERROR_ACCESS_DENIED), false},
#else
        {os::system_error(EMFILE), true},     {os::system_error(ENFILE), true},
        {os::system_error(ENOENT), false},    {os::system_error(EACCES), false},
#endif
        {os::file_error::not_regular, false},
    };
    for (const auto &c : opened)
        EXPECT_EQ(os::out_of_resources(c.error), c.short_of_resources) << c.error.message();
}

} // namespace
