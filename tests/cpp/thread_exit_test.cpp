// A thread that the C library ends from inside a guarded call is parked instead of unwound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "talvik.h"

#ifdef __GLIBC__
#include <pthread.h>
#endif

namespace {

TEST(ThreadExit, PthreadExitInsideTheCallParksTheThread) {
#ifndef __GLIBC__
    GTEST_SKIP() << "only glibc ends a thread by unwinding its stack";
#else
    // Static, because the detached thread outlives the test and would otherwise write to a dead
    // stack frame.
    static std::atomic<bool> parked{false};
    static std::atomic<bool> returned{false};
    std::thread([] {
        // In glibc, pthread_exit unwinds the stack. The second callable has to stop that by not
        // returning, hence its endless sleep, and a join would therefore hang.
        talvik::run_or_park_on_thread_exit([] { pthread_exit(nullptr); },
                                           [] {
                                               parked = true;
                                               for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                                           });
        returned = true;
    }).detach();
    // The deadline turns a thread that does not park into a failed expectation instead of an
    // endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!parked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(parked);
    EXPECT_FALSE(returned);
#endif
}

}  // namespace
