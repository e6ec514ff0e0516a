#include "server_process.h"

#include <csignal>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    enter_private_network();
    enter_private_hosts();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
