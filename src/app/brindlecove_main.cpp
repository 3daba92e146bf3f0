// Brindlecove: argument parsing and wiring only.

#include "engine/controller.hpp"
#include "engine/headless_host.hpp"
#include "engine/single_instance.hpp"
#include "log/log.hpp"
#include "log/log_writer.hpp"
#include "log/win_event_log.hpp"
#include "platform/debug_trace.hpp"
#include "platform/process_signals.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "version.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Process exit codes, the ones kUsage lists; main, loadSettingsFile and runHeadless return only
// these.
constexpr int kExitDone = 0;
constexpr int kExitInternal = 1;
constexpr int kExitRefused = 2;
// Returned only by a headless --sync run without --monitor whose start succeeded and that ended
// with deferred work left.
constexpr int kExitDeferredLeft = 3;

constexpr std::string_view kUsage = R"(Usage: Brindlecove [options]

Continuous backup and synchronisation: watches source folders, copies each changed file to
its destination once it has been left alone for 15 seconds, keeps old versions, mirrors
deletes and renames, and runs synchronise passes on command and on a schedule.

Options:
  --data-dir DIR         program folder (log, settings file, hives, saved operations)
  --load-settings FILE   load a settings file, save it and exit
  --headless             run without windows until a signal (SIGTERM, SIGINT, SIGHUP)
  --monitor              with --headless: start monitoring at once
  --sync                 with --headless: run a synchronise pass; alone, exit when it is done
  --debug                write diagnostic traces to standard error
  /QUIET                 no start-up warnings, no update check
  /DELAY_TRAY            wait before showing the tray icon
  --help                 show this text and exit
  --version              show the version and exit

Exit codes: 0 done, 1 internal error, 2 bad command line or settings or a refused start,
3 a --sync run that ended with deferred work left.
)";

// The parsed command line, filled completely by main's loop before any action, then read by
// loadSettingsFile or runHeadless.
struct Options {
    std::string dataDir;
    std::string loadSettings;
    bool headless = false;
    bool monitor = false;
    bool sync = false;
    bool debug = false;
    // Set by --test-timing=short, an option kUsage does not list.
    bool shortTiming = false;
    std::vector<std::string> rest; // "/QUIET", "/DELAY_TRAY" and whatever else the user gave
};

// Loads a settings file over the stored settings and saves the result; every failure, including
// another running instance, returns kExitRefused.
int loadSettingsFile(const std::string& file) {
    if (bc::InstanceIsRunning()) {
        // Its next save would overwrite what we load.
        std::fputs("Brindlecove: the program is running; stop it before loading settings.\n",
                   stderr);
        return kExitRefused;
    }
    bc::EnsureProgramFolder();
    bc::TSettings& s = bc::Settings();
    // The stored settings are loaded first, and the file is read over them.
    s.LoadFromRegistry();
    if (!s.LoadFromXmlFile(file)) {
        std::fputs("The settings could not be loaded from the file\nthat you selected. It does "
                   "not appear to be a\nBrindlecove Backup settings file. Load aborted.\n",
                   stderr);
        return kExitRefused;
    }
    std::string error;
    // On failure SaveAll fills error, which is printed.
    if (!s.SaveAll(&error)) {
        std::fprintf(stderr, "Brindlecove: the settings could not be saved: %s\n", error.c_str());
        return kExitRefused;
    }
    std::puts("Settings have been loaded from file and saved\nto the registry. Those settings are "
              "now active.\n\nTo check the settings use File->Setup.");
    return kExitDone;
}

