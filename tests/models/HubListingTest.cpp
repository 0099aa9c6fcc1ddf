/*
 * Runs the download centre against a local test hub to check how a model whose catalog entry has
 * no file list gets one. The fixture strips the lists from two entries, rebuilds the catalog and
 * then the centre; each test steers the hub with rules, installs, and reads the outcome from the
 * hub's request log, the artifact snapshot and the files on disk. A listing is resolved in two API
 * calls, the commit first and then its tree, and is kept on disk for later installs. Hub rules and
 * the request log are shared state, so tests clear the log just before the step they measure.
 */
#include <functional>

#include "models/HubListing.hpp"
#include "models/ModelFiles.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/models/DownloadCenterFixture.hpp"

// Catalog entries shipped without a file list take it from the hub's listing of their pinned commit.
namespace tessaril::models::testing {
namespace {

using Status = DownloadArtifactStatus;

class HubListingTest : public DownloadCenterFixture {
protected:
    // Each entry is copied before it is stripped, so model(id).entry keeps the published files and
    // full commit. Tests compare results against that, while the catalog holds only the pin.
    void SetUp() override {
        DownloadCenterFixture::SetUp();
        // The summary model (a full pin) and the vision model (a short pin) ship without files.
        std::vector<TrustedModelDownload> entries;
        for (const auto& m : models) {
            TrustedModelDownload entry = m.entry;
            if (entry.modelID == summaryID || entry.modelID == visionID) {
                entry.files.clear();
                // The pin itself becomes the hub revision. For the vision model this is a short
                // commit, so the full one has to come from the hub's answer.
                entry.huggingFaceRevision = entry.revision;
            }
            entries.push_back(entry);
        }
        catalog = ModelCatalog(entries);
        // The centre is rebuilt after the catalog is replaced; the one from the base set-up was
        // made before the entries lost their files.
        makeCenter();
        holdRetries = true;  // a failure stays failed
    }

    fs::path savedListing(const std::string& id) const { return HubListing::savedFile(modelsFolder(), id); }

    // Installs and hands back the case of the error thrown. When nothing is thrown the test is
    // marked failed and busy is returned only to satisfy the return type; no expectation in these
    // tests asks for busy. Other exception types pass through to the test framework.
    ModelSourceError::Case failureOf(const std::string& id) {
        try {
            install(id);
        } catch (const ModelSourceError& error) {
            return error.value();
        }
        ADD_FAILURE() << "no ModelSourceError";
        return ModelSourceError::Case::busy;
    }

    // Keeps the log's order, so index 0 is the first listing call and index 1 the second. File
    // downloads carry another shape and are left out.
    std::vector<json> apiRequests() const {
        std::vector<json> found;
        for (const auto& entry : hub.log()) {
            if (entry["shape"] == "api") found.push_back(entry);
        }
        return found;
    }

    // Plays a whole repair: claim the artifact, delete its repository folder, reset its state,
    // release it. The listing kept by savedListing() survives this, which the repair tests depend
    // on. ASSERT_TRUE leaves only this helper when the claim is refused, so the calling test goes
    // on with a recorded failure.
    void repair(const std::string& id) {
        ASSERT_TRUE(center->beginRepair(id));
        for (const auto& definition : DownloadCenter::artifactDefinitions(modelsFolder(), hubs)) {
            if (definition.id == id) DownloadCenter::removeRepositoryDirectory(definition, modelsFolder());
        }
        center->resetAfterRemoval(id);
        center->endRepair(id);
    }

