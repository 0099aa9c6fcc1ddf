/*
 * Checks how a model's download hub is chosen, locked in and stored. The first test asks a bare
 * snapshot whether a requested hub conflicts with its state. The others drive the fixture's
 * center: restore first, then set a preference or resolve a hub, then read the result back through
 * a snapshot. Refusals arrive as ModelSourceError, which errorCase turns into a comparable value.
 * Along with the error, these tests check that a refused or cancelled call leaves the snapshot as
 * it was.
 */
#include "models/DownloadCenterCodec.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace tessaril::models::testing {
namespace {

using Status = DownloadArtifactStatus;
using Preference = ModelSourcePreference;
using Hub = ModelDownloadSource;

TEST(DownloadSourceConflictTest, RequestsAgainstSelectionStatusAndProgress) {
    struct Row {
        std::optional<Hub> selected;
        Status status;
        std::int64_t downloadedBytes;
        Preference requested;
        bool blocks;
    };
    // In these rows a selected hub blocks a request for the other hub even with 0 bytes, while
    // automatic and the same hub pass even in mid-download. With no hub selected, a named hub is
    // blocked once there are bytes on disk or the status is queued, downloading, verifying or
    // paused. So failed with 0 bytes is free to change, but failed with 1 byte is not.
    const Row rows[] = {
        {std::nullopt, Status::downloading, 5, Preference::automatic, false},
        {Hub::huggingFace, Status::downloading, 5, Preference::automatic, false},
        {Hub::huggingFace, Status::downloading, 5, Preference::huggingFace, false},
        {Hub::huggingFace, Status::notInstalled, 0, Preference::modelScope, true},
        {Hub::modelScope, Status::installed, 0, Preference::huggingFace, true},
        {std::nullopt, Status::notInstalled, 0, Preference::modelScope, false},
        {std::nullopt, Status::stopped, 0, Preference::huggingFace, false},
        {std::nullopt, Status::installed, 0, Preference::huggingFace, false},
        {std::nullopt, Status::failed, 0, Preference::modelScope, false},
        {std::nullopt, Status::failed, 1, Preference::modelScope, true},
        {std::nullopt, Status::notInstalled, 1, Preference::huggingFace, true},
        {std::nullopt, Status::queued, 0, Preference::huggingFace, true},
        {std::nullopt, Status::downloading, 0, Preference::modelScope, true},
        {std::nullopt, Status::verifying, 0, Preference::huggingFace, true},
        {std::nullopt, Status::paused, 0, Preference::modelScope, true},
    };
    for (const auto& row : rows) {
        DownloadArtifactSnapshot snapshot;
        snapshot.selectedSource = row.selected;
        snapshot.status = row.status;
        snapshot.downloadedBytes = row.downloadedBytes;
        // The message prints only whether a hub was selected, as 1 or 0, so tell rows apart by
        // status, bytes and request together.
        EXPECT_EQ(snapshot.blocksSourceChange(row.requested), row.blocks)
            << "status " << static_cast<int>(row.status) << ", bytes " << row.downloadedBytes << ", requested "
            << static_cast<int>(row.requested) << ", selected " << row.selected.has_value();
    }
}

// Runs the call and returns the case of the ModelSourceError it throws. Any other exception type
// passes through and fails the calling test.
ModelSourceError::Case errorCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const ModelSourceError& error) {
        return error.value();
    }
    ADD_FAILURE() << "no ModelSourceError";
    // The failure is already recorded; this value only satisfies the return type. No test here
    // expects it, so the caller's comparison fails too.
    return ModelSourceError::Case::catalogUnavailable;
}

