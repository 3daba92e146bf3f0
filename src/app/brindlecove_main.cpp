#include <cstdio>
#include <string_view>

#include "version.hpp"

namespace {

constexpr std::string_view kUsage = R"(Usage: Brindlecove [options]

Continuous backup and synchronisation: watches source folders, copies each changed file to
its destination once it has been left alone for 15 seconds, keeps old versions, mirrors
deletes and renames, and runs synchronise passes on command and on a schedule.

Options:
  --data-dir DIR         program folder (log, settings file, hives, saved operations)
  --load-settings FILE   load a settings file, save it and exit
  --headless             run without windows until a signal
  --monitor              with --headless: start monitoring at once
  --sync                 with --headless: run a synchronise pass
  --debug                write diagnostic traces to standard error
  /QUIET                 start without the splash and notices
  /DELAY_TRAY            wait before showing the tray icon
  --help                 show this text and exit
  --version              show the version and exit
)";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("Brindlecove %s\n", bc::kProgramVersion);
            return 0;
        }
    }
    std::fputs("Brindlecove: the engine is not built yet; see --help\n", stderr);
    return 1;
}
