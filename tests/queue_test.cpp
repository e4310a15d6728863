// The bounded queue shared by every task, and the worker pool that runs the blocking calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "infra/lanes.h"
#include "infra/queue.h"
#include "infra/workers.h"
#include "tests/support/support.h"

using namespace vt::test;
using boost::asio::awaitable;
using infra::BoundedQueue;
using infra::Lane;

namespace {

/// Starts `task` on `lane`; the future is ready (or holds what the task threw) once it ends.
std::future<void> spawn(const Lane& lane, awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::co_spawn(lane, std::move(task), [done](std::exception_ptr e) {
        if (e) {
            done->set_exception(e);
        } else {
            done->set_value();
        }
    });
    return f;
}

bool ready(std::future<void>& f, std::chrono::milliseconds within = 5s) {
    return f.wait_for(within) == std::future_status::ready;
}

awaitable<void> nothing() {
    co_return;
}

/// Everything queued on `lane` before this call has run once it returns.
void barrier(const Lane& lane) {
    ASSERT_TRUE(runOn(lane, nothing(), 5s));
}

/// Puts each of `values` in turn; `refused` counts the puts that returned false.
awaitable<void> putAll(BoundedQueue<int>& q, std::vector<int> values, std::atomic<int>& refused) {
    for (int v : values) {
        if (!co_await q.put(v)) ++refused;
    }
}

/// Takes items until the queue is closed and drained.
awaitable<void> getAll(BoundedQueue<int>& q, std::vector<int>& got) {
    while (auto v = co_await q.get()) got.push_back(*v);
}

class QueueTest : public ::testing::Test {
  protected:
    Capture cap;
    infra::Logger log{cap.sink()};
    infra::LanePool pool{3, log};
};

}  // namespace

TEST(BoundedQueue, TryPutAndTryGetKeepOrderAndCapacity) {
    BoundedQueue<std::string> q(3);
    EXPECT_EQ(q.capacity(), 3u);
    for (std::string v : {"a", "b", "c"}) EXPECT_TRUE(q.tryPut(std::move(v)));
    std::string refused = "d";
    EXPECT_FALSE(q.tryPut(std::move(refused)));  // full: refused, nothing waits
    EXPECT_EQ(refused, "d");                     // and the value stays with the caller
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.tryGet(), "a");
    EXPECT_EQ(q.tryGet(), "b");
    EXPECT_EQ(q.tryGet(), "c");
    EXPECT_EQ(q.tryGet(), std::nullopt);

    q.close();
    std::string late = "e";
    EXPECT_FALSE(q.tryPut(std::move(late)));  // closed: refused the same way
    EXPECT_EQ(late, "e");
}

TEST_F(QueueTest, PutWaitsForRoomAndResumesInOrder) {
    BoundedQueue<int> q(2);
    ASSERT_TRUE(q.tryPut(1));
    ASSERT_TRUE(q.tryPut(2));
    auto lane = pool.makeLane();
    std::atomic<int> refused{0};
    auto putter = spawn(lane, putAll(q, {3, 4}, refused));
    barrier(lane);
    EXPECT_FALSE(ready(putter, 0ms)) << "a put into a full queue must wait";
    EXPECT_EQ(q.size(), 2u);

    // Each get makes room for one waiting value; the values come out in the order put.
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
        std::optional<int> v;
        ASSERT_TRUE(eventually([&] { return (v = q.tryGet()).has_value(); })) << i;
        got.push_back(*v);
    }
    ASSERT_TRUE(ready(putter));
    putter.get();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(q.tryGet(), std::nullopt);
}

