#include "process.h"

namespace gaugebench {

const ProcessImage* ModuleProcess::image(uint32_t handle) const
{
    for (const auto& im : layout_.images)
        if (im.base == handle) return &im;
    return nullptr;
}

std::optional<uint32_t> ModuleProcess::handleOf(std::string_view name) const
{
    for (const auto& im : layout_.images)
        if (dllKey(im.name) == dllKey(name)) return im.base;
    return std::nullopt;
}

std::optional<std::string> ModuleProcess::nameOf(uint32_t handle) const
{
    if (const ProcessImage* im = image(handle)) return im->name;
    return std::nullopt;
}

std::optional<uint32_t> ModuleProcess::imageAt(uint32_t address) const
{
    for (const auto& im : layout_.images)
        if (address >= im.base && address - im.base < im.span) return im.base;
    return std::nullopt;
}

std::optional<uint32_t> ModuleProcess::exportOf(const ProcessImage& im, const ImportedFunction& f, size_t depth)
{
    const Export* e = exportNamed(im.file, f);
    if (!e) return std::nullopt;
    if (!e->forwarded) return im.base + e->rva;
    auto forward = forwardedTo(*e);
    if (!forward || depth > 16) return std::nullopt;
    const auto& [dll, to] = *forward;
    if (auto h = handleOf(dll)) return exportOf(*image(*h), to, depth + 1);
    if (Platform::provides(dll)) {
        auto r = resolve(dll, to);
        return r ? std::optional<uint32_t>(*r) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint32_t> ModuleProcess::exportByName(uint32_t handle, std::string_view name)
{
    const ProcessImage* im = image(handle);
    if (!im) return std::nullopt;
    ImportedFunction f;
    f.name = std::string(name);
    return exportOf(*im, f, 0);
}

std::optional<uint32_t> ModuleProcess::exportByOrdinal(uint32_t handle, uint32_t ordinal)
{
    const ProcessImage* im = image(handle);
    if (!im) return std::nullopt;
    ImportedFunction f;
    f.byOrdinal = true;
    f.ordinal = static_cast<uint16_t>(ordinal);
    return exportOf(*im, f, 0);
}

std::optional<uint32_t> ModuleProcess::load(std::string_view name, HostCall&)
{
    // A DLL the module names is laid out with it at load (its delay imports' too): LoadLibrary
    // finds it there, already attached.
    return handleOf(name);
}

bool ModuleProcess::release(uint32_t handle, HostCall&) { return image(handle) != nullptr; }

std::optional<std::pair<uint32_t, uint32_t>> ModuleProcess::findResource(uint32_t handle, const ResourceName& type,
                                                                         const ResourceName& name) const
{
    const ProcessImage* im = image(handle);
    if (!im || !type.name.empty() || !name.name.empty()) return std::nullopt;
    auto at = im->file.resourcePlace(type.id, name.id);
    if (!at) return std::nullopt;
    return std::pair{im->base + at->rva, at->size};
}

Result<uint32_t> ModuleProcess::resolve(std::string_view dll, const ImportedFunction& function)
{
    if (!platform_) return makeError(ErrorKind::Format, "nothing provides " + std::string(dll) + "!" + function.describe());
    return function.byOrdinal ? platform_->resolveOrdinal(dll, function.ordinal) : platform_->resolve(dll, function.name);
}

}  // namespace gaugebench
