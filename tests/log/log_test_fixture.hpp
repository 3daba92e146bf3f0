/*
 * Base fixture for the log-writer tests. SetUp shortens the timing profile, points the data folder
 * at a temporary directory, and drains leftover records. It also saves eight settings and switches
 * to error-only logging with trimming and one shared log. TearDown stops the writer before
 * restoring those settings and clearing the data folder and timing. Subclasses must call both base
 * methods.
 */
#pragma once

#include "log/log.hpp"
#include "log/log_queue.hpp"
#include "log/log_writer.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace bc::test {

// A writer pointed at a temporary program folder, with the log settings put back afterwards.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        setTiming(shortTimingProfile());
        SetDataDir(dir_.str());
        TLogList leftovers;
        LoggerFeeder().TakeAll(leftovers);
        TSettings& s = Settings();
        saved_ = {s.LogType,    s.TrimLog,     s.NewLogEachRun, s.CopySystem,
                  s.CopyHidden, s.CopyDeletes, s.UseVSS,        s.SlowBigVSS};
        s.LogType = ltErrors;
        s.TrimLog = true;
        s.NewLogEachRun = false;
    }
    void TearDown() override {
        StopLogWriter();
        TSettings& s = Settings();
        s.LogType = saved_.logType;
        s.TrimLog = saved_.trimLog;
        s.NewLogEachRun = saved_.newLogEachRun;
        s.CopySystem = saved_.copySystem;
        s.CopyHidden = saved_.copyHidden;
        s.CopyDeletes = saved_.copyDeletes;
        s.UseVSS = saved_.useVss;
        s.SlowBigVSS = saved_.slowBigVss;
        SetDataDir("");
        setTiming(TimingProfile{});
    }

    // The ProgramFolder prefix is stripped, so the name can be joined to dir_; this relies on the
    // log path lying inside that folder.
    std::string logName() const { return LogFilePath().substr(ProgramFolder().size()); }
    std::string oldLogName() const { return OldLogFilePath().substr(ProgramFolder().size()); }
    std::string logText() const { return dir_.read(logName()); }
    bool oldLogExists() const { return std::filesystem::exists(dir_ / oldLogName()); }

    // ASSERT here only returns from flush(), so the calling test continues after a timeout.
    void flush() { ASSERT_TRUE(FlushLog(std::chrono::seconds(20))); }

    TempDir dir_;

private:
    struct Saved {
        int logType;
        bool trimLog, newLogEachRun, copySystem, copyHidden, copyDeletes, useVss, slowBigVss;
    } saved_{};
};

} // namespace bc::test
