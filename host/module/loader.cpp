/*
 * Builds a process image in memory from a PE module and the DLLs it imports. layOut walks the
 * import tables through findDll and PeFile, decides which images are present at load, gives each
 * image an address range, copies and relocates the present ones, and ends with attachOrder.
 * Binding is a later step: bindImports and bindImage write resolved addresses through a Machine
 * that already holds those bytes. The shared state is ProcessLayout, whose images are referred to
 * by index, with the module at 0. A delayed image keeps its range and goes through placedImage and
 * bindImage when it is loaded.
 */
#include "loader.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "gaugebench/bytes.h"
#include "gaugebench/text.h"

namespace gaugebench {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kImageAlignment = 0x10000;  // where the platform's loader places images
constexpr size_t kMaxForwards = 16;            // forwarded exports followed in a row

std::string lower(std::string_view s)
{
    std::string out(s);
    // tolower is defined for unsigned char values and EOF, so a byte above 0x7F has to be cast
    // before the call.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isDeviceName(std::string_view name)
{
    // A device name counts with an extension too, so "NUL.dll" is compared as "nul". Without a
    // dot, find gives npos and substr keeps the whole name.
    std::string stem = lower(name.substr(0, name.find('.')));
    static const char* const devices[] = {"con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "com5", "com6",
                                          "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",
                                          "lpt7", "lpt8", "lpt9", "conin$", "conout$"};
    return std::find(std::begin(devices), std::end(devices), stem) != std::end(devices);
}

}  // namespace

const Export* exportNamed(const PeFile& file, const ImportedFunction& f)
{
    // The first match wins. The pointer leads into the file's own export list, so it must not
    // outlive that file.
    for (const Export& e : file.exports())
        if (f.byOrdinal ? e.ordinal == f.ordinal : e.name == f.name) return &e;
    return nullptr;
}

std::string dllKey(std::string_view name)
{
    std::string key = lower(name);
    // A dot anywhere counts as an extension: "LibFoo" becomes "libfoo.dll", while "foo.drv" stays
    // as it is. Both sides of a comparison of import names have to go through this function.
    if (key.find('.') == std::string::npos) key += ".dll";
    return key;
}

std::optional<std::pair<std::string, ImportedFunction>> forwardedTo(const Export& e)
{
    // Split at the last dot, so the DLL part may hold dots itself: "my.lib.Func" gives "my.lib"
    // and "Func".
    const size_t dot = e.forwarder.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    ImportedFunction to;
    const std::string target = e.forwarder.substr(dot + 1);
    // "DLL.#12" leads to ordinal 12. A lone "#" has no digits after it and is taken as a name.
    if (target.size() > 1 && target[0] == '#') {
        to.byOrdinal = true;
        to.ordinal = static_cast<uint16_t>(std::strtoul(target.c_str() + 1, nullptr, 10));
    } else {
        to.name = target;
    }
    return std::pair{e.forwarder.substr(0, dot), std::move(to)};
}

Result<std::optional<std::filesystem::path>> findDll(std::string_view name, const std::filesystem::path& moduleFolder,
                                                      const std::vector<std::filesystem::path>& dllPath)
{
    // The name comes out of the module being loaded, so it is made printable before it goes into a
    // message.
    const std::string shown = printable(std::string(name));
    // Two dots in a row are refused anywhere in the name, so "a..dll" fails as well as "..".
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos || name == "." || name == ".." ||
        name.find("..") != std::string_view::npos)
        return makeError(ErrorKind::Format, "a DLL is looked up by its bare file name only, and the module imports " + shown);
    if (isDeviceName(name)) return makeError(ErrorKind::Format, "the module imports " + shown + ", a device's name, not a DLL");
    std::vector<std::filesystem::path> folders;
    // The module's own folder is searched first, so a DLL beside it wins over one of the same name
    // on the DLL path. A module given as bytes has no folder.
    if (!moduleFolder.empty()) folders.push_back(moduleFolder);
    folders.insert(folders.end(), dllPath.begin(), dllPath.end());
    for (const auto& folder : folders) {
        // With an error code, a folder that cannot be opened gives an empty listing, and the
        // search goes on to the next folder.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            // Listing the folder, rather than opening a path, lets case differ on a file system
            // that tells case apart. The file's own name gets no ".dll" added, so an import of
            // "libfoo" matches "LIBFOO.DLL" but not a file called "libfoo".
            if (lower(entry.path().filename().string()) != dllKey(name)) continue;
            // A match of the wrong type ends the search with an error; later folders are not
            // tried.
            if (!entry.is_regular_file(ec))
                return makeError(ErrorKind::Format, "DLL " + printable(entry.path().string()) + " is not a regular file");
            return std::optional<std::filesystem::path>(entry.path());
        }
    }
    // Not finding the DLL is a success with an empty value, because the caller treats ordinary and
    // delay-loaded imports differently.
    return std::optional<std::filesystem::path>();
}

