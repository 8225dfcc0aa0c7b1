#pragma once
// The live panel server behind `gaugebench serve`: the page, PNG frames of every gauge,
// and a small JSON API that sets variables, toggles failures and routes clicks.
//
//   GET  / and the page's files, and the API: the routes in routes.cpp (kRoutes), each with
//   what it answers.
//
// Bad input gets HTTP 400 with {"error": "..."}; a module fault 500 with its message. Each
// gauge's own fault is in /api/state ("error"); the other gauges keep running.
//
// libmicrohttpd serves every connection with per-connection limits (serve_limits.h, and
// docs/gaugebench.md, "serve's limits"), behind a door that judges every request head first
// (door.h); the door's one event-driven thread runs both. Pictures (/api/frame, /api/panel.png) are drawn and encoded on
// threads of their own while their connection is suspended, so state and controls are
// answered while a picture is drawn; a gauge's frame is drawn once per change and shared by
// every request for it. The page follows the state over one event stream (/api/events). The
// parts, a file each, are listed in server_impl.h.

#include "gaugebench/panel_bench.h"

#include <filesystem>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gaugebench {

// A replay's place on the page (replay --serve): the update shown, of how many, and the first
// difference from the recording found on the way there ("": none).
struct ReplayPosition {
    uint64_t update = 0, updates = 0;
    uint64_t first = 0;   // the least it can be: the updates the panel settles through as it opens
    std::string difference;
};

struct ServeOptions {
    int port = 8080;                 // 0: any free port
    bool watch = false;              // reload modules rebuilt on disk
    bool mouseAreas = false;         // the page starts with the mouse areas shown
    int updateMs = 50;               // one panel update per period: the needles' pace
    size_t maxEventStreams = 0;      // event streams (GET /api/events) open at once; 0: the server's own bound
    // With watch: the panel's own files (the panel file, variables files); when one changes,
    // reopen() makes the panel anew, keeping the variables and failures. A panel that no
    // longer opens keeps the last good one running and shows why.
    std::vector<std::filesystem::path> panelFiles = {};
    std::function<Result<std::unique_ptr<PanelBench>>()> reopen = {};
    // Called on a picture thread before each whole-panel picture is taken (tests hold one
    // in flight with it).
    std::function<void()> beforePicture = {};
    // replay --serve: the position slider's state, and a move of it, which gives the panel at
    // that update (GET /api/replay, POST /api/replay/seek). The panel then does not update on
    // its own: the recording is its clock.
    std::function<ReplayPosition()> replayPosition = {};
    std::function<Result<std::unique_ptr<PanelBench>>(uint64_t update)> replaySeek = {};
};

class PanelServer {
public:
    PanelServer(std::unique_ptr<PanelBench> bench, ServeOptions options);
    ~PanelServer();

    // Raises the process's soft limit on open descriptors to its hard limit, sizes the
    // connection cap from it, binds 127.0.0.1 and starts answering; returns the port, or an
    // error when the port is taken (by anyone, another bench included).
    Result<int> bind();
    // Runs the update loop (and the watcher) until stop(), then stops answering.
    void run();
    void stop();

    // Every path the server answers: "/", the page's files and the API's routes.
    static std::vector<std::string> paths();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gaugebench
