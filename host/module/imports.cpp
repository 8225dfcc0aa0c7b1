// The module layer's judgement of what the PE layer reports a module imports.
#include "imports.h"

#include "gaugebench/text.h"

namespace gaugebench {
namespace {

constexpr size_t kNamedImports = 8;  // named in the error; the rest counted

}  // namespace

Result<void> checkModuleImports(const PeFile& file)
{
    size_t count = 0;
    std::string named;
    for (const auto* table : {&file.imports(), &file.delayImports()})
        for (const ImportedDll& dll : *table)
            for (const ImportedFunction& f : dll.functions) {
                if (count++ < kNamedImports)
                    named += (named.empty() ? "" : ", ") + printable(dll.dll) + "!" + printable(f.describe()) +
                             (dll.delayed ? " (delay-loaded)" : "");
            }
    if (count > 0) {
        if (count > kNamedImports) named += ", ... (" + std::to_string(count - kNamedImports) + " more)";
        return makeError(ErrorKind::Format, "module imports " + std::to_string(count) +
                                                (count == 1 ? " function" : " functions") +
                                                " the bench does not provide: " + named);
    }
    for (const auto* table : {&file.imports(), &file.delayImports()})
        for (const ImportedDll& dll : *table)  // a DLL named with no function
            return makeError(ErrorKind::Format, "module imports from " + printable(dll.dll) + (dll.delayed ? " (delay-loaded)" : "") +
                                                    ", which the bench does not provide");
    if (const auto& tls = file.tls())
        return makeError(ErrorKind::Format, "module has a TLS directory (thread-local data, " +
                                                std::to_string(tls->callbacks.size()) +
                                                (tls->callbacks.size() == 1 ? " callback" : " callbacks") +
                                                "): a gauge module may have none");
    return {};
}

}  // namespace gaugebench