TEST_F(QueueTest, GetForReturnsNothingAfterItsTime) {
    BoundedQueue<std::string> q(2);
    auto lane = pool.makeLane();
    std::optional<std::string> got = "unset";
    std::chrono::steady_clock::duration waited{};
    auto task = [](BoundedQueue<std::string>& q, std::optional<std::string>& got,
                   std::chrono::steady_clock::duration& waited) -> awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        got = co_await q.getFor(60ms);
        waited = std::chrono::steady_clock::now() - start;
    };
    ASSERT_TRUE(runOn(lane, task(q, got, waited), 5s));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_GE(waited, 60ms);
    EXPECT_LT(waited, 2s);

    // The getter that gave up is gone: a later item stays in the queue for the next get.
    ASSERT_TRUE(q.tryPut(std::string("late")));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.tryGet(), "late");

    // An item that arrives in time is handed over at once, long before the time is up.
    auto waiting = spawn(lane, task(q, got, waited));
    barrier(lane);
    ASSERT_TRUE(q.tryPut(std::string("x")));
    ASSERT_TRUE(ready(waiting));
    waiting.get();
    EXPECT_EQ(got, "x");
    EXPECT_LT(waited, 2s);
}

TEST_F(QueueTest, CloseWakesEveryWaiterAndLetsGetsDrain) {
    // Getters waiting on an empty queue: a coroutine's get and getFor, a worker's waitGet.
    {
        BoundedQueue<int> q(1);
        auto lane = pool.makeLane();
        std::optional<int> a = 1, b = 1, c = 1;
        auto getOne = [](BoundedQueue<int>& q, std::optional<int>& out) -> awaitable<void> {
            out = co_await q.get();
        };
        auto getOneFor = [](BoundedQueue<int>& q, std::optional<int>& out) -> awaitable<void> {
            out = co_await q.getFor(30s);
        };
        auto g1 = spawn(lane, getOne(q, a));
        auto g2 = spawn(lane, getOneFor(q, b));
        std::thread worker([&] { c = q.waitGet(); });
        barrier(lane);
        EXPECT_FALSE(ready(g1, 0ms));
        EXPECT_FALSE(ready(g2, 0ms));
        const auto start = std::chrono::steady_clock::now();
        q.close();
        ASSERT_TRUE(ready(g1));
        ASSERT_TRUE(ready(g2));
        worker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(a, std::nullopt);
        EXPECT_EQ(b, std::nullopt);
        EXPECT_EQ(c, std::nullopt);
    }
    // Putters waiting on a full queue get false; what was queued is still handed out.
    {
        BoundedQueue<int> q(2);
        ASSERT_TRUE(q.tryPut(7));
        ASSERT_TRUE(q.tryPut(8));
        auto lane = pool.makeLane();
        std::atomic<int> refused{0};
        auto p1 = spawn(lane, putAll(q, {9}, refused));
        auto p2 = spawn(pool.makeLane(), putAll(q, {10}, refused));
        barrier(lane);
        EXPECT_FALSE(ready(p1, 0ms));
        q.close();
        ASSERT_TRUE(ready(p1));
        ASSERT_TRUE(ready(p2));
        EXPECT_EQ(refused, 2);

        std::vector<int> got;
        ASSERT_TRUE(runOn(lane, getAll(q, got), 5s));  // ends: drained, then nothing
        EXPECT_EQ(got, (std::vector<int>{7, 8}));
        EXPECT_EQ(q.waitGet(), std::nullopt);  // a worker does not block on a closed queue
        EXPECT_FALSE(q.tryPut(11));
    }
}

