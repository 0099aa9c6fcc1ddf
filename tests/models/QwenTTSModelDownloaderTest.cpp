/*
 * Checks how a speech download treats its catalog entry, its cache folder and a model that is
 * already installed. The tests swap an edited copy of the speech entry into the fixture's catalog
 * through useSpeechEntry, which also builds a new download centre, and then run a downloader on
 * top of both. The hub's log is cleared before each call whose requests matter, so an empty log
 * afterwards means that this call sent nothing.
 */
#include "models/QwenTTSModelDownloader.hpp"
#include "tests/models/DownloadCenterFixture.hpp"

#include <fstream>

// The speech model downloader checks the catalog before the download centre is asked for anything.
namespace tessaril::models::testing {
namespace {

class QwenTTSModelDownloaderTest : public DownloadCenterFixture {
protected:
    // The catalog with the speech entry replaced by `speech`.
    void useSpeechEntry(const TrustedModelDownload& speech) {
        std::vector<TrustedModelDownload> entries;
        for (const auto& m : models) entries.push_back(m.entry.modelID == speechID ? speech : m.entry);
        catalog = ModelCatalog(entries);
        // The centre is rebuilt once the catalog is replaced, and the source preference is then
        // set on the new centre. The install test needs that preference: it expects a snapshot
        // folder named after huggingFaceRevision.
        makeCenter();
        restore();
        center->setSourcePreference(ModelSourcePreference::huggingFace, speechID);
    }

    // Holds the address of the fixture's catalog and the bare centre pointer, so take a new
    // downloader after each useSpeechEntry.
    QwenTTSModelDownloader downloader() { return {modelsFolder() / "speech", &catalog, center.get()}; }
};

TEST_F(QwenTTSModelDownloaderTest, AnEntryWithoutUsableFilesIsRefusedBeforeAnyRequest) {
    const TrustedModelDownload shipped = model(speechID).entry;
    struct Case {
        const char* name;
        std::function<void(TrustedModelDownload&)> edit;
    };
    const std::vector<Case> cases{
        {"another revision", [](TrustedModelDownload& e) { e.revision = std::string(40, 'a'); }},
        {"valid files, no weights",
         [](TrustedModelDownload& e) {
             // Only the weights go. The assertion makes sure other files are left, so the refusal
             // is for missing weights and not for an empty list.
             std::erase_if(e.files, [](const auto& f) { return f.path.ends_with(".safetensors"); });
             ASSERT_FALSE(e.files.empty());
         }},
        {"weights named upper case", [](TrustedModelDownload& e) {
             for (auto& f : e.files)
                 if (f.path.ends_with(".safetensors")) f.path = "model.SAFETENSORS";
         }},
        {"an invalid file entry", [](TrustedModelDownload& e) { e.files.front().sha256 = "abc"; }},
        {"a file of no bytes", [](TrustedModelDownload& e) { e.files.front().size = 0; }},
        {"no files and no pinned commit", [](TrustedModelDownload& e) {
             // An empty list alone is no reason to refuse, since the hub can list a pinned commit.
             // "main" is a branch name and fixes no content, so nothing remains to check a
             // download against.
             e.files.clear();
             e.huggingFaceRevision = "main";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedModelDownload entry = shipped;
        c.edit(entry);
        useSpeechEntry(entry);
        hub.clearLog();
        try {
            downloader().download();
            ADD_FAILURE() << "downloaded";
        } catch (const ModelSourceError& error) {
            EXPECT_EQ(error.value(), ModelSourceError::Case::catalogUnavailable);
        }
        EXPECT_TRUE(hub.log().empty());
        EXPECT_FALSE(center->installedDirectory(speechID));
    }
}

TEST_F(QwenTTSModelDownloaderTest, ACacheFolderThatCannotBeMadeFailsBeforeTheCatalogAndTheHub) {
    useSpeechEntry(model(speechID).entry);
    const fs::path blocker = dir / "not-a-folder";
    // The temporary stream closes at the end of the statement, leaving a plain file where a parent
    // folder would be needed.
    std::ofstream(blocker) << "x";
    hub.clearLog();
    const QwenTTSModelDownloader blocked{blocker / "speech", &catalog, center.get()};
    EXPECT_THROW(blocked.download(), fs::filesystem_error);
    EXPECT_TRUE(hub.log().empty());
    EXPECT_FALSE(center->installedDirectory(speechID));

    // The folder is made with its intermediate folders before anything else.
    const fs::path nested = dir / "a" / "b" / "speech";
    TrustedModelDownload elsewhere = model(speechID).entry;
    // The unknown revision makes the catalog check fail, yet the folder exists afterwards, which
    // shows that the folder comes first.
    elsewhere.revision = std::string(40, 'b');
    useSpeechEntry(elsewhere);
    EXPECT_THROW((QwenTTSModelDownloader{nested, &catalog, center.get()}.download()), ModelSourceError);
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(QwenTTSModelDownloaderTest, ShippedFilesAndAPinnedListingBothInstallAndASecondCallAnswersAtOnce) {
    struct Case {
        const char* name;
        bool shipsFiles;
        bool listsFromHub;
    };
    for (const Case c : {Case{"shipped file list", true, false}, Case{"hub listing of the pinned commit", false, true}}) {
        SCOPED_TRACE(c.name);
        TrustedModelDownload entry = model(speechID).entry;
        if (!c.shipsFiles) entry.files.clear();
        useSpeechEntry(entry);
        hub.clearLog();
        const fs::path folder = downloader().download();
        EXPECT_EQ(folder, modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base" / "snapshots" /
                              entry.huggingFaceRevision);
        EXPECT_TRUE(fs::exists(folder / "model.safetensors"));
        EXPECT_EQ(center->installedDirectory(speechID), folder);
        bool listed = false;
        for (const auto& line : hub.log()) listed = listed || line["shape"] == "api";
        EXPECT_EQ(listed, c.listsFromHub);

        hub.clearLog();
        EXPECT_EQ(downloader().download(), folder);
        EXPECT_TRUE(hub.log().empty());

        // The next case starts from nothing installed.
        center.reset();
        // Files and saved state both go, so the second case cannot be answered from the first
        // one's install.
        fs::remove_all(modelsFolder() / "speech");
        fs::remove(stateFile());
    }
}

}  // namespace
}  // namespace tessaril::models::testing
