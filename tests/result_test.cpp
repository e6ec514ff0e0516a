// Built as a release build is, whatever this build's type: what stops a
// failure's value from being read must not be an assert.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "util/result.h"

#include "platform/file.h"
#include "platform/net.h"

#include <gtest/gtest.h>
#include <string>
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

// An empty code would read as success: the failure says it was made so.
TEST(Result, AFailureMadeWithoutAnErrorStillFails) {
    result<tracked> failed = std::error_code();
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), result_error::failure_without_error);
    os::result<void> done = std::error_code();
    EXPECT_FALSE(done);
    EXPECT_EQ(done.error(), result_error::failure_without_error);
    EXPECT_EQ(done.error().message(), "a failure was made without an error");
}

#ifndef _WIN32
TEST(ResultDeathTest, AFailuresValueIsNeverRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    result<tracked> failed = std::make_error_code(std::errc::io_error);
    const result<tracked> &seen = failed;
    std::string why = "the value of a failure was read: " + failed.error().message();
    EXPECT_DEATH((void)failed->n, why);
    EXPECT_DEATH((void)seen.value(), why);
    EXPECT_DEATH((void)*std::move(failed), why);
    result<int, std::string> refused = std::string("no");
    EXPECT_DEATH((void)*refused, "the value of a failure was read");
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
