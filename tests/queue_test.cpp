// The bounded queue shared by every task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "infra/queue.h"

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndCapacity) {
    infra::BoundedQueue<int> q(3);
    EXPECT_TRUE(q.tryPut(1));
    EXPECT_TRUE(q.put(2));
    EXPECT_TRUE(q.tryPut(3));
    EXPECT_FALSE(q.tryPut(4));  // full: dropped, nothing waits
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.get(), 1);
    EXPECT_EQ(q.tryGet(), 2);
    EXPECT_EQ(q.getFor(0ms), 3);
    EXPECT_EQ(q.tryGet(), std::nullopt);
}

TEST(BoundedQueue, PutWaitsForRoom) {
    infra::BoundedQueue<int> q(1);
    q.put(1);
    std::atomic<bool> done{false};
    std::thread t([&] {
        q.put(2);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(q.get(), 1);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(q.get(), 2);
}

TEST(BoundedQueue, GetWaitsForAnItemOrTheTimeOut) {
    infra::BoundedQueue<std::string> q(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.getFor(60ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        q.put("x");
    });
    EXPECT_EQ(q.getFor(5s), "x");
    t.join();
}

TEST(BoundedQueue, CloseReleasesWaitersAndDrains) {
    infra::BoundedQueue<int> q(1);
    q.put(7);
    std::thread putter([&] { EXPECT_FALSE(q.put(8)); });
    std::this_thread::sleep_for(20ms);
    q.close();
    putter.join();
    EXPECT_EQ(q.get(), 7);  // what was queued is still handed out
    EXPECT_EQ(q.get(), std::nullopt);
    EXPECT_FALSE(q.tryPut(9));
}
