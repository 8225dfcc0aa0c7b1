// The process of a module built the ordinary way: its images as the loader laid them out,
// as the platform's functions ask about them (GetModuleHandle, GetProcAddress, LoadLibrary,
// FreeLibrary, FindResource), the DLLs module code loads later (those its delay imports name),
// the loader's module list the process block points at, and the import provider the loader
// binds the system's and the runtime's imports with. Private to the module layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "gaugebench/platform.h"
#include "loader.h"

namespace gaugebench {

class ModuleProcess final : public ProcessImages, public ImportProvider {
public:
    ModuleProcess(ProcessLayout& layout, Machine& machine) : layout_(layout), machine_(machine) {}
    void setPlatform(Platform* platform) { platform_ = platform; }
    // Told of a delayed DLL the first time its imports are bound.
    void setOnFirstBound(std::function<void(const ProcessImage&)> told) { onFirstBound_ = std::move(told); }

    // ProcessImages: the images present (a delayed DLL from its load to its last free)
    uint32_t moduleHandle() const override { return layout_.images.front().base; }
    std::optional<uint32_t> handleOf(std::string_view name) const override;
    std::optional<std::string> nameOf(uint32_t handle) const override;
    std::optional<uint32_t> imageAt(uint32_t address) const override;
    std::optional<uint32_t> exportByName(uint32_t handle, std::string_view name) override;
    std::optional<uint32_t> exportByOrdinal(uint32_t handle, uint32_t ordinal) override;
    // A delayed DLL is laid out, its own delayed DLLs first, bound, given its thread-local
    // data and attached (TLS callbacks, then DllMain) through `call`, under the audit; a
    // fault there, or a DllMain that returns FALSE, fails the call that loaded it.
    Result<std::optional<uint32_t>> load(std::string_view name, HostCall& call) override;
    // A delayed DLL whose count drops to zero is detached (DllMain, then TLS callbacks),
    // and the delayed DLLs it brought in with it are freed in turn.
    Result<bool> release(uint32_t handle, HostCall& call) override;
    std::optional<std::pair<uint32_t, uint32_t>> findResource(uint32_t handle, const ResourceName& type,
                                                              const ResourceName& name) const override;

    // ImportProvider
    bool providesDll(std::string_view dll) const override { return Platform::provides(dll); }
    Result<uint32_t> resolve(std::string_view dll, const ImportedFunction& function) override;

    // Each image's thread-local data, as the platform's loader gives the thread it runs on:
    // its TLS index written where the image's directory says, a block copied from its
    // template (and zeroed past it), and the block's address in the thread's array at
    // fs:[0x2C].
    Result<void> giveThreadLocalData(const ProcessImage& image);

    // The loader's module list, written again: PEB_LDR_DATA and an LDR_DATA_TABLE_ENTRY an
    // image present, on the three lists (load order, memory order, initialisation order),
    // with its base, entry point, size and names (C:\gauges\NAME and NAME), in a region of
    // its own module code can read and not write; the process block's Ldr (+0x0C) points
    // at it.
    Result<void> publishModuleList();
    static constexpr uint32_t kModuleListSize = 0x20000;

private:
    const ProcessImage* image(uint32_t handle) const;
    std::optional<uint32_t> exportOf(const ProcessImage& image, const ImportedFunction& f, size_t depth);
    Result<void> bringIn(size_t index, HostCall& call);
    Result<void> detachImage(size_t index, HostCall& call);

    ProcessLayout& layout_;
    Machine& machine_;
    Platform* platform_ = nullptr;
    uint32_t tlsArray_ = 0, tlsNext_ = 0;  // the thread's TLS array, and the next index it gives
    std::map<const ProcessImage*, std::pair<uint32_t, uint32_t>> threadData_;  // an image's TLS index and block
    std::function<void(const ProcessImage&)> onFirstBound_;
    std::set<const ProcessImage*> bound_;  // delayed DLLs bound once at least
    uint8_t* moduleList_ = nullptr;        // the list's region, host-side
    uint32_t moduleListAddress_ = 0;
};

}  // namespace gaugebench