TEST_F(DownloadCenterFixture, SourcePreferenceIsBusyWithoutASnapshotOrDuringASourceChange) {
    restore();
    // An id with no snapshot gives the same busy case as a model whose source is being changed.
    EXPECT_EQ(errorCase([&] { center->setSourcePreference(Preference::automatic, "org/unknown"); }),
              ModelSourceError::Case::busy);
    // From here until endSourceChange, both setting a preference and resolving a hub must be
    // refused for this model.
    ASSERT_TRUE(center->beginSourceChange(speechID));
    const auto before = snap(speechID);
    EXPECT_EQ(errorCase([&] { center->setSourcePreference(Preference::automatic, speechID); }), ModelSourceError::Case::busy);
    EXPECT_EQ(errorCase([&] { center->resolveSource(speechID, model(speechID).entry); }), ModelSourceError::Case::busy);
    EXPECT_EQ(snap(speechID).sourcePreference, before.sourcePreference);
    center->endSourceChange(speechID);
    center->setSourcePreference(Preference::modelScope, speechID);
    // The call refused above now succeeds. ModelScope pages have "/models/" before the id; Hugging
    // Face pages, checked in the next test, have only "/".
    EXPECT_EQ(snap(speechID).source, hub.httpsBase() + "/models/" + speechID);
}

// A cancelled caller changes nothing; once a hub is selected, a new preference keeps that hub's page as the
// source; neither storing a preference nor resolving the hub stamps the snapshot or writes a log line.
TEST_F(DownloadCenterFixture, SourceResolutionCancelsCleanlyAndKeepsTheSelectedHubsPage) {
    restore();
    const auto& entry = model(speechID).entry;
    // Both samples share the second value 1.0, so 4000 against 1000 alone decides which hub wins.
    const ModelSourceProbe::Measure huggingFaceFaster = [](Hub source, std::stop_token) {
        return ModelSourceProbe::Sample{source == Hub::huggingFace ? 4000 : 1000, 1.0};
    };
    std::stop_source cancelled;
    // The stop is requested before the call, so resolveSource receives a token that is already
    // stopped.
    cancelled.request_stop();
    // Covers both an open choice and a named hub, since cancellation must win in either case.
    for (const auto preference : {Preference::automatic, Preference::modelScope}) {
        center->setSourcePreference(preference, speechID);
        // Taken after the preference is set, so the comparison of whole snapshots covers
        // resolveSource alone.
        const auto before = snap(speechID);
        EXPECT_THROW(center->resolveSource(speechID, entry, huggingFaceFaster, cancelled.get_token()), CancellationError);
        EXPECT_EQ(snap(speechID), before) << static_cast<int>(preference);
    }
    // The loop ended on modelScope; going back to automatic lets the measurement pick the hub
    // below.
    center->setSourcePreference(Preference::automatic, speechID);

    // Both baselines are read after the last reset, so they cover the resolve and every preference
    // call up to the final comparison.
    const auto linesBefore = logLines().size();
    const auto stamped = snap(speechID).updatedAt;
    EXPECT_EQ(center->resolveSource(speechID, entry, huggingFaceFaster), Hub::huggingFace);
    const std::string page = hub.httpsBase() + "/" + speechID;
    EXPECT_EQ(snap(speechID).source, page);
    EXPECT_EQ(snap(speechID).sourceRevision, entry.huggingFaceRevision);
    center->setSourcePreference(Preference::automatic, speechID);
    EXPECT_EQ(snap(speechID).source, page) << "the selected hub's page was dropped";
    center->setSourcePreference(Preference::huggingFace, speechID);
    EXPECT_EQ(snap(speechID).source, page);
    // Hugging Face is now selected, so the other hub conflicts and the stored preference must stay
    // huggingFace.
    EXPECT_EQ(errorCase([&] { center->setSourcePreference(Preference::modelScope, speechID); }), ModelSourceError::Case::busy);
    EXPECT_EQ(snap(speechID).sourcePreference, Preference::huggingFace);
    EXPECT_EQ(snap(speechID).updatedAt, stamped);
    EXPECT_EQ(logLines().size(), linesBefore);
    // Stored, not only published: a new centre reads the same choice back.
    makeCenter();
    restore();
    EXPECT_EQ(snap(speechID).selectedSource, Hub::huggingFace);
    EXPECT_EQ(snap(speechID).sourcePreference, Preference::huggingFace);
    EXPECT_EQ(snap(speechID).source, page);
}