    // Covers API calls only; file downloads still succeed under this rule. An install that passes
    // with it in force must therefore have had its file list already.
    static json refuseListings() { return json::array({{{"api", true}, {"status", 503}}}); }
};

TEST_F(HubListingTest, ResolvedListingInstallsAndVerifiesLikeAShippedEntry) {
    restore();
    for (const std::string& id : {summaryID, visionID}) {
        SCOPED_TRACE(id);
        const auto& published = model(id).entry;  // what the hub holds at the full commit
        // Fixes the source, so that the manifest's verification source and the request counts
        // below are predictable.
        center->setSourcePreference(ModelSourcePreference::huggingFace, id);
        hub.clearLog();
        const fs::path folder = install(id);
        EXPECT_EQ(folder.filename(), published.huggingFaceRevision) << "the short pin resolves to the full commit";

        const auto manifest = LocalModelManifest::read(folder);
        ASSERT_EQ(manifest.files.size(), published.files.size());
        // Compared index by index, so the resolved listing must also keep the order of the
        // published entry.
        for (std::size_t i = 0; i < published.files.size(); ++i) {
            EXPECT_EQ(manifest.files[i].path, published.files[i].path);
            EXPECT_EQ(manifest.files[i].size, published.files[i].size);
            EXPECT_EQ(manifest.files[i].sha256, published.files[i].sha256);
        }
        EXPECT_EQ(manifest.verificationSource, "pinned_sha256_huggingFace");
        EXPECT_TRUE(center->deepVerify(id));
        EXPECT_EQ(snap(id).status, Status::installed);
        EXPECT_EQ(snap(id).licenseReady, true);
        // The licence lies beside the snapshots folder, not in it: from
        // repository/snapshots/commit two steps up lead to the repository.
        EXPECT_TRUE(fs::exists(folder.parent_path().parent_path() / "LICENSE.txt"));

        // Two listing calls; the small file checked against its blob id is not fetched a second time.
        const auto api = apiRequests();
        ASSERT_EQ(api.size(), 2u);
        // The first call asks for the pin as the catalog has it, short or full. The second must
        // use the full commit learned from the first answer, so the tree belongs to exactly that
        // commit.
        EXPECT_NE(api[0]["path"].get<std::string>().find("/revision/" + catalog.firstEntry(id, std::nullopt)->huggingFaceRevision),
                  std::string::npos);
        EXPECT_NE(api[1]["path"].get<std::string>().find("/tree/" + published.huggingFaceRevision), std::string::npos);
        EXPECT_EQ(hub.requestsFor("config.json").size(), 1u);

        // Loading is checked against the catalog entry, which for the vision model still has the
        // short pin, yet the kept listing returns the full commit.
        const auto kept = HubListing::load(savedListing(id), *catalog.firstEntry(id, std::nullopt));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->huggingFaceRevision, published.huggingFaceRevision);
        EXPECT_EQ(kept->files.size(), published.files.size());
    }
}

TEST_F(HubListingTest, HubAnswersThatDoNotNameThePinnedCommitAreRefused) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    struct Row {
        const char* name;
        json rule;
        ModelSourceError::Case error;
        bool asksForTree;
    };
    // The first four rows fail at the commit lookup, so no tree is requested. A 404 counts as a
    // catalog problem, a 500 as a bad response. The last row passes both listing calls and fails
    // when the bytes of config.json are hashed and compared with a blob id of forty zeros.
    const Row rows[] = {
        {"another commit", {{"sha", std::string(40, 'f')}}, ModelSourceError::Case::catalogUnavailable, false},
        {"a shortened commit", {{"sha", "3b1b1768"}}, ModelSourceError::Case::catalogUnavailable, false},
        {"a model the hub does not know", {{"status", 404}}, ModelSourceError::Case::catalogUnavailable, false},
        {"server error", {{"status", 500}}, ModelSourceError::Case::invalidResponse, false},
        {"a small file differing from its blob id", {{"blobIds", {{"config.json", std::string(40, '0')}}}},
         ModelSourceError::Case::checksum, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json rule = row.rule;
        // Limits the rule to listing calls. In the blob id row the file itself is served unchanged
        // and only the id in the listing differs.
        rule["api"] = true;
        hub.setRules(json::array({rule}));
        hub.clearLog();
        EXPECT_EQ(failureOf(summaryID), row.error);
        EXPECT_EQ(hub.requestsFor("/tree/").size(), row.asksForTree ? 1u : 0u);
        EXPECT_TRUE(hub.requestsFor("model.safetensors").empty()) << "no weights without a trusted list";
        // A listing is kept only once it has been checked in full, the small files included;
        // otherwise a later install would start from a refused one.
        EXPECT_FALSE(fs::exists(savedListing(summaryID)));
        EXPECT_EQ(snap(summaryID).status, Status::failed);
    }
    // Once the hub answers truthfully the same artifact installs.
    hub.setRules(json::array());
    // The rows left the artifact failed, so a retry is requested before installing again.
    center->requestDownload(summaryID, DownloadRequestKind::retry);
    EXPECT_NO_THROW(install(summaryID));
}

// A hub that will not serve the model (gated, private, blocked by a policy) is named as such, with the status and
// the model, wherever it refuses: the commit, the listing or one of the small files.
TEST_F(HubListingTest, RefusalsOfTheHubNameTheModelAndTheStatus) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    struct Row {
        const char* name;
        json rule;
        long status;
        std::size_t treeRequests;
    };
    // The tree count shows how far the lookup got: 0 when the commit is refused, 1 when the tree
    // or a later small file is. The last rule has no api key because it has to hit the file
    // download instead of a listing call.
    const Row rows[] = {
        {"the commit, 403", {{"api", true}, {"match", "/revision/"}, {"status", 403}, {"body", "Container policy"}}, 403, 0},
        {"the commit, 401", {{"api", true}, {"match", "/revision/"}, {"status", 401}}, 401, 0},
        {"the listing, 403", {{"api", true}, {"match", "/tree/"}, {"status", 403}}, 403, 1},
        {"a small file, 403", {{"match", "config.json"}, {"status", 403}}, 403, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rule is in place before the retry is requested, so any transfer the retry starts
        // already meets the refusal.
        hub.setRules(json::array({row.rule}));
        hub.clearLog();
        center->requestDownload(summaryID, DownloadRequestKind::retry);
        try {
            install(summaryID);
            ADD_FAILURE() << "installed";
        } catch (const HubAccessRefusedError& refusal) {
            EXPECT_EQ(refusal.status(), row.status);
            EXPECT_EQ(refusal.modelID(), summaryID);
        }
        const auto s = snap(summaryID);
        EXPECT_EQ(s.status, Status::failed);
        EXPECT_EQ(s.lastError, hubRefusalMessage(row.status, summaryID));
        // The equality above would also hold for a message that says nothing useful, so the model
        // and the status are looked for in the text itself.
        EXPECT_NE(s.lastError->find(summaryID), std::string::npos);
        EXPECT_NE(s.lastError->find(std::to_string(row.status)), std::string::npos);
        EXPECT_EQ(hub.requestsFor("/tree/").size(), row.treeRequests);
        EXPECT_TRUE(hub.requestsFor("model.safetensors").empty());
        EXPECT_FALSE(fs::exists(savedListing(summaryID)));
    }
}

TEST_F(HubListingTest, UnsafeOrAbsurdListingsAreRefusedWhole) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    const std::string blob(40, 'a');
    const std::string lfs(64, 'b');
    // Without an lfs part an item is identified by its 40-digit git blob id, which is how the
    // listing describes small files.
    const auto small = [&](const std::string& path, std::int64_t size) {
        return json{{"type", "file"}, {"path", path}, {"size", size}, {"oid", blob}};
    };
    // The item's own size and the one in its lfs part are given separately, so that a row can make
    // them disagree, as with 100 and 101.
    const auto large = [&](const std::string& path, std::int64_t size, std::int64_t lfsSize) {
        return json{{"type", "file"}, {"path", path}, {"size", size}, {"oid", blob}, {"lfs", {{"oid", lfs}, {"size", lfsSize}}}};
    };
    struct Row {
        const char* name;
        json item;
    };
    // Each row is one bad item. The path rows cover names that leave the folder, clash with the
    // installer's own files, or clash with config.json, which the model already has. The size rows
    // go one byte over the small file limit and up to 2^50 bytes, which is 1 PiB.
    const Row rows[] = {
        {"parent component", small("../outside.json", 10)},
        {"nested parent component", small("a/../../outside.json", 10)},
        {"absolute path", small("/tmp/outside.json", 10)},
        {"backslash", small("a\\b.json", 10)},
        {"empty component", small("a//b.json", 10)},
        {"the manifest's own name", small(".tessaril-model.json", 10)},
        {"another file's partial name", small("config.json.part", 10)},
        {"a control character", small("a\nb.json", 10)},
        {"duplicate path", small("config.json", 200)},
        {"a file that is also a folder", small("config.json/inner", 10)},
        {"empty file", small("empty.json", 0)},
        {"small file beyond the hub's limit", small("big.json", HubListing::maxSmallFileSize + 1)},
        {"absurd LFS size", large("huge.safetensors", std::int64_t(1) << 50, std::int64_t(1) << 50)},
        {"two sizes", large("two.safetensors", 100, 101)},
        {"LFS id that is no SHA-256", {{"type", "file"}, {"path", "x.bin"}, {"size", 5}, {"lfs", {{"oid", "abc"}, {"size", 5}}}}},
        {"unknown kind", {{"type", "submodule"}, {"path", "vendor"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The item is added to the model's ordinary listing. The good items around it must not
        // rescue the install: one bad item refuses the list as a whole.
        hub.setRules(json::array({{{"api", true}, {"addItems", json::array({row.item})}}}));
        hub.clearLog();
        EXPECT_EQ(failureOf(summaryID), ModelSourceError::Case::catalogUnavailable);
        // Equal counts mean that every logged request was a listing call, so not even config.json
        // was downloaded.
        EXPECT_EQ(apiRequests().size(), hub.log().size()) << "nothing is fetched from a refused listing";
        EXPECT_FALSE(fs::exists(savedListing(summaryID)));
        EXPECT_FALSE(fs::exists(modelsFolder() / "outside.json"));
    }
}

TEST_F(HubListingTest, TamperedFilesAreCaughtAndRepairUsesTheKeptListing) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    const auto& published = model(summaryID);
    const fs::path folder = install(summaryID);

    // A same-size change of the installed weights fails deep verification.
    std::string weights = test::readFile(folder / "model.safetensors");
    // Flips one bit and keeps the length, so a check of sizes alone would miss it; only hashing
    // the content finds it.
    weights[10] = static_cast<char>(weights[10] ^ 0x01);
    test::writeFile(folder / "model.safetensors", weights);
    EXPECT_FALSE(center->deepVerify(summaryID));
    EXPECT_EQ(snap(summaryID).status, Status::failed);

    // The repair downloads again from the kept list, without asking the hub for it. The hub now serves
    // altered weights first: they fail the SHA-256 of the kept list and are not installed.
    repair(summaryID);
    // The altered weights are served under the correct commit and path, which leaves the kept
    // SHA-256 as the only thing that can tell them apart.
    hub.addFile(summaryID, published.entry.huggingFaceRevision, "model.safetensors", weights);
    json rules = refuseListings();
    hub.setRules(rules);
    hub.clearLog();
    // The error tells which list was used: asking the hub would have ended in the 503 of the rule,
    // which shows up as invalidResponse, not checksum.
    EXPECT_EQ(failureOf(summaryID), ModelSourceError::Case::checksum);
    EXPECT_FALSE(LocalModelManifest::validate(folder, summaryID, published.entry.revision));

    hub.addFile(summaryID, published.entry.huggingFaceRevision, "model.safetensors", published.contents[1]);
    center->requestDownload(summaryID, DownloadRequestKind::retry);
    EXPECT_EQ(install(summaryID), folder);
    EXPECT_TRUE(center->deepVerify(summaryID));
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    // The log was last cleared before the failed attempt, so this covers that attempt and the
    // successful retry.
    EXPECT_TRUE(apiRequests().empty());
}

TEST_F(HubListingTest, KeptListingServesAfterARestartWithoutTheHubsListing) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    const fs::path folder = install(summaryID);
    const std::string kept = test::readFile(savedListing(summaryID));

    // A new centre over the same models folder stands for a restart: whatever it knows of the
    // listing has to come from disk.
    makeCenter();
    restore();
    repair(summaryID);
    hub.setRules(refuseListings());
    hub.clearLog();
    EXPECT_EQ(install(summaryID), folder);
    EXPECT_TRUE(apiRequests().empty());
    // Byte for byte the same, so using the kept listing did not rewrite it.
    EXPECT_EQ(test::readFile(savedListing(summaryID)), kept);

    // A kept list that no longer matches the pin is not trusted: with the hub's listing refused, the
    // install fails instead of using it.
    json edited = json::parse(kept);
    // Forty hex digits are a well-formed commit, so the listing is turned down for disagreeing
    // with the pin and not for its format.
    edited["huggingFaceRevision"] = std::string(40, 'e');
    test::writeFile(savedListing(summaryID), edited.dump());
    repair(summaryID);
    EXPECT_EQ(failureOf(summaryID), ModelSourceError::Case::invalidResponse);
    // The commit lookup got the 503, so the tree was not requested.
    EXPECT_EQ(apiRequests().size(), 1u);
}

// An entry with no file list is installable only from the hub's listing of a pinned commit. Without such a
// pin the download centre refuses it as the lookup does, before any request, even with a listing kept on disk.
TEST_F(HubListingTest, AnEntryWithNeitherFilesNorAPinnedCommitIsRefused) {
    // None of these counts as a commit: a branch name can move, 41 digits are one more than a full
    // SHA-1, and upper-case hex is not accepted.
    for (const std::string pin : {std::string("main"), std::string(), std::string(41, 'a'), std::string("ABCDEF0")}) {
        SCOPED_TRACE("pin '" + pin + "'");
        std::vector<TrustedModelDownload> entries = catalog.entries();
        for (auto& entry : entries) {
            if (entry.modelID == summaryID) entry.huggingFaceRevision = pin;
        }
        catalog = ModelCatalog(entries);
        makeCenter();
        restore();
        const auto& shipped = model(summaryID).entry;
        json files = json::array();
        for (const auto& file : shipped.files) files.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
        // The planted listing is complete and carries the published hashes, so the refusal has to
        // come from the pin and not from a defect in the listing.
        test::writeFile(savedListing(summaryID), json{{"modelID", summaryID},
                                                      {"revision", shipped.revision},
                                                      {"huggingFaceRevision", shipped.huggingFaceRevision},
                                                      {"files", files}}
                                                     .dump());
        hub.clearLog();
        EXPECT_THROW(catalog.requireInstallable(summaryID, shipped.revision), ModelSourceError);
        // Both ways into the centre are tried, the transfer and the legal documents, since each
        // could otherwise start work for an entry that cannot be installed.
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { center->standardTransferOperation(summaryID); },
                 [&] { center->ensureLegalDocuments(summaryID); }}) {
            try {
                attempt();
                ADD_FAILURE() << "accepted";
            } catch (const ModelSourceError& error) {
                EXPECT_EQ(error.value(), ModelSourceError::Case::catalogUnavailable);
            }
        }
        EXPECT_TRUE(hub.log().empty());
        EXPECT_NE(snap(summaryID).status, Status::installed);
        // licenseReady is optional, so both false and not yet known pass; only a definite true is
        // wrong here.
        EXPECT_NE(snap(summaryID).licenseReady, std::optional<bool>(true));
    }
}

