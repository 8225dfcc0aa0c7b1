// The platform on the fixture DLL platform_calls.dll: a module whose routines call a declared
// function through its stub with the arguments a test gives, as module code would, and a fake
// of the loader's side (ProcessImages) for the module alone.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gaugebench/bench.h"
#include "gaugebench/boundary.h"
#include "gaugebench/platform.h"
#include "../fixtures/one_image.h"

namespace platformtest {

using namespace gaugebench;

using fixture::OneImage;

class Bench {
public:
    explicit Bench(PlatformSettings settings = {})
    {
        auto m = Module::load(std::string(FIXTURE_DIR) + "/platform_calls.dll");
        if (!m) {
            ADD_FAILURE() << m.error().message;
            return;
        }
        module = std::move(*m);
        images.base = module->imageBase();
        if (settings.moduleFileName.empty()) settings.moduleFileName = "platform_calls.dll";
        auto p = Platform::create(module->boundary(), images, std::move(settings));
        if (!p) {
            ADD_FAILURE() << p.error().message;
            return;
        }
        platform = std::move(*p);
        callWith = *module->exportAddress("CallWith");
        auto data = machine().mapRegion(kTestData, kTestDataSize, true, "the test's data");
        if (!data) ADD_FAILURE() << data.error().message;
        callX87 = *module->exportAddress("CallX87");
    }
    Machine& machine() { return module->boundary().machine(); }

    // Bytes in module memory, in a region of the test's own (apart from the heap, so what a
    // test places never takes a block the heap would give again): their address.
    static constexpr uint32_t kTestData = 0x05000000, kTestDataSize = 0x00400000;
    uint32_t placed = 0;
    uint32_t place(const void* data, uint32_t size)
    {
        const uint32_t at = kTestData + placed;
        placed += (size + 15) / 16 * 16;
        EXPECT_LE(placed, kTestDataSize);
        EXPECT_TRUE(machine().write(at, data, size));
        return at;
    }
    uint32_t text(const std::string& s) { return place(s.c_str(), static_cast<uint32_t>(s.size() + 1)); }
    uint32_t wideText(const std::u16string& s)
    {
        std::u16string t = s + u'\0';
        return place(t.data(), static_cast<uint32_t>(t.size() * 2));
    }
    std::string read(uint32_t at, uint32_t n)
    {
        auto b = machine().read(at, n);
        EXPECT_TRUE(b);
        return b ? std::string(b->begin(), b->end()) : std::string();
    }
    std::string readString(uint32_t at)
    {
        std::string s;
        for (;; ++at) {
            auto b = machine().read(at, 1);
            if (!b || (*b)[0] == 0) return s;
            s += static_cast<char>((*b)[0]);
        }
    }
    uint32_t read32(uint32_t at) { return *machine().read32(at); }
    uint32_t stub(const char* library, const char* name)
    {
        auto s = platform->resolve(library, name);
        EXPECT_TRUE(s) << name;
        return s ? *s : 0;
    }

    // library!name(args...) from module code: EAX (EDX and the bytes removed kept).
    Result<uint32_t> call(const char* library, const char* name, std::vector<uint32_t> args)
    {
        const uint32_t list = place(args.data(), static_cast<uint32_t>(args.size() * 4));
        const uint32_t a[] = {stub(library, name), static_cast<uint32_t>(args.size()), list, 0};
        auto r = module->callFunction(callWith, a);
        if (!r) return r.error();
        edx = read32(*module->exportAddress("platformEdx"));
        removed = read32(*module->exportAddress("platformRemoved"));
        return r->eax;
    }
    // A double argument's two slots.
    static void pushDouble(std::vector<uint32_t>& args, double v)
    {
        const uint64_t b = std::bit_cast<uint64_t>(v);
        args.push_back(static_cast<uint32_t>(b));
        args.push_back(static_cast<uint32_t>(b >> 32));
    }
    // A function returning a double in ST0.
    Result<double> callDouble(const char* library, const char* name, std::vector<uint32_t> args)
    {
        const uint32_t list = place(args.data(), static_cast<uint32_t>(args.size() * 4));
        const double zero = 0;
        const uint32_t out = place(&zero, 8);
        const uint32_t a[] = {stub(library, name), static_cast<uint32_t>(args.size()), list, out};
        auto r = module->callFunction(callWith, a);
        if (!r) return r.error();
        double v;
        const std::string b = read(out, 8);
        std::memcpy(&v, b.data(), 8);
        return v;
    }
    // An x87 helper: `values` loaded (first deepest), what it leaves stored.
    Result<double> x87(const char* name, std::vector<double> values, bool leaves = true)
    {
        const uint32_t in = place(values.data(), static_cast<uint32_t>(values.size() * 8));
        const double zero = 0;
        const uint32_t out = place(&zero, 8);
        const uint32_t a[] = {stub("msvcrt.dll", name), static_cast<uint32_t>(values.size()), in, out, leaves ? 1u : 0u};
        auto r = module->callFunction(callX87, a);
        if (!r) return r.error();
        eax = r->eax;
        edx = read32(*module->exportAddress("platformEdx"));
        double v;
        const std::string b = read(out, 8);
        std::memcpy(&v, b.data(), 8);
        return v;
    }

    std::unique_ptr<Module> module;
    OneImage images;
    std::unique_ptr<Platform> platform;
    uint32_t callWith = 0, callX87 = 0;
    uint32_t eax = 0, edx = 0, removed = 0;
};

inline std::string message(const Error& e) { return errorText(e); }

}  // namespace platformtest
