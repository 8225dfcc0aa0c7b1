// replay --serve: the position of the replay the page shows, and a move of its slider.
#include "server_impl.h"

namespace gaugebench {

using json = nlohmann::json;

Reply PanelServer::Impl::replayRoute(MHD_Connection*, const json&)
{
    // The page asks on every panel: a live one says it is none.
    if (!options.replayPosition)
        return jsonReply(200, json{{"replay", false}});
    const ReplayPosition p = options.replayPosition();
    return jsonReply(200, json{{"replay", true}, {"update", p.update}, {"updates", p.updates}, {"first", p.first},
                               {"difference", p.difference}});
}

Reply PanelServer::Impl::replaySeekRoute(MHD_Connection*, const json& j)
{
    if (!options.replaySeek)
        return jsonReply(404, json{{"error", "the panel is not a replay"}});
    if (!j.contains("update") || !j["update"].is_number_unsigned())
        return badRequest("\"update\" must be a whole number from 0 up");
    const uint64_t to = j["update"].get<uint64_t>();
    // One move at a time; the panel shown stays answered while the session plays there.
    static std::mutex seeking;
    std::lock_guard one(seeking);
    auto fresh = options.replaySeek(to);
    if (!fresh)
        return jsonReply(500, json{{"error", errorText(fresh.error())}});
    {
        std::lock_guard lock(mutex);
        reloadBase += bench->reloads() + 1;
        std::lock_guard paint(shared->paintMutex);
        shared->bench = std::move(*fresh);
        bench = shared->bench.get();
        faults.clear();
    }
    const ReplayPosition p = options.replayPosition();
    return jsonReply(200, json{{"update", p.update}, {"updates", p.updates}, {"first", p.first}, {"difference", p.difference}});
}

}  // namespace gaugebench