TEST_F(HubListingTest, ShippedFileListsWinOverAnyListing) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, embeddingID);
    // A listing kept for the model, naming other files, is never read while the catalog lists files.
    const auto& shipped = model(embeddingID).entry;
    // The planted listing matches the entry in model, revision and commit and differs only in its
    // files, so a centre that read it would have no other reason to reject it.
    test::writeFile(savedListing(embeddingID),
                    json{{"modelID", embeddingID},
                         {"revision", shipped.revision},
                         {"huggingFaceRevision", shipped.huggingFaceRevision},
                         {"files", json::array({{{"path", "other.safetensors"}, {"size", 5}, {"sha256", std::string(64, 'c')}}})}}
                        .dump());
    const fs::path folder = install(embeddingID);
    EXPECT_TRUE(apiRequests().empty());
    const auto manifest = LocalModelManifest::read(folder);
    ASSERT_EQ(manifest.files.size(), shipped.files.size());
    EXPECT_EQ(manifest.files[1].path, "model.safetensors");
    EXPECT_FALSE(fs::exists(folder / "other.safetensors"));
}

TEST_F(HubListingTest, HubBaseComesFromTheSettingThenHfEndpoint) {
    platform::SettingsStore settings(dir / "settings.json");
    // The variable may be set on the machine running the test, which would hide the default.
    environment.unset("HF_ENDPOINT");
    EXPECT_EQ(HubSettings::fromSettings(settings).huggingFaceBase, "https://huggingface.co");
    environment.set("HF_ENDPOINT", hub.httpsBase());
    EXPECT_EQ(HubSettings::fromSettings(settings).huggingFaceBase, hub.httpsBase());
    // HF_ENDPOINT is still set at this point, so the result shows that the setting wins over it.
    settings.set("tessaril.models.huggingFaceBaseURL", "https://mirror.invalid");
    EXPECT_EQ(HubSettings::fromSettings(settings).huggingFaceBase, "https://mirror.invalid");

    // A centre configured from the settings reaches the hub HF_ENDPOINT names, listing and files.
    platform::SettingsStore empty(dir / "empty.json");
    hubs = HubSettings::fromSettings(empty);
    // The other source gets an address that is not the test hub, so a download that strayed there
    // could not succeed unnoticed.
    hubs.modelScopeBase = "https://127.0.0.1:1";
    makeCenter();
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    hub.clearLog();
    EXPECT_NO_THROW(install(summaryID));
    EXPECT_EQ(apiRequests().size(), 2u);
    EXPECT_EQ(hub.requestsFor("model.safetensors").size(), 1u);
}

}  // namespace
}  // namespace tessaril::models::testing