// Claims the single-instance lock, wires controller, host and instance requests together, applies
// --monitor and --sync, then runs the host loop until it is told to stop; returns an exit code.
int runHeadless(const Options& opt, int signalFd) {
    bc::EnsureProgramFolder();
    bc::SingleInstance instance;
    const bc::StartOutcome outcome = bc::StartSingleInstance(instance);
    // Another instance or a failed start prints the refusal message, when there is one, and still
    // returns kExitDone.
    if (outcome != bc::StartOutcome::First) {
        if (const auto message = bc::StartRefusalMessage(outcome)) {
            std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message->caption.size()),
                         message->caption.data(), static_cast<int>(message->text.size()),
                         message->text.data());
        }
        return kExitDone;
    }
    bc::TMainThreadDispatcher dispatcher;
    bc::THeadlessHost host(dispatcher);
    bc::TController controller(host, dispatcher);
    // Host and controller refer to each other, so both are built before either is used.
    host.SetController(&controller);
    host.SetInstance(&instance);
    // Instance requests reach the controller as registered-message numbers; they are read when the
    // host loop polls RequestFd.
    instance.SetRequestHandler([&controller](bc::InstanceRequest request) {
        controller.OnRegisteredMessage(static_cast<int>(request));
    });
    host.AddPollSource(instance.RequestFd(), [&instance] { instance.Poll(); });
    // Only the non-option arguments, such as /QUIET, reach the controller.
    controller.ParseCommandLine(opt.rest);
    controller.FormCreate();

    int exitCode = kExitDone;
    bool ranSync = false;
    // If monitoring is not checked after the request, the run is refused and neither the sync nor
    // the host loop starts.
    if (opt.monitor) {
        controller.ActMonitorExecute();
        if (!controller.MonitorChecked()) {
            exitCode = kExitRefused;
        }
    }
    // ranSync stays false when either step fails, so the deferred-work exit code cannot apply.
    if (exitCode == kExitDone && opt.sync) {
        if (!controller.StartChecks() || !controller.StartAutomaticSync()) {
            exitCode = kExitRefused;
        }
        ranSync = exitCode == kExitDone;
    }
    if (exitCode == kExitDone) {
        // A synchronise alone ends the program once it and the copy engine are done.
        const bool syncOnly = opt.sync && !opt.monitor;
        // With --monitor, syncOnly is false, so this predicate never asks the loop to stop.
        host.Run(signalFd, [&] {
            return syncOnly && !controller.SyncRunning() && !controller.EngineRunning();
        });
    }
    // Shutdown, logging and cleanup run on every path past the instance check, refusals included.
    controller.ShutdownEngine();
    bc::WinEventLog().LogEventInfo("Exiting");
    // Example: --headless --sync that started and left 2 deferred items returns 3; the same with
    // --monitor returns 0.
    if (exitCode == kExitDone && ranSync && !opt.monitor &&
        controller.DeferredLeftAtLastEnd() > 0) {
        exitCode = kExitDeferredLeft;
    }
    // The log is flushed before its writer is stopped.
    instance.ClearRunning();
    bc::FlushLog();
    bc::StopLogWriter();
    return exitCode;
}

} // namespace

// Parses all arguments in one pass, then checks option combinations, applies global settings and
// runs either the settings load or the headless run.
int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as this option's value and advances i past it; fails with a
        // message when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "Brindlecove: %s needs a value\n", argv[i]);
                return false;
            }
            out = argv[++i];
            return true;
        };
        // --help and --version act as soon as they are reached; later arguments are not checked.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            return kExitDone;
        }
        if (arg == "--version") {
            std::printf("Brindlecove %s\n", bc::kProgramVersion);
            return kExitDone;
        }
        if (arg == "--data-dir") {
            if (!value(opt.dataDir)) {
                return kExitRefused;
            }
        } else if (arg == "--load-settings") {
            if (!value(opt.loadSettings)) {
                return kExitRefused;
            }
        } else if (arg == "--headless") {
            opt.headless = true;
        } else if (arg == "--monitor") {
            opt.monitor = true;
        } else if (arg == "--sync") {
            opt.sync = true;
        } else if (arg == "--debug") {
            opt.debug = true;
        } else if (arg == "--test-timing=short") {
            opt.shortTiming = true; // tests of the whole program: every delay a few ms
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "Brindlecove: unknown option %s (see --help)\n", argv[i]);
            return kExitRefused;
        } else {
            opt.rest.emplace_back(arg);
        }
    }
    // Checked after the whole loop, so the order of the options does not matter.
    if ((opt.monitor || opt.sync) && !opt.headless) {
        std::fputs("Brindlecove: --monitor and --sync go with --headless\n", stderr);
        return kExitRefused;
    }
    // Data folder, traces and timing are set before either action, so both use them.
    if (!opt.dataDir.empty()) {
        bc::SetDataDir(opt.dataDir);
    }
    bc::SetDebugTraces(opt.debug);
    if (opt.shortTiming) {
        bc::setTiming(bc::shortTimingProfile());
    }
    // --load-settings wins over --headless: it saves and exits without running.
    if (!opt.loadSettings.empty()) {
        return loadSettingsFile(opt.loadSettings);
    }
    // Signals are opened before the headless run, which hands the descriptor to the host loop.
    const int signalFd = bc::OpenTerminationSignals();
    if (!opt.headless) {
        std::fputs("Brindlecove: this build has no windows yet; running headless.\n", stderr);
    }
    // An exception escaping the run gives exit code 1, and the cleanup calls at the end of
    // runHeadless are then skipped.
    try {
        return runHeadless(opt, signalFd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Brindlecove: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
