// The local-folder target: its configuration, and opening it by path with the saved file-system identity.

#include <gtest/gtest.h>

#include "backup/BinaryPropertyList.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

using backup::LocalFolderTargetError;
using Case = LocalFolderTargetError::Case;

Case targetError(const BackupTargetRecord& record) {
    try {
        backup::openLocalFolderTarget(record);
    } catch (const LocalFolderTargetError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "opened";
    return Case::bookmarkCreationFailed;
}

TEST(LocalFolderTarget, OpensTheSavedFolderAndRefusesAnotherOne) {
    TempDir root;
    const auto folder = root / "Backups";
    std::filesystem::create_directories(folder);
    const auto configuration = backup::makeLocalFolderConfiguration(folder);
    EXPECT_EQ(backup::decodeLocalFolderConfiguration(backup::encodeLocalFolderConfiguration(configuration)), configuration);
    BackupTargetRecord record;
    record.id = "t";
    record.configurationData = backup::encodeLocalFolderConfiguration(configuration);

    auto access = backup::openLocalFolderTarget(record);
    EXPECT_EQ(access->url(), folder);
    EXPECT_TRUE(access->verifyStillCurrent());
    access->stop();
    access->stop();
    EXPECT_TRUE(access->isStopped());
    EXPECT_EQ(access->directoryFD(), -1);

    auto held = backup::openLocalFolderTarget(record);
    std::filesystem::rename(folder, root / "Moved");
    std::filesystem::create_directories(folder);  // another folder at the same path
    EXPECT_FALSE(held->verifyStillCurrent());
    EXPECT_EQ(targetError(record), Case::targetIdentityChanged);

    std::filesystem::remove(folder);
    EXPECT_EQ(targetError(record), Case::targetUnavailable);
    std::filesystem::create_directory_symlink(root / "Moved", folder);  // a link is never followed
    EXPECT_EQ(targetError(record), Case::targetUnavailable);

    // Without identity values any folder at the path opens.
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    auto loose = configuration;
    loose.volumeIdentifier.reset();
    loose.fileResourceIdentifier.reset();
    record.configurationData = backup::encodeLocalFolderConfiguration(loose);
    EXPECT_NO_THROW(backup::openLocalFolderTarget(record));

    record.configurationVersion = 2;
    EXPECT_EQ(targetError(record), Case::invalidConfigurationVersion);
    record.configurationVersion = 1;
    record.configurationData = {1, 2, 3};
    EXPECT_THROW(backup::openLocalFolderTarget(record), backup::plist::PropertyListError);
}

}  // namespace
}  // namespace tessaril::test
