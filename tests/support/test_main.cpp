// Test entry point shared by every test program.
//
// Tests run as root on the build machines, where real-time FIFO priorities are
// granted. A test must never be able to starve the machine, so every test program
// starts with real-time scheduling switched off: threads still ask for their
// priorities, but the tuning layer only records the request.
#include <gtest/gtest.h>

#include "runtime/thread_tuning.h"

int main(int argc, char** argv) {
    set_realtime_scheduling_allowed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
