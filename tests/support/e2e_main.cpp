#include "server_process.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// Every black-box test reads "localhost" in the server's log for 127.0.0.1:
// where that cannot be had, each is skipped as it starts, and says why.
class skip_every_test : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo &) override {
        GTEST_SKIP() << "127.0.0.1 is not named localhost here, and no /etc/hosts of the "
                        "tests' own could be put in place (that takes root, for a mount "
                        "namespace)";
    }
};

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    make_test_root();
    raise_open_file_limit();
    enter_private_network();
    bool hosts_in_place = enter_private_hosts();
    testing::InitGoogleTest(&argc, argv);
    if (!hosts_in_place && !localhost_is_named())
        testing::UnitTest::GetInstance()->listeners().Append(new skip_every_test);
    return RUN_ALL_TESTS();
}
