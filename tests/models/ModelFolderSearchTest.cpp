#include "models/PinnedModelSnapshot.hpp"
#include "tests/support/PermissionsHonoured.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessaril::models {
namespace {

namespace fs = std::filesystem;

bool listedBefore(const fs::path& folder, const std::string& prefix, const std::string& name) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string listed = entry.path().filename().string();
        if (listed == name) return false;
        if (listed.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Adds folders "locked-N" to `folder` until one of them is listed before `name` (listing order is the
// file system's), then makes them all unreadable. Answers the folders made.
std::vector<fs::path> lockedFoldersListedBefore(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> locked;
    while (locked.size() < 64 && (locked.empty() || !listedBefore(folder, "locked-", name))) {
        locked.push_back(folder / ("locked-" + std::to_string(locked.size())));
        test::writeFile(locked.back() / "inside" / "config.json", "{}");
    }
    for (const auto& path : locked) ::chmod(path.c_str(), 0);
    return locked;
}

// A folder that cannot be listed is left out and the search goes on: it never hides the model beside it.
TEST(ModelFolderSearchTest, UnreadableFoldersAreLeftOutAndTheWalkGoesOn) {
    struct Row {
        const char* what;
        std::string lockedIn;  // below the root; "" is the root itself
        bool found;
    };
    const Row rows[] = {
        {"beside the model folder", "store", true},
        {"inside the model folder", "store/model", true},
        {"the root itself", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir dir("tessaril-model-search");
        const fs::path root = dir / "root";
        const fs::path model = root / "store" / "model";
        test::writeFile(model / "config.json", "{}");
        test::writeFile(model / "weights.safetensors", "w");
        std::vector<fs::path> locked;
        if (row.lockedIn.empty()) {
            locked.push_back(root);
            ::chmod(root.c_str(), 0);
        } else {
            const fs::path holder = root / row.lockedIn;
            locked = lockedFoldersListedBefore(holder, holder == model ? "config.json" : "model");
            ASSERT_TRUE(listedBefore(holder, "locked-", holder == model ? "config.json" : "model"));
        }
        std::optional<fs::path> found;
        std::vector<fs::path> asked;
        test::runHonouringPermissions([&] {
            found = PinnedModelSnapshot::firstConfiguredFolder(root, [&](const fs::path& folder) {
                asked.push_back(folder);
                return fs::exists(folder / "weights.safetensors");
            });
        });
        for (const auto& path : locked) ::chmod(path.c_str(), 0755);
        if (row.found) {
            EXPECT_EQ(found, model.lexically_normal());
        } else {
            EXPECT_FALSE(found);
        }
        for (const auto& folder : asked) {
            EXPECT_EQ(folder.string().find("locked-"), std::string::npos) << "listed an unreadable folder";
        }
    }
}

}  // namespace
}  // namespace tessaril::models
