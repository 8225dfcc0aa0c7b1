// The module layer's judgement of what the PE layer reports an image imports.
#include "imports.h"

#include "gaugebench/text.h"

namespace gaugebench {
namespace {

constexpr size_t kNamedImports = 8;  // named in the error; the rest counted

}  // namespace

// Refuses an image for delay-loaded functions first, then for a delay-loaded DLL without
// functions, then for thread-local data; the first that applies gives the error.
Result<void> checkModuleImports(const PeFile& file, const std::string& name)
{
    size_t count = 0;
    std::string named;
    for (const ImportedDll& dll : file.delayImports())
        for (const ImportedFunction& f : dll.functions)
            if (count++ < kNamedImports)
                named += (named.empty() ? "" : ", ") + printable(dll.dll) + "!" + printable(f.describe()) + " (delay-loaded)";
    if (count > 0) {
        // The loop counts every function but names the first eight, so ten functions give eight
        // names and "(2 more)".
        if (count > kNamedImports) named += ", ... (" + std::to_string(count - kNamedImports) + " more)";
        return makeError(ErrorKind::Format, name + " imports " + std::to_string(count) +
                                                (count == 1 ? " function" : " functions") +
                                                " the bench does not provide: " + named);
    }
    // Reached only with a count of 0, so a DLL still listed has no functions, and the first one
    // ends the check.
    for (const ImportedDll& dll : file.delayImports())  // a DLL named with no function
        return makeError(ErrorKind::Format, name + " imports from " + printable(dll.dll) + " (delay-loaded)" +
                                                ", which the bench does not provide");
    // A TLS directory with an empty template and no zero fill passes. A 16-byte template with 8
    // bytes of zero fill is reported as 24 bytes.
    if (const auto& tls = file.tls(); tls && (tls->templateEnd > tls->templateStart || tls->zeroFillSize > 0))
        return makeError(ErrorKind::Format, name + " has thread-local data (" +
                                                std::to_string(tls->templateEnd - tls->templateStart + tls->zeroFillSize) +
                                                " bytes a thread), which the bench does not provide");
    return {};
}

}  // namespace gaugebench