TEST_F(QueueTest, AWaiterResumesOnItsOwnLane) {
    // Each case parks one coroutine on `lane` and wakes it from the test's thread or another
    // lane; the coroutine checks where it resumed.
    struct Outcome {
        bool onLane = false;
        std::string what;
    };
    BoundedQueue<int> q(1);
    auto lane = pool.makeLane();
    auto other = pool.makeLane();

    auto getter = [](BoundedQueue<int>& q, Lane lane, Outcome& o) -> awaitable<void> {
        auto v = co_await q.get();
        o = {lane.running_in_this_thread(), v ? std::to_string(*v) : "none"};
    };
    auto timedGetter = [](BoundedQueue<int>& q, Lane lane, Outcome& o,
                          std::chrono::milliseconds t) -> awaitable<void> {
        auto v = co_await q.getFor(t);
        o = {lane.running_in_this_thread(), v ? std::to_string(*v) : "none"};
    };
    auto putter = [](BoundedQueue<int>& q, Lane lane, Outcome& o) -> awaitable<void> {
        bool ok = co_await q.put(2);
        o = {lane.running_in_this_thread(), ok ? "put" : "refused"};
    };
    auto putOnOther = [](BoundedQueue<int>& q) -> awaitable<void> { co_await q.put(1); };
    auto getOnOther = [](BoundedQueue<int>& q) -> awaitable<void> { co_await q.get(); };

    struct Case {
        std::string name;
        std::function<awaitable<void>(Outcome&)> park;
        std::function<void()> wake;
        std::string want;
    };
    const Case cases[] = {
        {"get woken by a tryPut from a thread", [&](Outcome& o) { return getter(q, lane, o); },
         [&] { ASSERT_TRUE(q.tryPut(1)); }, "1"},
        {"get woken by a put on another lane", [&](Outcome& o) { return getter(q, lane, o); },
         [&] { ASSERT_TRUE(runOn(other, putOnOther(q), 5s)); }, "1"},
        {"getFor woken by an item", [&](Outcome& o) { return timedGetter(q, lane, o, 30s); },
         [&] { ASSERT_TRUE(q.tryPut(1)); }, "1"},
        {"getFor ended by its time", [&](Outcome& o) { return timedGetter(q, lane, o, 20ms); },
         [] {}, "none"},
        {"put woken by a get on another lane",
         [&](Outcome& o) {
             EXPECT_TRUE(q.tryPut(1));
             return putter(q, lane, o);
         },
         [&] { ASSERT_TRUE(runOn(other, getOnOther(q), 5s)); }, "put"},
    };
    for (const auto& c : cases) {
        Outcome o;
        auto f = spawn(lane, c.park(o));
        barrier(lane);
        c.wake();
        ASSERT_TRUE(ready(f)) << c.name;
        f.get();
        EXPECT_TRUE(o.onLane) << c.name;
        EXPECT_EQ(o.what, c.want) << c.name;
        while (q.tryGet()) {
        }
    }
}

TEST_F(QueueTest, ManyProducersOnSeveralThreadsLoseNothing) {
    constexpr int kProducers = 6, kEach = 2000;
    BoundedQueue<int> q(4);  // small: producers wait often
    std::atomic<int> refused{0};
    std::vector<std::future<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        std::vector<int> values;
        for (int i = 0; i < kEach; ++i) values.push_back(p * 100000 + i);
        producers.push_back(spawn(pool.makeLane(), putAll(q, std::move(values), refused)));
    }
    auto consume = [](BoundedQueue<int>& q, std::vector<int>& got) -> awaitable<void> {
        while (got.size() < kProducers * kEach) {
            auto v = co_await q.getFor(10s);
            if (!v) co_return;
            got.push_back(*v);
        }
    };
    std::vector<int> got;
    ASSERT_TRUE(runOn(pool.makeLane(), consume(q, got), 60s));
    for (auto& f : producers) {
        ASSERT_TRUE(ready(f));
        f.get();
    }
    EXPECT_EQ(refused, 0);
    ASSERT_EQ(got.size(), size_t{kProducers * kEach});
    // Each producer's values arrive whole and in the order it put them.
    std::map<int, int> next;
    for (int v : got) {
        int p = v / 100000, i = v % 100000;
        ASSERT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
    EXPECT_EQ(next.size(), size_t{kProducers});
    EXPECT_EQ(q.tryGet(), std::nullopt);
}

// --- the worker pool --------------------------------------------------------------------------

