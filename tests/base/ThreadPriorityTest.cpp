#include "base/ThreadPriority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace tidewarden {
namespace {

struct Policy {
    int policy = -1;
    int priority = -1;
};

Policy policyOfThisThread() {
    Policy p;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &p.policy, &param) == 0) p.priority = param.sched_priority;
    return p;
}

// Each case runs on a thread of its own, so the test's own thread keeps its policy.
template <typename Body>
void onFreshThread(Body body) {
    std::thread(body).join();
}

TEST(ThreadPriority, GrantedItHoldsForTheThreadAndWhatItStartsRefusedNothingChanges) {
    onFreshThread([] {
        const Policy before = policyOfThisThread();
        ASSERT_EQ(before.policy, SCHED_OTHER);
        if (base::requestRealtimeScheduling(4)) {
            const Policy now = policyOfThisThread();
            EXPECT_EQ(now.policy, SCHED_FIFO);
            EXPECT_EQ(now.priority, 4);
            // A thread started afterwards (as the sound library's is) runs the same way.
            Policy child;
            std::thread([&child] { child = policyOfThisThread(); }).join();
            EXPECT_EQ(child.policy, SCHED_FIFO);
            EXPECT_EQ(child.priority, 4);
        } else {
            // No right to it here: the thread runs as it did.
            const Policy now = policyOfThisThread();
            EXPECT_EQ(now.policy, before.policy);
            EXPECT_EQ(now.priority, before.priority);
        }
    });
}

TEST(ThreadPriority, PrioritiesOutsideTheRangeAreRefused) {
    for (int priority : {0, -1, 100, 1000}) {
        onFreshThread([priority] {
            EXPECT_FALSE(base::requestRealtimeScheduling(priority)) << priority;
            EXPECT_EQ(policyOfThisThread().policy, SCHED_OTHER) << priority;
        });
    }
}

}  // namespace
}  // namespace tidewarden
