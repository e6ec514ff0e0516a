#include "server_process.h"
#include <gtest/gtest.h>
