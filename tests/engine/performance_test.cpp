/*
 * Tests the disk-activity monitor TPerformance against a fake /proc/diskstats and /sys/block tree
 * built in a temporary folder. SetUp creates physical disks, which have a device subfolder, and
 * virtual ones, which do not. writeSample writes one diskstats line per device in which only the
 * weighted-time counter varies. A ManualClock controls the sample period, and a debug trace sink
 * collects traces; sleepTraces counts how often the throttle would pause. Most tests open the
 * counter, write a second sample, advance the clock, call Throttle, and then read lastQueueLength
 * and the pause count.
 */
#include "engine/performance.hpp"
#include "files/copy_throttle.hpp"
#include "platform/clock.hpp"
#include "platform/debug_trace.hpp"
#include "platform/timing.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bc {
namespace {

using namespace std::chrono_literals;

// A fake /proc and /sys/block fed with recorded samples, a manual clock and a trace recorder.
class PerformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setTiming(shortTimingProfile());
        for (const char* disk : {"vda", "sdb"}) {
            // The "device" subfolder is what marks these disks as physical. The virtual ones below
            // lack it and must never count.
            std::filesystem::create_directories(dir_ / "sys/block" / disk / "device");
        }
        for (const char* virtualDisk : {"loop0", "zram0", "dm-0", "md0"}) {
            std::filesystem::create_directories(dir_ / "sys/block" / virtualDisk);
        }
        // The sink takes the lock because traces may arrive from other threads while the test
        // reads them.
        SetDebugTraceSink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            traces_.emplace_back(text);
        });
    }
    void TearDown() override {
        // Removes the sink before traces_ and mutex_ are destroyed with the fixture.
        SetDebugTraceSink({});
        setTiming(TimingProfile{});
    }

    std::string statsPath() const { return (dir_ / "proc/diskstats").string(); }
    std::string sysRoot() const { return (dir_ / "sys/block").string(); }
    TPerformance monitor() const { return TPerformance(statsPath(), sysRoot()); }

    // One line per device in the kernel's 20-field format; only the weighted time differs.
    void writeSample(const std::map<std::string, std::uint64_t>& weighted) {
        std::string text;
        for (const auto& [name, ms] : weighted) {
            // The value varies in the 11th counter after the name, which is the 14th field of the
            // 20-field line.
            text += "   8       0 " + name + " 45112 6167 2521226 6165 6825 7321 607448 3351 0 " +
                    "4620 " + std::to_string(ms) + " 5130 19 240200 504 976 190\n";
        }
        dir_.write("proc/diskstats", text);
    }

    std::vector<std::string> traces() {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    int sleepTraces() {
        int n = 0;
        for (const auto& t : traces()) {
            n += t == "BC:Copy Sleeping due to high disk activity";
        }
        return n;
    }

    test::TempDir dir_;
    ManualClock clock_{std::chrono::system_clock::time_point(1'700'000'000s)};
    ScopedClock scoped_{clock_};
    std::mutex mutex_;
    std::vector<std::string> traces_;
};

TEST_F(PerformanceTest, CheckCounterRegistryTellsWhatIsMissing) {
    writeSample({{"vda", 0}});
    // 0 means the stats file can be read, 1 that the file is gone while its folder remains, and 2
    // that the proc folder itself is gone.
    EXPECT_EQ(monitor().CheckCounterRegistry(), 0);
    std::filesystem::remove(statsPath());
    EXPECT_EQ(monitor().CheckCounterRegistry(), 1);
    std::filesystem::remove_all(dir_ / "proc");
    EXPECT_EQ(monitor().CheckCounterRegistry(), 2);
}

TEST_F(PerformanceTest, OpenCounterAnswersItsErrorEntries) {
    struct Case {
        const char* what;
        std::string content; // empty: no file; "<dir>": a folder in its place
        int expected;
    };
    const std::string good = "   8 0 vda 1 2 3 4 5 6 7 8 9 10 11\n";
    // A missing or unreadable file gives 20, and any malformed line gives 21, even among good
    // ones. 22 means no physical whole disk was found. A line with 11 counters is accepted.
    const std::vector<Case> cases = {
        {"missing file", "", 20},
        {"folder instead of file", "<dir>", 20},
        {"too few counters", "   8 0 vda 1 2 3 4 5 6 7 8 9 10\n", 21},
        {"counter not a number", "   8 0 vda 1 2 3 4 5 6 7 8 9 10 x11\n", 21},
        {"bad line among good ones", good + "garbage\n", 21},
        {"only virtual devices and partitions",
         "7 0 loop0 1 2 3 4 5 6 7 8 9 10 11\n253 0 zram0 1 2 3 4 5 6 7 8 9 10 11\n"
         "254 0 dm-0 1 2 3 4 5 6 7 8 9 10 11\n9 0 md0 1 2 3 4 5 6 7 8 9 10 11\n"
         "8 1 vda1 1 2 3 4 5 6 7 8 9 10 11\n",
         22},
        {"empty file", "\n", 22},
        {"oldest 14-field format", good, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears both the file form and the folder form left by the previous case.
        std::filesystem::remove_all(statsPath());
        if (c.content == "<dir>") {
            std::filesystem::create_directories(statsPath());
        } else if (!c.content.empty()) {
            dir_.write("proc/diskstats", c.content);
        }
        EXPECT_EQ(monitor().OpenCounter(), c.expected);
    }
}

TEST_F(PerformanceTest, OpenCounterTracesTheFileAndThePhysicalDisks) {
    // sysfs writes the "/" of a device name as "!".
    std::filesystem::create_directories(dir_ / "sys/block/cciss!c0d0/device");
    writeSample(
        {{"vda", 10}, {"loop0", 10}, {"sdb", 10}, {"vda1", 10}, {"zram0", 10}, {"cciss/c0d0", 10}});
    TPerformance perf = monitor();
    ASSERT_EQ(perf.OpenCounter(), 0);
    const auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    // Only physical whole disks are listed, sorted by name and with "/" restored. loop0, zram0 and
    // the partition vda1 are left out.
    EXPECT_EQ(t[0], "BC:Native language performance counter = " + statsPath() +
                        " (cciss/c0d0, sdb, vda)");
}

TEST_F(PerformanceTest, QueueLengthIsWeightedTimeOverElapsedTime) {
    struct Case {
        std::uint64_t vda, sdb, loop0;
        double expected;
        int pauses;
    };
    // Over one second: 2,000 ms of weighted time is exactly 2.0 and no pause; 2,100 is 2.1.
    const std::vector<Case> cases = {
        {1500, 500, 0, 2.0, 0},
        {1500, 600, 0, 2.1, 1},
        {0, 0, 900000, 0.0, 0}, // virtual devices never count
        {300, 0, 0, 0.3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The baselines are not zero, so the result is shown to depend only on the differences
        // between readings.
        writeSample({{"vda", 1000}, {"sdb", 5000}, {"loop0", 7}});
        TPerformance perf = monitor();
        ASSERT_EQ(perf.OpenCounter(), 0);
        // Drops the trace written by OpenCounter, so that sleepTraces counts only what Throttle
        // adds.
        traces_.clear();
        writeSample({{"vda", 1000 + c.vda}, {"sdb", 5000 + c.sdb}, {"loop0", 7 + c.loop0}});
        clock_.advance(1s);
        perf.Throttle();
        EXPECT_NEAR(perf.lastQueueLength(), c.expected, 1e-6);
        EXPECT_EQ(sleepTraces(), c.pauses);
    }
}

TEST_F(PerformanceTest, SamplesAtMostOncePerSamplePeriod) {
    writeSample({{"vda", 0}});
    TPerformance perf = monitor();
    ASSERT_EQ(perf.OpenCounter(), 0);
    writeSample({{"vda", 100}});
    clock_.advance(timing().throttleSample); // not later than the period: no sample
    perf.Throttle();
    EXPECT_EQ(perf.lastQueueLength(), 0.0);
    clock_.advance(timing().throttleSample);
    // The first Throttle did not sample, so the reference time stayed at the open. Two periods
    // have now passed, and 100 ms of weighted time over 20 ms gives 5.0, which is above 2.0 and
    // causes one pause.
    perf.Throttle(); // 100 ms over 20 ms
    EXPECT_NEAR(perf.lastQueueLength(), 5.0, 1e-6);
    EXPECT_EQ(sleepTraces(), 1);
    writeSample({{"vda", 100000}});
    // No time has passed since the last sample, so neither call reads the file, and the value and
    // the pause count stay the same.
    perf.Throttle(); // same instant: the busy reading is not taken
    perf.Throttle();
    EXPECT_NEAR(perf.lastQueueLength(), 5.0, 1e-6);
    EXPECT_EQ(sleepTraces(), 1);
}

TEST_F(PerformanceTest, VanishedNewAndWrappedCountersCountZero) {
    writeSample({{"vda", 1000}, {"sdb", 900000}});
    TPerformance perf = monitor();
    ASSERT_EQ(perf.OpenCounter(), 0);
    // vda vanished, sdb wrapped, sdc appeared with a large total.
    std::filesystem::remove_all(dir_ / "sys/block/vda");
    std::filesystem::create_directories(dir_ / "sys/block/sdc/device");
    writeSample({{"sdb", 10}, {"sdc", 500000}});
    clock_.advance(1s);
    perf.Throttle();
    // vda vanished, sdb fell from 900000 to 10 and sdc had no earlier reading, so all three add
    // zero. The new readings become the baseline.
    EXPECT_EQ(perf.lastQueueLength(), 0.0);
    // From the next sample on, the new and the wrapped disks count again.
    writeSample({{"sdb", 1010}, {"sdc", 502000}});
    clock_.advance(1s);
    perf.Throttle();
    // sdb rises by 1000 and sdc by 2000, which gives 3000 ms over 1000 ms = 3.0.
    EXPECT_NEAR(perf.lastQueueLength(), 3.0, 1e-6);
}

TEST_F(PerformanceTest, FailedSampleIsQuietAndClosedCounterNeverSamples) {
    writeSample({{"vda", 0}});
    TPerformance perf = monitor();
    ASSERT_EQ(perf.OpenCounter(), 0);
    std::filesystem::remove(statsPath());
    clock_.advance(1s);
    perf.Throttle();
    // A failed read leaves the value at zero, logs no sleep, and keeps no baseline.
    EXPECT_EQ(perf.lastQueueLength(), 0.0);
    writeSample({{"vda", 50000}}); // no baseline after the failure
    clock_.advance(1s);
    perf.Throttle();
    EXPECT_EQ(perf.lastQueueLength(), 0.0);

    // After CloseCounter, Throttle reads nothing, so even a large rise gives zero and no pause.
    perf.CloseCounter();
    writeSample({{"vda", 90000}});
    clock_.advance(1s);
    perf.Throttle();
    EXPECT_EQ(perf.lastQueueLength(), 0.0);
    EXPECT_EQ(sleepTraces(), 0);
}

TEST_F(PerformanceTest, ClockSetBackStillSamples) {
    writeSample({{"vda", 0}});
    TPerformance perf = monitor();
    ASSERT_EQ(perf.OpenCounter(), 0);
    clock_.advance(-1h);
    perf.Throttle(); // elapsed time is negative: quiet, and the new time is the reference
    EXPECT_EQ(perf.lastQueueLength(), 0.0);
    writeSample({{"vda", 3000}});
    clock_.advance(1s);
    perf.Throttle();
    // The open's baseline of 0 still holds, so 3000 ms over the 1 s since the reset reference
    // gives 3.0.
    EXPECT_NEAR(perf.lastQueueLength(), 3.0, 1e-6);
}

TEST(PerformanceInstance, OneInstancePerProcessInstallsTheCopyThrottle) {
    std::vector<TPerformance*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Four threads request the instance at the same time, and each must get the same address
        // as a later call on the main thread.
        threads.emplace_back([&seen, i] { seen[i] = &Performance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (TPerformance* p : seen) {
        EXPECT_EQ(p, &Performance());
    }
    CopyThrottle(); // the counters are not open: returns at once
}

TEST(PerformanceInstance, ThisMachinesDisks) {
    // Runs against the real system paths and is skipped on a machine with no physical disk visible
    // there.
    const DiskStatsReading reading = readPhysicalDiskStats(kDiskStatsPath, kSysBlockRoot);
    if (reading.status != DiskStatsStatus::ok || reading.disks.empty()) {
        GTEST_SKIP() << "no physical disk visible in " << kDiskStatsPath;
    }
    TPerformance perf;
    EXPECT_EQ(perf.CheckCounterRegistry(), 0);
    EXPECT_EQ(perf.OpenCounter(), 0);
    perf.CloseCounter();
}

} // namespace
} // namespace bc
