// The committed bitmaps are the generator's output: drawing them afresh on this machine
// gives the same files, byte for byte.
#include "ArtworkTesting.h"

#include <cstdlib>
#include <unistd.h>

namespace artwork_test {
namespace {

namespace fs = std::filesystem;

TEST(ArtworkGenerator, RedrawsTheCommittedBitmapsByteForByte) {
#ifndef ARTWORK_GENERATOR
    GTEST_SKIP() << "the artwork generator is not built here (cairo, FreeType or the DejaVu fonts missing)";
#else
    const fs::path out = fs::temp_directory_path() / ("gauge-artwork-" + std::to_string(::getpid()));
    // A process id can come round again, so a folder left by an earlier run is removed first; its
    // stale files would otherwise be counted as drawn below.
    fs::remove_all(out);
    const std::string command = std::string("'") + ARTWORK_GENERATOR + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(BITMAP_DIR)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".bmp") continue;
        const fs::path relative = fs::relative(entry.path(), BITMAP_DIR);
        SCOPED_TRACE(relative.string());
        // Fatal, so ReadFile is never asked for a drawing that does not exist.
        ASSERT_TRUE(fs::exists(out / relative)) << "the generator no longer draws it";
        EXPECT_TRUE(ReadFile(entry.path()) == ReadFile(out / relative)) << "differs from a fresh drawing";
        ++compared;
    }
    size_t drawn = 0;
    // The loop above only looks from committed to drawn. Once every committed bitmap has been
    // found in out, a larger total here means an extra file, whatever its extension.
    for (const auto& entry : fs::recursive_directory_iterator(out)) drawn += entry.is_regular_file();
    EXPECT_EQ(drawn, compared) << "the generator draws files that are not committed";
    // Without a fixed count, an empty BITMAP_DIR and a generator drawing nothing would agree at 0.
    EXPECT_EQ(compared, 20u);
    fs::remove_all(out);
#endif
}

}  // namespace
}  // namespace artwork_test
