#pragma once
// The live panel server behind `gaugebench serve`: the page, PNG frames of every gauge,
// and a small JSON API that sets variables, toggles failures and routes clicks.
//
//   GET  / and the page's files, and the API: the routes in panel_server.cpp (kRoutes), each
//   with what it answers.
//
// Bad input gets HTTP 400 with {"error": "..."}; a module fault 500 with its message. Each
// gauge's own fault is in /api/state ("error"); the other gauges keep running.
//
// libmicrohttpd serves every connection from one event-driven thread with per-connection
// limits (see the limits at the top of serve.cpp and README, "serve's limits").

#include "gaugebench/panel_bench.h"

#include <functional>
#include <memory>
#include <string>

namespace gaugebench::commands {

struct ServeOptions {
    int port = 8080;                 // 0: any free port
    bool watch = false;              // reload modules rebuilt on disk
    bool mouseAreas = false;         // the page starts with the mouse areas shown
    int updateMs = 50;               // one panel update per period: the needles' pace
};

class PanelServer {
public:
    PanelServer(std::unique_ptr<PanelBench> bench, ServeOptions options);
    ~PanelServer();

    // Binds 127.0.0.1 and starts answering; returns the port, or an error when the port is
    // taken (by anyone, another bench included).
    Result<int> bind();
    // Runs the update loop (and the watcher) until stop(), then stops answering.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gaugebench::commands