Result<ProcessLayout> layOut(PeFile module, std::string moduleName, const std::filesystem::path& modulePath, uint32_t base,
                             const std::vector<std::filesystem::path>& dllPath,
                             const std::function<bool(std::string_view)>& provided)
{
    ProcessLayout layout;
    layout.base = base;
    // Room for every image from the start: the walk below reads an image's tables while it
    // adds the DLLs they name.
    layout.images.reserve(kMaxDlls + 2);
    layout.images.push_back({std::move(moduleName), modulePath, std::move(module), base, 0, {}});
    const std::filesystem::path folder = modulePath.empty() ? std::filesystem::path() : modulePath.parent_path();
    // Every DLL an image names that the host does not provide, found and read, each once.
    std::vector<std::string> missing;
    // A delay-loaded DLL that is not found is no refusal: its LoadLibrary fails when asked.
    for (size_t i = 0; i < layout.images.size(); ++i) {
        // The outer loop sees images appended while it runs, so the imports of the DLLs are
        // followed in turn.
        for (const auto* table : {&layout.images[i].file.imports(), &layout.images[i].file.delayImports()})
            for (const ImportedDll& d : *table) {
                // The host's own DLLs come first: a file of the same name beside the module is not
                // even looked for.
                if (provided(d.dll)) continue;
                const std::string key = dllKey(d.dll);
                auto known = std::find_if(layout.images.begin(), layout.images.end(),
                                          [&](const ProcessImage& im) { return dllKey(im.name) == key; });
                if (known != layout.images.end()) {
                    // A delay import leaves no entry in needs, since needs decides both what is
                    // present at load and the attach order.
                    if (!d.delayed) layout.images[i].needs.push_back(static_cast<size_t>(known - layout.images.begin()));
                    continue;
                }
                // A name findDll refuses ends the load, even when the import is delay-loaded.
                GB_ASSIGN(auto found, findDll(d.dll, folder, dllPath));
                if (!found) {
                    // Collected instead of returned at once, so that one message can list what is
                    // lacking across the images.
                    if (!d.delayed && std::find(missing.begin(), missing.end(), d.dll) == missing.end()) missing.push_back(d.dll);
                    continue;
                }
                // The module is counted in size(): with 32 DLLs it is 33, and the next DLL is
                // refused. The vector thus stays within its reserved 34 entries, and the table
                // being iterated is not moved by push_back.
                if (layout.images.size() > kMaxDlls)
                    return makeError(ErrorKind::Format, "the module brings in more than " + std::to_string(kMaxDlls) + " DLLs");
                auto file = PeFile::load(*found);
                if (!file) return prefixed("DLL " + printable(found->string()) + ": ", file.error());
                file->releaseFileBytes();
                // size() is the index the DLL is about to get, so this has to come before the
                // push_back.
                if (!d.delayed) layout.images[i].needs.push_back(layout.images.size());
                layout.images.push_back({d.dll, *found, std::move(*file), 0, 0, {}});
            }
    }
    // What the module's imports reach is present from the start; the rest is delayed.
    std::vector<size_t> reached{0};
    layout.images[0].present = true;
    // Follows needs outward from the module. If the module imports A and delay-loads B, and B
    // imports C, then A becomes present while B and C stay delayed.
    for (size_t k = 0; k < reached.size(); ++k)
        for (size_t n : layout.images[reached[k]].needs)
            if (!layout.images[n].present) {
                // Set as the image is queued, so it is queued once and DLLs importing each other
                // do not loop.
                layout.images[n].present = true;
                reached.push_back(n);
            }
    for (ProcessImage& im : layout.images) im.delayed = !im.present;
    if (!missing.empty()) {
        // A delay-loaded DLL that was found is not lacking, so its functions are kept out of the
        // list below.
        const auto laidOut = [&](const std::string& dll) {
            return std::any_of(layout.images.begin(), layout.images.end(),
                               [&](const ProcessImage& im) { return dllKey(im.name) == dllKey(dll); });
        };
        std::string named;
        size_t count = 0;
        // Every import the bench cannot give, the delay-loaded ones among them (they need the
        // platform's LoadLibrary).
        for (const auto& image : layout.images)
            for (const auto* table : {&image.file.imports(), &image.file.delayImports()})
                for (const ImportedDll& d : *table)
                    if ((d.delayed && !provided(d.dll) && !laidOut(d.dll)) ||
                        std::find(missing.begin(), missing.end(), d.dll) != missing.end())
                        for (const ImportedFunction& f : d.functions)
                            if (count++ < 8)
                                named += (named.empty() ? "" : ", ") + printable(d.dll) + "!" + printable(f.describe()) +
                                         (d.delayed ? " (delay-loaded)" : "");
        // count runs on past the eight functions named: with 11 in all, eight are spelled out and
        // "(3 more)" follows.
        if (count > 8) named += ", ... (" + std::to_string(count - 8) + " more)";
        return makeError(ErrorKind::Format, "module imports " + std::to_string(count) + (count == 1 ? " function" : " functions") +
                                                " the bench does not provide: " + named);
    }
    // Places: the module at its base, each DLL after the one before, as the loader aligns
    // them; every image relocated to its place.
    uint64_t next = base;
    for (size_t i = 0; i < layout.images.size(); ++i) {
        ProcessImage& im = layout.images[i];
        // DLLs start on a 64 KiB boundary: after a module at 0x10000000 with span 0x23000, the
        // first one goes to 0x10030000. The module keeps the base it was given.
        if (i > 0) next = (next + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
        im.base = static_cast<uint32_t>(next);
        // Rounded up to whole pages: a SizeOfImage of 0x22400 gives a span of 0x23000.
        im.span = (im.file.sizeOfImage() + kPage - 1) / kPage * kPage;
        next += im.span;
        // next is 64 bits wide, so a sum beyond 4 GiB is caught here instead of wrapping. This
        // also bounds the buffer allocated below.
        if (next > hostmem::kBase)
            return makeError(ErrorKind::Format, "the module and its DLLs do not fit below host memory at " + hex(hostmem::kBase));
        // A DLL that happens to land on its preferred base needs no relocations. The module is
        // left out because its caller makes the same check before calling layOut.
        if (i > 0 && im.base != im.file.imageBase() && im.file.relocations().empty())
            return makeError(ErrorKind::Format, "DLL " + printable(im.name) + " cannot move to " + hex(im.base) +
                                                    ": it has no base relocations");
    }
    // Zero fill covers the gaps left by alignment as well as the ranges of delayed DLLs.
    layout.bytes.assign(static_cast<size_t>(next - base), 0);
    for (size_t i = 0; i < layout.images.size(); ++i) {
        const ProcessImage& im = layout.images[i];
        if (im.present) {
            // Copied to its place, then relocated there (an image no larger than its span, as
            // every image is: SizeOfImage bytes). A delayed DLL's place stays empty until its
            // first LoadLibrary lays it out (placedImage).
            const std::vector<uint8_t>& image = im.file.image();
            uint8_t* placed = layout.bytes.data() + (im.base - base);
            std::copy(image.begin(), image.begin() + std::min<size_t>(image.size(), im.span), placed);
            // Unsigned wraparound makes a move downwards work too: from 0x10000000 to 0x0A000000
            // the delta is 0xFA000000, and 0x10001234 plus that wraps to 0x0A001234.
            const uint32_t delta = im.base - im.file.imageBase();
            if (delta != 0)
                for (const auto& r : im.file.relocations())
                    if (r.rva + 4 <= std::min<size_t>(image.size(), im.span)) put32(placed + r.rva, get32(placed + r.rva) + delta);
            // The placed copy now stands in for this one. A delayed DLL does not get here and must
            // keep its image, because placedImage reads it later.
            if (i > 0 && im.file.resourceDirectoryRva() == 0) layout.images[i].file.releaseImageBytes();
        }
        // Taken by value: the file's own sections keep their RVAs, which other code adds to the
        // image's base. Delayed DLLs are listed as well, though their bytes are still zero.
        for (Section s : im.file.sections()) {
            // From an offset in its own image to one from the process base: 0x1000 in a DLL placed
            // 0x30000 above the module becomes 0x31000.
            s.virtualAddress += im.base - base;
            if (i > 0) s.name = im.name + " " + s.name;
            layout.sections.push_back(std::move(s));
        }
    }
    layout.resourceRva = layout.images[0].file.resourceDirectoryRva();
    // Has to follow the setting of the delayed flags, which attachOrder reads.
    layout.attached = attachOrder(layout);
    return layout;
}

std::vector<uint32_t> tlsCallbacks(const ProcessImage& image)
{
    std::vector<uint32_t> out;
    // The directory holds addresses for the preferred base, so each is turned into an RVA and then
    // moved to the actual base. An image without a TLS directory gives an empty list.
    if (const auto& tls = image.file.tls())
        for (uint32_t va : tls->callbacks) out.push_back(va - image.file.imageBase() + image.base);
    return out;
}

std::vector<uint8_t> placedImage(const ProcessImage& im)
{
    // Works on a copy, so the stored image stays unrelocated and a repeated load does not add the
    // delta twice.
    std::vector<uint8_t> image = im.file.image();
    const uint32_t delta = im.base - im.file.imageBase();
    if (delta != 0)
        for (const auto& r : im.file.relocations())
            if (r.rva + 4 <= image.size()) put32(image.data() + r.rva, get32(image.data() + r.rva) + delta);
    image.resize(std::min<size_t>(image.size(), im.span));
    return image;
}

Result<void> bindImports(Machine& machine, const ProcessLayout& layout, ImportProvider* provider)
{
    // The first image that fails to bind ends the loop, with slots written before it left filled.
    for (size_t i = 0; i < layout.images.size(); ++i)
        if (layout.images[i].present) GB_TRY(bindImage(machine, layout, i, provider));
    return {};
}

Result<void> bindImage(Machine& machine, const ProcessLayout& layout, size_t index, ImportProvider* provider)
{
    const auto imageNamed = [&](std::string_view dll) -> const ProcessImage* {
        for (const auto& im : layout.images)
            if (dllKey(im.name) == dllKey(dll)) return &im;
        return nullptr;
    };
    // The address an import resolves to: a DLL's export (a forwarder followed to where it
    // leads) or the host's function.
    std::function<Result<uint32_t>(std::string_view, const ImportedFunction&, size_t)> resolve =
        [&](std::string_view dll, const ImportedFunction& f, size_t depth) -> Result<uint32_t> {
        // A circle is recognised by length alone: depth starts at 0, so 16 forwards are followed
        // and a 17th is refused.
        if (depth > kMaxForwards)
            return makeError(ErrorKind::Format, "export " + printable(std::string(dll)) + "!" + printable(f.describe()) +
                                                    " is forwarded in a circle");
        if (const ProcessImage* im = imageNamed(dll)) {
            const Export* e = exportNamed(im->file, f);
            // Once a laid-out DLL matches the name, the provider is not asked for an export it
            // lacks.
            if (!e)
                return makeError(ErrorKind::Format, "DLL " + printable(im->name) + " exports no " + printable(f.describe()));
            if (!e->forwarded) return im->base + e->rva;
            auto to = forwardedTo(*e);
            if (!to)
                return makeError(ErrorKind::Format, "DLL " + printable(im->name) + " forwards " + printable(f.describe()) +
                                                        " to " + printable(e->forwarder) + ", which names no DLL");
            // The target may be another laid-out DLL or one of the host's, so it goes through the
            // whole lookup again.
            return resolve(to->first, to->second, depth + 1);
        }
        // provider may be null, as it is for a module that uses none of the platform's DLLs; the
        // import is then refused.
        if (provider && provider->providesDll(dll)) return provider->resolve(dll, f);
        return makeError(ErrorKind::Format, "nothing provides " + printable(std::string(dll)) + "!" + printable(f.describe()));
    };
    const ProcessImage& im = layout.images[index];
    for (const ImportedDll& d : im.file.imports())
        for (const ImportedFunction& f : d.functions) {
            auto address = resolve(d.dll, f, 0);
            if (!address) return prefixed(printable(im.name) + ": ", address.error());
            // Written to the machine's memory, not to layout.bytes, which the machine has already
            // copied.
            GB_TRY(machine.write32(im.base + f.slotRva, *address));
        }
    return {};
}

std::vector<size_t> attachOrder(const ProcessLayout& layout)
{
    std::vector<size_t> order;
    std::vector<int> state(layout.images.size(), 0);  // 0 unseen, 1 being visited, 2 placed
    std::function<void(size_t)> visit = [&](size_t i) {
        if (state[i] != 0) return;  // placed, or a circle: the first met goes first
        // Marked before the recursion, which is what stops a circle. If A needs B and B needs A,
        // visiting A first places B and then A.
        state[i] = 1;
        for (size_t n : layout.images[i].needs) visit(n);
        state[i] = 2;
        order.push_back(i);
    };
    // Delayed images are not started from here; they join the attached list when they are loaded.
    for (size_t i = 1; i < layout.images.size(); ++i)
        if (!layout.images[i].delayed) visit(i);
    visit(0);
    return order;
}

}  // namespace gaugebench
