// The allocator's trim: memory freed in the middle of the heap stays resident until a trim gives
// its pages back; the trim runs on its period and no more once stopped.
#include "infra/memory_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "infra/lanes.h"
#include "infra/log.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using vt::test::eventually;

constexpr size_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizers' allocator, which malloc_trim cannot reach
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(MemoryTrim, GivesBackWhatABurstFreedAndKeepsWhatIsInUse) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
    infra::Logger log;
    infra::LanePool pool(1, log);
    infra::MemoryTrim trim(pool.makeLane(), 50ms);

    // A burst: 48 MiB in blocks small enough for the heap, each written so that it is resident,
    // then a small block kept above them, so that the heap's top cannot shrink by itself.
    std::vector<std::unique_ptr<char[]>> burst;
    for (size_t i = 0; i < 48 * kMiB / 4096; ++i) {
        burst.emplace_back(new char[4096]);
        std::memset(burst.back().get(), 1, 4096);
    }
    auto kept = std::make_unique<char[]>(4096);
    std::memset(kept.get(), 2, 4096);
    burst.clear();
    const uint64_t afterFree = infra::residentBytes();

    trim.start();
    ASSERT_TRUE(eventually([&] { return trim.runs() >= 1; }, 5s));
    const uint64_t afterTrim = infra::residentBytes();
    EXPECT_LT(afterTrim + 32 * kMiB, afterFree)
        << "resident " << afterFree / kMiB << " MiB after the free, " << afterTrim / kMiB
        << " MiB after the trim";
    EXPECT_GE(trim.releasedBytes(), 32 * kMiB);
    EXPECT_EQ(kept[4095], 2);  // what is in use stays
    trim.stop();
}

TEST(MemoryTrim, RunsOnItsPeriodUntilStopped) {
    infra::Logger log;
    infra::LanePool pool(1, log);
    infra::MemoryTrim trim(pool.makeLane(), 20ms);
    trim.start();
    ASSERT_TRUE(eventually([&] { return trim.runs() >= 3; }, 5s));
    trim.stop();
    const uint64_t runs = trim.runs();
    // Time must pass to show that no run comes after the stop: five periods.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(trim.runs(), runs + 1);  // at most the run already under way at the stop
}

}  // namespace