// The state file's folder is reached through a symbolic link somewhere in its path: nothing may be
// written through it, and the change that could not be stored is taken back.
TEST_F(DownloadCenterFixture, StateBehindASymbolicLinkIsNotSavedAndTheChangeIsTakenBack) {
    struct Row {
        const char* what;
        std::string linkName;          // made below the test folder, pointing at "<linkName>-real"
        std::string stateBelowLink;    // the state file's path below the link
        bool refused;
        bool homeBelowLink = false;    // the home folder is "<linkName>/home", as with a linked /home
    };
    const Row rows[] = {
        {"the state folder itself", "state", "download-center-v1.json", true},
        {"an ancestor of the state folder", "up", "a/b/download-center-v1.json", true},
        {"no link at all", "", "plain/download-center-v1.json", false},
        {"a linked ancestor of the home folder", "var-home", "home/vault/download-center-v1.json", false, true},
        {"a link inside the home folder", "linked-home", "vault/download-center-v1.json", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::ScopedEnvironment environment;
        // Default for the row without a link: a plain folder named after the row. Linked rows
        // replace it with the link's path.
        fs::path file = dir.path() / "rows" / row.what;
        if (!row.linkName.empty()) {
            const fs::path real = dir.path() / "rows" / (row.linkName + "-real");
            fs::create_directories(real);
            fs::create_directory_symlink(real, dir.path() / "rows" / row.linkName);
            file = dir.path() / "rows" / row.linkName;
        }
        if (row.homeBelowLink) {
            // The refused row sets HOME to "rows", above the link, so the link lies inside the
            // home folder. The accepted row sets it to "rows/var-home/home", so the link lies
            // above home and is tolerated.
            environment.set("HOME", (row.refused ? dir.path() / "rows" : file / "home").string());
        }
        file /= row.stateBelowLink;
        makeCenter();
        // Calls restore on the center directly because each row needs its own state path.
        center->restore(file, DownloadCenter::artifactDefinitions(modelsFolder(), hubs), vault.get());
        // An absent file counts as empty text, so the later comparison also catches a file newly
        // created through the link.
        const std::string onDisk = fs::exists(file) ? test::readFile(file) : "";
        const auto before = snap(speechID);

        if (!row.refused) {
            center->setSourcePreference(Preference::huggingFace, speechID);
            EXPECT_EQ(snap(speechID).source, hub.httpsBase() + "/" + speechID);
            // Shows that the accepted paths really are written, not just updated in memory.
            EXPECT_NE(test::readFile(file), onDisk);
            continue;
        }
        EXPECT_EQ(errorCase([&] { center->setSourcePreference(Preference::huggingFace, speechID); }),
                  ModelSourceError::Case::unsafePath);
        auto after = snap(speechID);
        EXPECT_EQ(after.sourcePreference, before.sourcePreference);
        EXPECT_EQ(after.source, before.source);
        const ModelSourceProbe::Measure modelScopeFaster = [](Hub source, std::stop_token) {
            return ModelSourceProbe::Sample{source == Hub::modelScope ? 4000 : 1000, 1.0};
        };
        // Resolving must save its choice too, so it meets the same refusal, and the hub, revision
        // and page it picked must not remain in the snapshot.
        EXPECT_EQ(errorCase([&] { center->resolveSource(speechID, model(speechID).entry, modelScopeFaster); }),
                  ModelSourceError::Case::unsafePath);
        after = snap(speechID);
        EXPECT_FALSE(after.selectedSource);
        EXPECT_FALSE(after.sourceRevision);
        EXPECT_EQ(after.source, before.source);
        EXPECT_EQ(fs::exists(file) ? test::readFile(file) : "", onDisk) << "written through the link";
        // A direct save is refused as well, even with no change pending from a preference or a
        // resolve.
        EXPECT_THROW(center->saveState(), ModelSourceError);
    }
}

}  // namespace
}  // namespace tessaril::models::testing