TEST_F(QueueTest, WorkerResultComesBackOnTheCallersLane) {
    infra::BlockingPool workers("test", 2, 8);
    auto lane = pool.makeLane();
    struct Seen {
        bool jobOnLaneThread = true;
        bool resumedOnLane = false;
        std::string result;
    } seen;
    auto task = [](infra::BlockingPool& workers, infra::LanePool& lanes, Lane lane,
                   Seen& seen) -> awaitable<void> {
        auto job = [&lanes] {
            return std::make_pair(lanes.onPoolThread(), std::make_unique<std::string>("done"));
        };
        auto r = co_await workers.run(std::move(job));  // a move-only result
        seen.jobOnLaneThread = r.first;
        seen.result = *r.second;
        seen.resumedOnLane = lane.running_in_this_thread();
    };
    ASSERT_TRUE(runOn(lane, task(workers, pool, lane, seen), 5s));
    EXPECT_FALSE(seen.jobOnLaneThread) << "the blocking call ran on a lane's thread";
    EXPECT_TRUE(seen.resumedOnLane);
    EXPECT_EQ(seen.result, "done");
}

TEST(BlockingPool, AFullQueueMakesTheCallerWaitWithoutHoldingAThread) {
    Capture cap;
    infra::Logger log(cap.sink());
    infra::LanePool lanes(1, log);  // one thread: a caller that held it would stop every lane
    infra::BlockingPool workers("test", 1, 1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex mu;
    std::vector<int> order, results;

    auto call = [](infra::BlockingPool& workers, int n, std::shared_future<void> open,
                   std::mutex& mu, std::vector<int>& order,
                   std::vector<int>& results) -> awaitable<void> {
        auto job = [n, open, &mu, &order] {
            if (n == 1) open.wait_for(10s);  // holds the only worker until the test opens it
            std::lock_guard lk(mu);
            order.push_back(n);
            return n * 10;
        };
        int r = co_await workers.run(std::move(job));
        std::lock_guard lk(mu);
        results.push_back(r);
    };
    auto first = spawn(lanes.makeLane(), call(workers, 1, open, mu, order, results));
    ASSERT_TRUE(eventually([&] { return workers.busy() == 1; }));
    auto second = spawn(lanes.makeLane(), call(workers, 2, open, mu, order, results));
    ASSERT_TRUE(eventually([&] { return workers.pending() == 1; }));

    auto lane = lanes.makeLane();
    auto third = spawn(lane, call(workers, 3, open, mu, order, results));  // finds the queue full
    // Meanwhile the caller's lane, and the pool's only thread, go on running other handlers.
    barrier(lane);
    barrier(lanes.makeLane());
    EXPECT_FALSE(ready(third, 0ms));
    EXPECT_EQ(workers.pending(), 1u);
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(order.empty());
    }

    gate.set_value();
    for (auto* f : {&first, &second, &third}) {
        ASSERT_TRUE(ready(*f));
        f->get();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{10, 20, 30}));
}

TEST_F(QueueTest, WhatTheJobThrowsIsRethrownInTheCaller) {
    infra::BlockingPool workers("test", 1, 4);
    auto lane = pool.makeLane();
    struct Seen {
        std::string what;
        bool onLane = false;
    };
    auto task = [](infra::BlockingPool& workers, Lane lane, Seen& seen) -> awaitable<void> {
        try {
            auto job = []() -> int { throw std::runtime_error("store down"); };
            co_await workers.run(std::move(job));
            seen.what = "nothing thrown";
        } catch (const std::runtime_error& e) {
            seen.what = e.what();
        }
        seen.onLane = lane.running_in_this_thread();
    };
    Seen thrown;
    ASSERT_TRUE(runOn(lane, task(workers, lane, thrown), 5s));
    EXPECT_EQ(thrown.what, "store down");
    EXPECT_TRUE(thrown.onLane);

    // A closed pool refuses the job the same way, in the caller.
    workers.close();
    Seen refused;
    ASSERT_TRUE(runOn(lane, task(workers, lane, refused), 5s));
    EXPECT_EQ(refused.what, "worker pool closed");
    EXPECT_TRUE(refused.onLane);
}
