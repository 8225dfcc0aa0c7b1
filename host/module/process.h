// The process of a module built the ordinary way: its images as the loader laid them out,
// as the platform's functions ask about them (GetModuleHandle, GetProcAddress, LoadLibrary,
// FindResource), and the import provider the loader binds the system's and the runtime's
// imports with. Private to the module layer.
#pragma once

#include <memory>

#include "gaugebench/platform.h"
#include "loader.h"

namespace gaugebench {

class ModuleProcess final : public ProcessImages, public ImportProvider {
public:
    ModuleProcess(ProcessLayout& layout, Machine& machine) : layout_(layout), machine_(machine) {}
    void setPlatform(Platform* platform) { platform_ = platform; }

    // ProcessImages
    uint32_t moduleHandle() const override { return layout_.images.front().base; }
    std::optional<uint32_t> handleOf(std::string_view name) const override;
    std::optional<std::string> nameOf(uint32_t handle) const override;
    std::optional<uint32_t> imageAt(uint32_t address) const override;
    std::optional<uint32_t> exportByName(uint32_t handle, std::string_view name) override;
    std::optional<uint32_t> exportByOrdinal(uint32_t handle, uint32_t ordinal) override;
    std::optional<uint32_t> load(std::string_view name, HostCall& call) override;
    bool release(uint32_t handle, HostCall& call) override;
    std::optional<std::pair<uint32_t, uint32_t>> findResource(uint32_t handle, const ResourceName& type,
                                                              const ResourceName& name) const override;

    // ImportProvider
    bool providesDll(std::string_view dll) const override { return Platform::provides(dll); }
    Result<uint32_t> resolve(std::string_view dll, const ImportedFunction& function) override;

private:
    const ProcessImage* image(uint32_t handle) const;
    std::optional<uint32_t> exportOf(const ProcessImage& image, const ImportedFunction& f, size_t depth);

    ProcessLayout& layout_;
    Machine& machine_;
    Platform* platform_ = nullptr;
};

}  // namespace gaugebench
