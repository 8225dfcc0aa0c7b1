/*
 * Walks up from the running executable: its parent is the bin folder, the parent of that is the
 * prefix, and the data folders are joined onto the prefix. Filesystem errors land in an error_code
 * and end as an empty path or the next choice.
 */
#include "install_paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace gaugebench::commands {

fs::path executableDir()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path installedKitDir()
{
    const fs::path bin = executableDir();
    if (bin.empty())
        return {};
    // GAUGEKIT_DATA_DIR is relative to the install prefix ("share/gaugekit").
    const fs::path kit = (bin.parent_path() / GAUGEKIT_DATA_DIR).lexically_normal();
    std::error_code ec;
    // An error while looking counts as not installed.
    return fs::is_regular_file(kit / "cmake" / "GaugeKitConfig.cmake", ec) ? kit : fs::path();
}

fs::path builtInGauDir()
{
    const fs::path bin = executableDir();
    // With no executable path, this falls back to a path relative to the working directory.
    if (bin.empty())
        return "gau";
    const fs::path installed = (bin.parent_path() / GAUGEKIT_DATA_DIR / "gau").lexically_normal();
    std::error_code ec;
    if (fs::is_directory(installed, ec))
        return installed;
    return (bin.parent_path() / "gau").lexically_normal();
}

}  // namespace gaugebench::commands
