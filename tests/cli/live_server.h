#pragma once
// A live panel server for a test: bound to a free port on 127.0.0.1 and run on a thread of its
// own, stopped and joined when it goes out of scope however the test leaves (an ASSERT that
// returns early included), so a failed test never leaves a running thread behind.

#include "gaugebench/panel_server.h"

#include <memory>
#include <thread>

class LiveServer {
public:
    LiveServer(std::unique_ptr<gaugebench::PanelBench> bench, gaugebench::ServeOptions options)
        : server_(std::move(bench), std::move(options))
    {
    }
    ~LiveServer() { stop(); }

    // The port it answers on, or why it could not bind; serving starts once bound.
    gaugebench::Result<int> start()
    {
        auto port = server_.bind();
        if (port) thread_ = std::thread([this] { server_.run(); });
        return port;
    }
    void stop()
    {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

private:
    gaugebench::PanelServer server_;
    std::thread thread_;
};
