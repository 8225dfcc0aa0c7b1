#pragma once
// What one client, and all of them together, may hold of the live server (README, "serve's
// limits").

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace gaugebench {

constexpr size_t kMaxBody = 64 * 1024;              // a POST body
// The daemon's memory for one connection: a request's line and headers and the head of its
// answer. The daemon clears all of it after every request, so it is no larger than a head
// needs; a longer head gets 431.
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kIdleSeconds = 10;               // no byte either way: the connection closes
constexpr auto kRequestDeadline = std::chrono::seconds(10);   // a whole request, first byte to last

// Connections open at once: as many as the descriptors allow, up to kMaxConnections; more wait
// in the kernel's queue. Each takes kDescriptorsPerConnection (the client's socket and the two
// ends of the pair the door hands the daemon), and kReservedDescriptors stay for everything
// else (module and debug files, a rebuilt panel, the threads' own, the standard streams).
constexpr unsigned kMaxConnections = 4096;
constexpr unsigned kDescriptorsPerConnection = 3;
constexpr unsigned kReservedDescriptors = 128;

// Pictures: drawn and encoded by kPictureThreads threads of their own, never by the thread
// that serves connections. One picture costs at most kMaxPictureCost pixels written (an
// 8192 x 8192 panel with room for its gauges). A gauge's frame is drawn once per change and
// shared; a request for one on its way waits for it (at most one is queued per gauge). One
// whole-panel picture is drawn at a time and up to kMaxPanelWaiting requests wait for it;
// more get 503 with Retry-After.
constexpr uint64_t kMaxPictureCost = uint64_t(1) << 27;
constexpr int kPictureThreads = 2;
constexpr size_t kMaxPanelWaiting = 64;

// Event streams (GET /api/events, one per open page) open at once; more get 503 with
// Retry-After, and the page asks /api/state instead.
constexpr size_t kMaxEventStreams = 256;

}  // namespace gaugebench
