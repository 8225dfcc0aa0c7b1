#pragma once
// The live server's parts, as PanelServer holds them. Each job in a file of its own:
//   door.cpp              every connection accepted, each request head judged (request_head.cpp)
//   connection_clock.cpp  each connection's deadline, kept between the door and the daemon
//   pictures.cpp          the picture threads and their queue
//   event_streams.cpp     the page's push channel (GET /api/events)
//   local_ends.cpp        the daemon's ends of the door's socket pairs: no TCP options
//   routes.cpp            the API's routes: requests screened, read and answered
//   views.cpp             the panel and its state as the page reads them (JSON)
//   panel_clock.cpp       the panel's clock (its updates) and the watch of its files
//   panel_server.cpp      the descriptors, the socket, the daemon, start and stop

#include "gaugebench/panel_server.h"

#include "connection_clock.h"
#include "door.h"
#include "event_streams.h"
#include "pictures.h"
#include "reply.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gaugebench {

// One request as it arrives: its body, gathered over as many calls as the client needs.
struct Request {
    std::string body;
    bool tooLarge = false;  // past kMaxBody: the rest is read and dropped, then 413
    std::shared_ptr<PictureJob> picture;   // the picture it waits for, if any
    bool stream = false;                   // answered with an event stream
};

struct PanelServer::Impl {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    PanelBench* bench = nullptr;      // shared->bench
    std::mutex& mutex = shared->benchMutex;
    ServeOptions options;
    std::string watchError;           // what keeps a module file from running, shown on the page
    std::string panelError;           // why the panel file changed on disk is not what runs
    uint64_t reloadBase = 0;          // reloads of the benches the panel file replaced
    std::map<std::filesystem::path, std::filesystem::file_time_type> panelTimes;
    std::map<std::string, std::string> faults;   // gauge id -> fault last reported on the terminal
    int listenFd = -1;
    MHD_Daemon* daemon = nullptr;
    int port = 0;
    unsigned maxConnections = 0;      // from the descriptors the process has (panel_server.cpp)
    std::atomic<bool> stopping{false};
    std::mutex tickMutex;
    std::condition_variable tickWake;
    ConnectionClock connections;
    Pictures pictures{shared};
    std::unique_ptr<EventStreams> streams;
    std::string published;            // the state the event streams were sent last
    uint64_t publishedFingerprint = 0;   // stateFingerprint() when it was made
    Clock::time_point nextStateCheck{};
    std::unique_ptr<Door> door;

    ~Impl();
    void shutDown();                  // the door, the pictures waiting, the daemon

    // --- panel_server.cpp: the daemon's C callbacks --------------------------------------------
    static MHD_Result requestHook(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* uploadSize, void** context);
    static void completedHook(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode);
    static void connectionHook(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code);

    // --- routes.cpp --------------------------------------------------------------------------
    struct Route {
        bool post;
        std::string_view path;
        Reply (Impl::*answer)(MHD_Connection*, const nlohmann::json&);
        bool picture;
        bool stream = false;          // answered with an event stream (eventsRoute)
    };
    static const Route kRoutes[];
    static const Route* route(const std::string& path);
    static bool isGetRoute(const std::string& path);
    static bool isPostRoute(const std::string& path);
    static bool isPictureRoute(const std::string& path);
    static bool isStreamRoute(const std::string& path);
    MHD_Result onRequest(MHD_Connection* c, const char* url, const char* methodText, const char* upload,
                         size_t* uploadSize, void** context);
    std::optional<Reply> screen(MHD_Connection* c, const std::string& method, const std::string& path);
    std::optional<std::string> foreignRequest(MHD_Connection* c) const;
    MHD_Result answer(MHD_Connection* c, Reply r, const std::string& path = {});
    std::optional<Reply> heldByDebugger();
    Reply getRoute(const std::string& path, MHD_Connection* c);
    Reply postRoute(const std::string& path, const std::string& text, MHD_Connection* c);
    std::optional<Reply> pictureRoute(const std::string& path, MHD_Connection* c, Request& req);
    MHD_Result eventsRoute(MHD_Connection* c, Request& req);
    Reply panelRoute(MHD_Connection*, const nlohmann::json&);
    Reply stateRoute(MHD_Connection*, const nlohmann::json&);
    Reply logRoute(MHD_Connection*, const nlohmann::json&);
    Reply underlayRoute(MHD_Connection* c, const nlohmann::json&);
    Reply setRoute(MHD_Connection*, const nlohmann::json& j);
    Reply failureRoute(MHD_Connection*, const nlohmann::json& j);
    Reply clickRoute(MHD_Connection*, const nlohmann::json& j);
    Reply replayRoute(MHD_Connection*, const nlohmann::json&);        // replay_routes.cpp
    Reply replaySeekRoute(MHD_Connection*, const nlohmann::json& j);

    // --- views.cpp (called with the bench locked) -------------------------------------------------
    nlohmann::json panelJson();
    nlohmann::json stateJson();
    nlohmann::json eventJson(const KeyEvent& e);

    // --- panel_clock.cpp ---------------------------------------------------------------------
    void tick();
    void publishState();
    uint64_t stateFingerprint();
    void reloadPanelFile();
    void reportFaults();
    static std::filesystem::file_time_type modified(const std::filesystem::path& file);
};

}  // namespace gaugebench
