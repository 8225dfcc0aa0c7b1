#pragma once
// A loopback HTTP/1.1 client of the live server, shared by the serve tests and the benchmark:
// requests go out byte for byte as they are written (the tests send malformed ones on
// purpose, which no library client would), answers are read as they come, and every read
// gives up after the connection's timeout, so a stuck server ends a test or a measurement,
// never hangs it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace loopback {

// A socket connected to 127.0.0.1:port whose reads and writes give up after `timeout`; -1
// when nothing listens there.
inline int connectTo(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A GET with the Host the bench accepts (127.0.0.1:PORT; any other is answered 403), then
// `headers` (each ending in CR LF); the connection closes after the answer unless kept alive.
inline std::string get(int port, std::string_view path, std::string_view headers = {}, bool keepAlive = false)
{
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(headers) + (keepAlive ? "\r\n" : "Connection: close\r\n\r\n");
}

struct Reply {
    int status = 0;              // 0: no answer
    size_t bytes = 0;            // everything received, headers included
    std::string head, body;
};

// Sends `request` as it is on a fresh connection and reads until the server closes or the
// read times out (at most 64 MiB).
inline Reply roundTrip(int port, std::string_view request)
{
    Reply r;
    const int fd = connectTo(port);
    if (fd < 0)
        return r;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0 && all.size() < (64u << 20);)
        all.append(buf, static_cast<size_t>(n));
    close(fd);
    r.bytes = all.size();
    if (all.starts_with("HTTP/1.1 ") && all.size() > 12)
        r.status = std::atoi(all.c_str() + 9);
    const auto split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    if (split != std::string::npos)
        r.body = all.substr(split + 4);
    return r;
}

// One kept-alive connection: requests written on it one after another, each answer read off
// it whole (its head, then exactly Content-Length bytes), what came beyond kept for the next.
class Connection {
public:
    explicit Connection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : fd_(connectTo(port, timeout))
    {
    }
    ~Connection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }
    bool send(std::string_view bytes)
    {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next answer; status 0 when none came whole before the server closed or the timeout.
    Reply next()
    {
        Reply r;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (buffer_.size() > 65536 || !fill())
                return r;
        r.head = buffer_.substr(0, end + 4);
        std::string lower = r.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("\r\ncontent-length:");
        const size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        while (buffer_.size() < end + 4 + length)
            if (!fill())
                return Reply{};
        if (r.head.starts_with("HTTP/1.1 "))
            r.status = std::atoi(r.head.c_str() + 9);
        r.body = buffer_.substr(end + 4, length);
        r.bytes = end + 4 + length;
        buffer_.erase(0, r.bytes);
        return r;
    }
    // Everything else until the server closes (or the timeout), at most `limit` bytes.
    std::string rest(size_t limit = 65536)
    {
        while (buffer_.size() < limit && fill()) {
        }
        return std::move(buffer_);
    }

private:
    bool fill()
    {
        char buf[65536];
        const ssize_t n = fd_ < 0 ? -1 : recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace loopback
