#pragma once

#include "engine/engine_display.hpp"

#include <string>
#include <vector>

namespace bc {

// Which commands the user may give now.
struct TActionState {
    bool monitor = true;
    bool sync = true;
    bool setup = true;
    bool deferred = false; // "Try Deferred" and "Cancel Deferred"
};

// What the controller needs of the program around it beyond the engine's display: the main
// window, or the headless host. Every call is made on the main thread.
class IControllerHost : public IEngineDisplay {
public:
    // The numbered message with options; true when answered with OK (or not shown because
    // the user asked not to see it again).
    virtual bool ErrorDialog(int number, const std::vector<std::string>& details, bool showCancel,
                             bool showHelp, bool allowDontShowAgain, int helpContext) = 0;
    // A message outside the numbered table (a failing watcher).
    virtual void MessageBox(const std::string& text) = 0;
    virtual void ShowMonitoring(bool on) = 0;
    virtual void ShowSyncRunning(bool running) = 0;
    virtual void EnableActions(const TActionState& state) = 0;
    // The shutting-down dialog while the engine is stopped; ForceExit answers whether its
    // "Force Exit" was pressed.
    virtual void ShowShuttingDown(bool visible) = 0;
    virtual bool ForceExitRequested() = 0;
    // Another start of the program asked this one to show itself.
    virtual void ShowMainWindow() = 0;
    // The window is to close (after the shutdown announced at the end of a synchronise).
    virtual void CloseMainWindow() = 0;
};

} // namespace bc
