// The local-folder target: its configuration, and opening it by path with the saved file-system identity.

#include <gtest/gtest.h>

#include "backup/BinaryPropertyList.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

using backup::LocalFolderTargetError;
using Case = LocalFolderTargetError::Case;

// Opens the record and turns the refusal into its case, so a test can compare it in one line. An
// unexpected success is recorded as a failure, and the value then returned is one no test here
// expects, so the caller's comparison fails too. Exceptions of other types pass through.
Case targetError(const BackupTargetRecord& record) {
    try {
        backup::openLocalFolderTarget(record);
    } catch (const LocalFolderTargetError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "opened";
    return Case::bookmarkCreationFailed;
}

// The steps share one record and one path, and each starts from what the step before left on disk,
// so their order matters.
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
    // Stopping twice must be harmless: the second call finds the access already stopped, and the
    // descriptor still reads -1 afterwards.
    access->stop();
    access->stop();
    EXPECT_TRUE(access->isStopped());
    EXPECT_EQ(access->directoryFD(), -1);

    // This access is opened before the swap, so it belongs to the original folder. Renaming that
    // folder instead of deleting it keeps its inode in use, so the new folder at the path cannot
    // be given the same number.
    auto held = backup::openLocalFolderTarget(record);
    std::filesystem::rename(folder, root / "Moved");
    std::filesystem::create_directories(folder);  // another folder at the same path
    EXPECT_FALSE(held->verifyStillCurrent());
    EXPECT_EQ(targetError(record), Case::targetIdentityChanged);

    std::filesystem::remove(folder);
    EXPECT_EQ(targetError(record), Case::targetUnavailable);
    // The link leads to the very folder whose identity was saved, so the identity values would
    // match if it were followed. The refusal therefore comes from the link itself.
    std::filesystem::create_directory_symlink(root / "Moved", folder);  // a link is never followed
    EXPECT_EQ(targetError(record), Case::targetUnavailable);

    // Without identity values any folder at the path opens.
    std::filesystem::remove(folder);
    // The removal above deletes the link, not the folder it leads to. The folder made here is
    // again not the saved one, so it opens only because the identity values are cleared below.
    std::filesystem::create_directories(folder);
    auto loose = configuration;
    loose.volumeIdentifier.reset();
    loose.fileResourceIdentifier.reset();
    record.configurationData = backup::encodeLocalFolderConfiguration(loose);
    EXPECT_NO_THROW(backup::openLocalFolderTarget(record));

    // The data is still what opened a moment ago, so the version alone causes this refusal.
    record.configurationVersion = 2;
    EXPECT_EQ(targetError(record), Case::invalidConfigurationVersion);
    record.configurationVersion = 1;
    record.configurationData = {1, 2, 3};
    // Decoding fails with its own exception type, which targetError does not catch.
    EXPECT_THROW(backup::openLocalFolderTarget(record), backup::plist::PropertyListError);
}

// Each stored identity value is compared on its own: one that differs refuses the folder even when the
// other agrees; an absent value on either side is not compared.
TEST(LocalFolderTarget, ComparesVolumeAndFileIdentifiersEachOnItsOwn) {
    TempDir root;
    const auto folder = root / "Backups";
    std::filesystem::create_directories(folder);
    const auto real = backup::makeLocalFolderConfiguration(folder);
    // With a value missing here, the row "both equal" would pass without comparing it.
    ASSERT_TRUE(real.volumeIdentifier);
    ASSERT_TRUE(real.fileResourceIdentifier);
    const std::vector<std::uint8_t> otherInode(8, 0xEE);

    struct Row {
        const char* name;
        std::optional<std::string> volume;
        std::optional<std::vector<std::uint8_t>> file;
        // False exactly where a stored value is present and differs. The folder on disk is the
        // same for every row, so only the saved values decide.
        bool opens;
    };
    const std::vector<Row> rows = {
        {"both equal", real.volumeIdentifier, real.fileResourceIdentifier, true},
        {"other volume, same file", std::string("other"), real.fileResourceIdentifier, false},
        {"same volume, other file", real.volumeIdentifier, otherInode, false},
        {"other volume, no file", std::string("other"), std::nullopt, false},
        {"no volume, other file", std::nullopt, otherInode, false},
        {"same volume, no file", real.volumeIdentifier, std::nullopt, true},
        {"no volume, same file", std::nullopt, real.fileResourceIdentifier, true},
        {"neither", std::nullopt, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto configuration = real;
        configuration.volumeIdentifier = row.volume;
        configuration.fileResourceIdentifier = row.file;
        BackupTargetRecord record;
        record.id = "t";
        record.configurationData = backup::encodeLocalFolderConfiguration(configuration);
        if (row.opens)
            EXPECT_NO_THROW(backup::openLocalFolderTarget(record));
        else
            EXPECT_EQ(targetError(record), Case::targetIdentityChanged);
    }
}

// The version refusal names the version it met, and comes before the data is decoded.
TEST(LocalFolderTarget, AnUnknownConfigurationVersionIsNamedInItsMessage) {
    BackupTargetRecord record;
    record.id = "t";
    record.configurationVersion = 2;
    record.configurationData = {1, 2, 3};  // not a property list: never read
    // The test above shows these bytes raise PropertyListError under version 1. That type would
    // escape the catch below and fail the test, so reaching the catch proves the version is
    // checked first.
    try {
        backup::openLocalFolderTarget(record);
        ADD_FAILURE() << "opened";
    } catch (const LocalFolderTargetError& error) {
        EXPECT_EQ(error.errorCase(), Case::invalidConfigurationVersion);
        EXPECT_NE(error.localizedDescription().find('2'), std::string::npos) << error.localizedDescription();
    }
}

TEST(LocalFolderTarget, StatusTextsAreReadExactly) {
    EXPECT_EQ(backupTargetStatus("identity_mismatch"), BackupTargetStatus::identityMismatch);
    EXPECT_EQ(backupTargetStatus("ready"), BackupTargetStatus::ready);
    // Case matters, and unknown or empty text gives no value instead of a default status.
    EXPECT_EQ(backupTargetStatus("Ready"), std::nullopt);
    EXPECT_EQ(backupTargetStatus(""), std::nullopt);
}

}  // namespace
}  // namespace tessaril::test
