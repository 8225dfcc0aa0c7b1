// A module as the platform's loader lays it out: the module and every DLL it needs that the
// bench does not provide itself, found beside the module or in a folder of the DLL path,
// placed one after another above the module's base, relocated, and their import address
// tables bound to each other's exports and to the host's functions. Private to the module
// layer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/machine.h"
#include "gaugebench/pe.h"
#include "gaugebench/result.h"

namespace gaugebench {

// One image of the process: the module or a DLL.
struct ProcessImage {
    std::string name;             // as imports name it ("libstdc++-6.dll"); the module's file name
    std::filesystem::path path;   // where it was read from (empty for a module given as bytes)
    PeFile file;
    uint32_t base = 0;            // where it lies in the process
    uint32_t span = 0;            // its pages
    std::vector<size_t> needs;    // the images its imports name, by index
    // Named only by delay imports (or by DLLs only those bring in): its pages are kept for it,
    // empty, until module code loads it (LoadLibrary, as a delay helper calls it); then it is
    // laid out, bound and attached, and detached again when its count drops to zero.
    bool delayed = false;
    bool present = false;         // laid out and bound: the module, every DLL it imports, a loaded delayed one
    uint32_t loadCount = 0;       // a delayed image: its loads not yet freed
};

// What the host itself provides by DLL name (the platform's tables, a test's): the address
// module code calls for DLL!function, a trap of its own where the table has no such function.
class ImportProvider {
public:
    virtual ~ImportProvider() = default;
    virtual bool providesDll(std::string_view dll) const = 0;
    virtual Result<uint32_t> resolve(std::string_view dll, const ImportedFunction& function) = 0;
};

struct ProcessLayout {
    std::vector<ProcessImage> images;  // the module first, then each DLL in the order found
    std::vector<uint8_t> bytes;        // every image at its place, from the module's base
    std::vector<Section> sections;     // every image's sections; a DLL's named "libfoo.dll .text"
    uint32_t base = 0;
    uint32_t resourceRva = 0;          // the module's resource directory, from `base`
    // The images attached, in the order they were (their entry points ran at process attach,
    // or at a later load); detach goes backwards. The loader's initialisation order.
    std::vector<size_t> attached;
};

inline constexpr size_t kMaxDlls = 32;  // DLLs one module may bring in with it

// The export of `file` an import names, by name or by ordinal; null for none.
const Export* exportNamed(const PeFile& file, const ImportedFunction& f);
// A DLL's name as the loader compares names: without case, ".dll" added where it has none.
std::string dllKey(std::string_view name);
// Where a forwarded export leads ("DLL.function" or "DLL.#ordinal"): the DLL and the
// function; nullopt for a forwarder that names no DLL.
std::optional<std::pair<std::string, ImportedFunction>> forwardedTo(const Export& e);

// The DLL file `name` names, beside the module or in one of `dllPath`'s folders, by its bare
// file name only: a name with a path, "..", a drive or a device name is refused.
Result<std::optional<std::filesystem::path>> findDll(std::string_view name, const std::filesystem::path& moduleFolder,
                                                      const std::vector<std::filesystem::path>& dllPath);

// Lays the module out at `base` with every DLL its imports name that `provided` does not
// cover, and the DLLs those need in turn, each once (DLLs that import each other in a circle
// included), each relocated to its place. A DLL named only in a delay-import directory and
// found is given its place but left out of `bytes` (delayed): placedImage lays it out when
// module code loads it.
Result<ProcessLayout> layOut(PeFile module, std::string moduleName, const std::filesystem::path& modulePath, uint32_t base,
                             const std::vector<std::filesystem::path>& dllPath,
                             const std::function<bool(std::string_view)>& provided);

// The callbacks an image's TLS directory lists, where they lie in the process.
std::vector<uint32_t> tlsCallbacks(const ProcessImage& image);

// The bytes of `image` as they lie at its place: its sections at their RVAs, relocated.
std::vector<uint8_t> placedImage(const ProcessImage& image);

// Fills every present image's import address table: from the DLLs laid out with it
// (forwarded exports followed) and from `provider`.
Result<void> bindImports(Machine& machine, const ProcessLayout& layout, ImportProvider* provider);
// The same for the one image `index` (a delayed DLL as it is loaded).
Result<void> bindImage(Machine& machine, const ProcessLayout& layout, size_t index, ImportProvider* provider);

// The order the entry points of the images present at load run at process attach: each
// after those it needs, the module last. Detach runs it backwards.
std::vector<size_t> attachOrder(const ProcessLayout& layout);

}  // namespace gaugebench
