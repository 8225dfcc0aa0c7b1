// What keeps the process whole while the emulator runs module code: a landing for the
// aborts of the emulator's translator, the process's opt-out of huge pages for translated
// code, and a capture of what the emulator prints before it aborts.
#pragma once

#include <cstdio>
#include <mutex>

#include <unicorn/unicorn.h>

namespace gaugebench {

// Runs the emulator from `entry`, false if the emulator aborted meanwhile (see process_guards.cpp).
bool startLanded(uc_engine* uc, uint32_t entry, uc_err& err);
// Installs the landing on top of whatever SIGABRT handler is in force.
void installAbortLanding();
// Once per process, before its first engine.
void optOutOfHugePages();

// Captures what the emulator prints while a call runs in an image holding encodings its
// translator aborts on: it prints its own "tcg fatal error" line before aborting, and the
// host reports that fault itself, in one line. The emulator prints through the C library's
// stderr stream, which glibc lets a program point elsewhere: during the call it points at a
// memory stream (no system call at all), and anything else written there meanwhile is passed
// on when the call ends. One capture at a time in the process, as stderr is one.
class StderrCapture {
public:
    ~StderrCapture()
    {
        if (stream_) std::fclose(stream_);
        std::free(text_);
    }
    void begin()
    {
        gLock.lock();
        if (!stream_) stream_ = open_memstream(&text_, &size_);
        if (!stream_) {
            gLock.unlock();
            return;
        }
        saved_ = stderr;
        stderr = stream_;
    }
    void end()
    {
        if (!saved_) return;
        stderr = saved_;
        saved_ = nullptr;
        std::fflush(stream_);
        if (size_ > 0) {
            std::string text(text_, size_);
            std::fclose(stream_);
            std::free(text_);
            stream_ = nullptr;
            text_ = nullptr;
            size_ = 0;
            for (size_t at = 0; at < text.size();) {
                size_t nl = text.find('\n', at);
                size_t stop = nl == std::string::npos ? text.size() : nl + 1;
                std::string_view line(text.data() + at, stop - at);
                if (line.find("tcg fatal error") == std::string_view::npos) std::fwrite(line.data(), 1, line.size(), stderr);
                at = stop;
            }
        }
        gLock.unlock();
    }

private:
    static inline std::mutex gLock;
    std::FILE* stream_ = nullptr;
    std::FILE* saved_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
};


}  // namespace gaugebench
