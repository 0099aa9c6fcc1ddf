/*
 * Installs small generated models from a loopback hub into a temporary folder and checks what is
 * left on disk, what was requested and which error was thrown. An install fetches files into a
 * staging folder for each commit and source, checks size and SHA-256, writes the manifest and then
 * moves the result to the snapshot folder. Further tests cover legal documents, the script that
 * builds a catalog, refusal of symbolic links and removal of trees. The hub is one server shared
 * by the tests, so its rules and log are reset before each, while published files stay; for that
 * reason the tests use model ids of their own.
 */
#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelSnapshotInstaller.hpp"
#include "models/ModelSourceError.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace tessaril::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t MiB = 1048576;

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.setRules(json::array());
        hub.clearLog();
        // Both sources point to the same server, so a test tells them apart by the URL shape in
        // the log and not by the host.
        options.hubs = {hub.httpsBase(), hub.httpsBase()};
        // The loopback hub serves HTTPS with its own certificate, which the transfer accepts only
        // with this CA file.
        options.transfer.caBundlePath = hub.caPath();
    }

    // Returns the case of the ModelSourceError thrown by the work. If nothing is thrown the test
    // fails and busy is a mere filler. Other exceptions are not caught, so a wrong error type also
    // fails the test.
    ModelSourceError::Case failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (const ModelSourceError& error) {
            return error.value();
        }
        ADD_FAILURE() << "no ModelSourceError";
        return ModelSourceError::Case::busy;
    }

    fs::path install(const TrustedModelDownload& entry, ModelDownloadSource source = ModelDownloadSource::huggingFace) {
        // The callback overwrites both counters, so after the call they hold the last progress
        // reported, or their old values if none was.
        return ModelSnapshotInstaller::install(entry, cache(), source, options, [this](std::int64_t c, std::int64_t t) {
            completed = c;
            total = t;
        });
    }

    // Two levels below the temporary folder, so tests can name dir/models as the trusted root and
    // place links above or below it.
    fs::path cache() const { return dir / "models" / "summaries"; }

    test::LoopbackHub& hub = test::LoopbackHub::shared();
    test::TempDir dir;
    InstallerOptions options;
    std::int64_t completed = 0;
    std::int64_t total = 0;
};

TEST_F(InstallerTest, FreshInstallThenNoRequestOnTheSecondCall) {
    const auto model = test::makeModel("inst/fresh", "rev-fresh", "0123abcd", {{"config.json", 300}, {"sub/model.safetensors", 5000}}, 11);
    test::publish(hub, model);
    const fs::path snapshot = install(model.entry);
    // The slash in the model id becomes two dashes, and the snapshot is named after the hub's
    // commit. The catalog's own revision, rev-fresh, appears only in the manifest.
    EXPECT_EQ(snapshot, cache() / "models--inst--fresh" / "snapshots" / "0123abcd");
    EXPECT_EQ(test::readFile(snapshot / "sub" / "model.safetensors"), model.contents[1]);
    const auto manifest = LocalModelManifest::read(snapshot);
    EXPECT_EQ(manifest.verificationSource, "pinned_sha256_huggingFace");
    EXPECT_EQ(manifest.revision, "rev-fresh");
    EXPECT_EQ(manifest.files.size(), 2u);
    // 300 + 5000 bytes: progress runs over the whole model and not per file.
    EXPECT_EQ(completed, 5300);
    EXPECT_EQ(total, 5300);
    EXPECT_FALSE(fs::exists(cache() / "models--inst--fresh" / ".tessaril-download" / "0123abcd"));
    auto requestsOfThisModel = [&] {
        std::size_t count = 0;
        // The comparison adds 0 or 1. Counting by repository keeps requests for other models out
        // of the total.
        for (const auto& request : hub.log()) count += request["repo"] == "inst/fresh";
        return count;
    };
    EXPECT_EQ(requestsOfThisModel(), 2u);

    hub.clearLog();
    // Set back to 0 so that a second install that did report progress would show.
    completed = 0;
    EXPECT_EQ(install(model.entry), snapshot);
    EXPECT_EQ(requestsOfThisModel(), 0u);
    EXPECT_EQ(completed, 0) << "a valid snapshot reports nothing";
}

TEST_F(InstallerTest, ResumesAfterAConnectionCutAtOneMebibyte) {
    const auto model = test::makeModel("inst/resume", "r", "r", {{"model.safetensors", 3 * MiB}}, 12);
    test::publish(hub, model);
    // The first response stops after 1048576 of 3145728 bytes. The rule applies once, so the
    // second attempt is served normally.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"cutAt", MiB}, {"times", 1}}}));
    try {
        install(model.entry);
        FAIL() << "the cut went unnoticed";
    } catch (const ModelSourceError& error) {
        EXPECT_STREQ(error.what(), "下载源返回的数据不完整，请稍后重试。");
    }
    // The staging path contains the commit and the source, so a partial file can only be continued
    // for the same commit from the same hub.
    const fs::path part = cache() / "models--inst--resume" / ".tessaril-download" / "r" / "huggingFace" / "model.safetensors.part";
    // The received bytes must outlive the error; their count is the offset at which the next
    // attempt resumes.
    EXPECT_EQ(fs::file_size(part), MiB);

    install(model.entry);
    const auto requests = hub.requestsFor("model.safetensors");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0]["range"].is_null());
    // The range starts at the length of the partial file. The hub then sends the remaining 2097152
    // bytes, and progress still ends at 3145728 because the bytes already on disk count too.
    EXPECT_EQ(requests[1]["range"], "bytes=1048576-");
    EXPECT_EQ(requests[1]["status"], 206);
    // 1 MiB before the cut plus the 2 MiB after it: about 3 MiB fetched in all.
    EXPECT_EQ(completed, static_cast<std::int64_t>(3 * MiB));
}

TEST_F(InstallerTest, AFlippedByteFailsTheChecksumAndDropsThePartialFile) {
    auto model = test::makeModel("inst/flip", "r", "r", {{"model.safetensors", 4096}}, 13);
    std::string damaged = model.contents[0];
    // One bit changes and the length stays 4096, so the transfer looks complete and only the hash
    // can fail.
    damaged[2000] = static_cast<char>(damaged[2000] ^ 0x01);
    hub.addFile("inst/flip", "r", "model.safetensors", damaged);
    try {
        install(model.entry);
        FAIL();
    } catch (const ModelSourceError& error) {
        EXPECT_EQ(error.value(), ModelSourceError::Case::checksum);
        EXPECT_STREQ(error.what(), "下载文件未通过校验，请重新下载。");
    }
    const fs::path staging = cache() / "models--inst--flip" / ".tessaril-download" / "r" / "huggingFace";
    // A damaged partial file must go: a later attempt would resume behind the bad bytes and fail
    // the same checksum again.
    EXPECT_FALSE(fs::exists(staging / "model.safetensors.part"));
    EXPECT_FALSE(fs::exists(staging / "model.safetensors"));

    // Publishing replaces the damaged file on the hub with the true content.
    test::publish(hub, model);
    hub.clearLog();
    install(model.entry);
    EXPECT_TRUE(hub.requestsFor("model.safetensors").front()["range"].is_null()) << "the next attempt starts from byte 0";
}

TEST_F(InstallerTest, SecondHubUrlShapeAndSeparateStaging) {
    const auto model = test::makeModel("inst/scope", "r", "hf-rev", {{"dir/model.safetensors", 2048}}, 14);
    test::publish(hub, model);
    // A partial file of the other hub stays untouched.
    const fs::path repository = cache() / "models--inst--scope";
    // Three bytes that belong to the other source. Continuing them here would mix data from two
    // hubs.
    test::writeFile(repository / ".tessaril-download" / "hf-rev" / "huggingFace" / "dir" / "model.safetensors.part", "abc");
    const fs::path snapshot = install(model.entry, ModelDownloadSource::modelScope);
    // The snapshot folder is named after the Hugging Face commit even when the files come from
    // ModelScope, so a model has one place whatever its source.
    EXPECT_EQ(snapshot, repository / "snapshots" / "hf-rev");
    EXPECT_EQ(LocalModelManifest::read(snapshot).verificationSource, "pinned_sha256_modelScope");
    const auto requests = hub.requestsFor("model.safetensors");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["shape"], "modelScope");
    EXPECT_EQ(requests[0]["path"], "dir/model.safetensors");
    EXPECT_EQ(test::readFile(repository / ".tessaril-download" / "hf-rev" / "huggingFace" / "dir" / "model.safetensors.part"), "abc");
}

TEST_F(InstallerTest, PartialFilesOfTheCatalogSizeOrLargerStartOver) {
    const auto model = test::makeModel("inst/partial", "r", "r", {{"a.safetensors", 1000}, {"b.safetensors", 1000}}, 15);
    test::publish(hub, model);
    const fs::path staging = cache() / "models--inst--partial" / ".tessaril-download" / "r" / "huggingFace";
    // The files have 1000 bytes each. A partial file of 1000 leaves nothing to ask for and one of
    // 1001 is already too long, so in both cases a range request would start past the last byte.
    test::writeFile(staging / "a.safetensors.part", std::string(1000, 'x'));
    test::writeFile(staging / "b.safetensors.part", std::string(1001, 'x'));
    install(model.entry);
    for (const auto& request : hub.requestsFor("safetensors")) EXPECT_TRUE(request["range"].is_null());
}

// After a cancelled install whose files had all been fetched and checked, the next install asks the hub for
// nothing: progress goes file by file to the total, then the manifest is written and the folder swapped in.
TEST_F(InstallerTest, AStagingFolderOfVerifiedFilesNeedsNoTransfer) {
    const auto model = test::makeModel("inst/staged", "r", "r", {{"config.json", 300}, {"sub/model.safetensors", 5000}}, 20);
    test::publish(hub, model);
    const fs::path staging = cache() / "models--inst--staged" / ".tessaril-download" / "r" / "huggingFace";
    // These have their final names, without .part, which is how staging marks a file as fetched in
    // full.
    test::writeFile(staging / "config.json", model.contents[0]);
    test::writeFile(staging / "sub" / "model.safetensors", model.contents[1]);
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    // Calls the installer directly because the fixture's helper keeps only the last progress
    // values, and here the whole sequence matters.
    const fs::path snapshot = ModelSnapshotInstaller::install(model.entry, cache(), ModelDownloadSource::huggingFace, options,
                                                              [&](std::int64_t c, std::int64_t t) { steps.emplace_back(c, t); });
    for (const auto& request : hub.log()) EXPECT_NE(request["repo"], "inst/staged") << request.dump();
    // One step per file: 300 after config.json, then 300 + 5000 = 5300. No step with 0 is expected
    // at the start.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{300, 5300}, {5300, 5300}};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(LocalModelManifest::validate(snapshot, "inst/staged", "r"));
    EXPECT_EQ(test::readFile(snapshot / "sub" / "model.safetensors"), model.contents[1]);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(InstallerTest, SymbolicLinksBelowTheModelsFolderAreRefused) {
    const auto model = test::makeModel("inst/link", "r", "r", {{"model.safetensors", 100}}, 16);
    test::publish(hub, model);
    options.trustedRoot = dir / "models";
    fs::create_directories(cache());
    fs::create_directories(dir / "elsewhere");
    // The link takes the place of the repository folder. Following it would write the model into
    // elsewhere, outside the trusted root.
    fs::create_directory_symlink(dir / "elsewhere", cache() / "models--inst--link");
    EXPECT_EQ(failureOf([&] { install(model.entry); }), ModelSourceError::Case::unsafePath);
    // The path is checked before the first request, so a refused folder costs no download.
    EXPECT_TRUE(hub.log().empty());
}

// Above the models folder, only the links on the way to the home folder are the system's own; the
// installer and the one-argument check give the same answer for every place.
TEST_F(InstallerTest, LinksAboveTheModelsFolderAreAcceptedOnlyOnTheWayToTheHomeFolder) {
    const auto model = test::makeModel("inst/above", "r", "r", {{"model.safetensors", 100}}, 18);
    test::publish(hub, model);
    fs::create_directories(dir / "var" / "home" / "user");
    // The home folder is reached through a link, as on systems where /home leads to /var/home.
    // Refusing that link would make every model folder in such a home unusable.
    fs::create_directory_symlink(dir / "var" / "home", dir / "home");
    const fs::path home = dir / "home" / "user";
    test::ScopedEnvironment environment;
    // Has to be set before the checks run, since HOME decides which links are accepted. The path
    // is given through the link, not resolved.
    environment.set("HOME", home.string());
    fs::create_directories(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", home / "Documents");
    fs::create_directories(dir / "real-data");
    fs::create_directory_symlink(dir / "real-data", dir / "data");

    struct Row {
        const char* what;
        fs::path models;
        bool accepted;
    };
    const Row rows[] = {
        {"a linked ancestor of the home folder", home / ".local" / "share" / "models", true},
        {"a link the user made inside the home folder", home / "Documents" / "models", false},
        {"a link outside the home folder", dir / "data" / "models", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        hub.clearLog();
        // The trusted root is the models folder of the row, so every link in this test lies above
        // it, outside the part that the previous test covers.
        options.trustedRoot = row.models;
        const auto installing = [&] {
            return ModelSnapshotInstaller::install(model.entry, row.models / "summaries", ModelDownloadSource::huggingFace,
                                                   options, nullptr);
        };
        // The two forms are given the same folder, once with the trusted root and once without,
        // and must agree in every row.
        const auto below = [&] { ensureSafeDirectory(row.models / "vault", row.models); };
        const auto whole = [&] { ensureSafeDirectory(row.models / "vault"); };
        if (row.accepted) {
            EXPECT_NO_THROW(whole());
            EXPECT_NO_THROW(below());
            const fs::path snapshot = installing();
            EXPECT_TRUE(LocalModelManifest::validate(snapshot, "inst/above", "r"));
            continue;
        }
        EXPECT_EQ(failureOf(whole), ModelSourceError::Case::unsafePath);
        EXPECT_EQ(failureOf(below), ModelSourceError::Case::unsafePath);
        EXPECT_EQ(failureOf([&] { installing(); }), ModelSourceError::Case::unsafePath);
        EXPECT_TRUE(hub.log().empty());
        // A refusal must come before any folder is made. exists() follows links, so this would
        // also find a folder created at the link's target.
        EXPECT_FALSE(fs::exists(row.models));
    }
}

TEST_F(InstallerTest, LegalDocuments) {
    auto model = test::makeModel("inst/legal", "r", "r", {{"model.safetensors", 10}}, 17);
    // Returns the path of the licence, which is stored in the repository folder and so is shared
    // by all snapshots of the model.
    const fs::path license = ModelLegalDocumentInstaller::install(model.entry, cache());
    EXPECT_EQ(license, cache() / "models--inst--legal" / "LICENSE.txt");
    EXPECT_EQ(test::readFile(license), model.entry.legalDocuments[0].text);
    const auto sources = json::parse(test::readFile(cache() / "models--inst--legal" / ".tessaril-license-sources.json"));
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1]["path"], "NOTICE.txt");
    // A second install over existing documents succeeds and returns the same path.
    EXPECT_EQ(ModelLegalDocumentInstaller::install(model.entry, cache()), license);

    auto noLicense = model.entry;
    noLicense.modelID = "inst/nolicense";
    // Removes LICENSE.txt and leaves the notice. An entry without a licence is refused before its
    // repository folder is created.
    noLicense.legalDocuments.erase(noLicense.legalDocuments.begin());
    EXPECT_EQ(failureOf([&] { ModelLegalDocumentInstaller::install(noLicense, cache()); }), ModelSourceError::Case::catalogUnavailable);
    EXPECT_FALSE(fs::exists(cache() / "models--inst--nolicense"));

    // A document in a sub-folder the repository folder does not have: the write's own error, no folder made,
    // the documents before it written, no sources record.
    auto nested = model.entry;
    // A new id gives an empty repository folder, so the files found afterwards were all written by
    // this attempt.
    nested.modelID = "inst/nested";
    nested.legalDocuments[1].path = "notices/NOTICE.txt";
    try {
        ModelLegalDocumentInstaller::install(nested, cache());
        ADD_FAILURE() << "a missing sub-folder went unnoticed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
    }
    EXPECT_TRUE(fs::exists(cache() / "models--inst--nested" / "LICENSE.txt"));
    EXPECT_FALSE(fs::exists(cache() / "models--inst--nested" / "notices"));
    // The sources record is written last, so its absence marks an unfinished set of documents.
    EXPECT_FALSE(fs::exists(cache() / "models--inst--nested" / ".tessaril-license-sources.json"));

    auto tampered = model.entry;
    // The text no longer fits the hash stored beside it. The good copy already on disk does not
    // spare the entry this check.
    tampered.legalDocuments[1].text += "changed";
    EXPECT_EQ(failureOf([&] { ModelLegalDocumentInstaller::install(tampered, cache()); }), ModelSourceError::Case::checksum);
    auto escaping = model.entry;
    // A path that leaves the repository folder is reported as checksum here, not as unsafePath;
    // callers that tell the cases apart should know this.
    escaping.legalDocuments[1].path = "../NOTICE.txt";
    EXPECT_EQ(failureOf([&] { ModelLegalDocumentInstaller::install(escaping, cache()); }), ModelSourceError::Case::checksum);
}

TEST_F(InstallerTest, CatalogScriptBuildsEntriesFromTheHubListing) {
    // The full commit begins with the short pin abc1234, which the script has to resolve through
    // the hub.
    const std::string full = "abc1234def5678901234567890abcdef12345678";
    auto model = test::makeModel("script/model", "abc1234", full, {{"config.json", 120}, {"weights/model.safetensors", 9000}}, 18);
    test::publish(hub, model);
    const std::string license = "Test licence text\n";
    // The licence is published at the revisions of both hubs, because the script is given both
    // addresses.
    hub.addFile("script/model", full, "LICENSE", license);
    hub.addFile("script/model", model.entry.modelScopeRevision, "LICENSE", license);
    // Names under .invalid do not resolve, so the licence text in the catalog can only have come
    // from the hub.
    test::writeFile(dir / "pins.json", json::array({{{"modelID", "script/model"}, {"revision", "abc1234"},
                                                     {"modelScopeRevision", model.entry.modelScopeRevision},
                                                     {"licenseURL", "https://unused.invalid/"}}}).dump());
    // The environment variable wins over the path compiled into the test, so the test can run
    // against a source tree that has moved.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    test::runProgram({"/usr/bin/python3", std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) + "/scripts/make-model-catalog",
                      "--hub", hub.httpsBase(), "--modelscope", hub.httpsBase(), "--cafile", hub.caPath(), "--pins",
                      (dir / "pins.json").string(), "--output", (dir / "catalog.json").string()});
    const ModelCatalog catalog = ModelCatalog::load(dir / "catalog.json");
    const TrustedModelDownload& entry = catalog.lookup("script/model", std::string("abc1234"));
    EXPECT_EQ(entry.huggingFaceRevision, full);
    // The two model files and LICENSE. The extra file shifts the weights to index 2, while in the
    // generated model they are at index 1.
    ASSERT_EQ(entry.files.size(), 3u);
    EXPECT_EQ(entry.files[2].path, "weights/model.safetensors");
    EXPECT_EQ(entry.files[2].sha256, model.entry.files[1].sha256);
    EXPECT_EQ(entry.legalDocuments[0].path, "LICENSE.txt");
    EXPECT_EQ(entry.legalDocuments[0].text, license);
    // The entry made by the script must be usable as it stands, so its hashes are put to the test
    // by a real install.
    EXPECT_NO_THROW(install(entry));
    EXPECT_NO_THROW(ModelLegalDocumentInstaller::install(entry, cache()));
}

TEST_F(InstallerTest, CatalogScriptReportsRefusedPinsAndWritesNothingUnlessAllowed) {
    const std::string full = "fed1234def5678901234567890abcdef12345678";
    auto model = test::makeModel("script/served", "fed1234", full, {{"config.json", 80}, {"model.safetensors", 4000}}, 19);
    test::publish(hub, model);
    test::writeFile(dir / "LICENSE-local.txt", "Local licence text\n");
    // The licence comes from a local file, so a pin can get a complete legal document even if the
    // hub refuses the model.
    auto pin = [&](const std::string& id, const std::string& revision) {
        return json{{"modelID", id}, {"revision", revision}, {"modelScopeRevision", "master"}, {"licenseName", "mit"},
                    {"licenseURL", "https://unused.invalid/"}, {"licenseFile", (dir / "LICENSE-local.txt").string()}};
    };
    test::writeFile(dir / "pins.json", json::array({pin("script/served", "fed1234"), pin("script/refused", "abcdef0")}).dump());
    // Only API calls for the second pin are refused, so the run has one good and one refused
    // entry.
    hub.setRules(json::array({{{"api", true}, {"match", "script/refused"}, {"status", 403}, {"body", "Container policy"}}}));
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const std::string script = std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) + "/scripts/make-model-catalog";
    const std::vector<std::string> arguments{"/usr/bin/python3", script, "--hub", hub.httpsBase(), "--cafile", hub.caPath(),
                                             "--pins", (dir / "pins.json").string(), "--output", (dir / "catalog.json").string()};
    EXPECT_ANY_THROW(test::runProgram(arguments)) << "a refused pin fails the run";
    // The good pin is not written either: the catalog is written whole or not at all.
    EXPECT_FALSE(fs::exists(dir / "catalog.json"));

    auto allowing = arguments;
    allowing.push_back("--allow-unlisted");
    test::runProgram(allowing);
    const ModelCatalog catalog = ModelCatalog::load(dir / "catalog.json");
    ASSERT_EQ(catalog.entries().size(), 2u);
    EXPECT_EQ(catalog.lookup("script/served", std::nullopt).files.size(), 2u);
    const TrustedModelDownload& refused = catalog.entries()[1];
    EXPECT_EQ(refused.modelID, "script/refused");
    // The refused pin stays short because nothing could resolve it, and its file list stays empty.
    // The list is then taken from the hub at install time.
    EXPECT_EQ(refused.huggingFaceRevision, "abcdef0");
    EXPECT_TRUE(refused.files.empty());
    ASSERT_EQ(refused.legalDocuments.size(), 1u);
    EXPECT_EQ(refused.legalDocuments[0].text, "Local licence text\n");
    EXPECT_EQ(refused.legalDocuments[0].url, "https://unused.invalid/");
    // An entry without files passes here because abcdef0 has the form of a commit; a branch name
    // would be refused.
    EXPECT_NO_THROW(catalog.requireInstallable("script/refused", std::nullopt));

    // A listing naming an unsafe path fails the run even when refusals are allowed.
    fs::remove(dir / "catalog.json");
    hub.setRules(json::array({{{"api", true}, {"match", "script/served"},
                               {"addItems", json::array({{{"type", "file"}, {"path", "../escape"}, {"size", 3}, {"oid", std::string(40, 'a')}}})}}}));
    EXPECT_ANY_THROW(test::runProgram(allowing));
    EXPECT_FALSE(fs::exists(dir / "catalog.json"));
}

TEST_F(InstallerTest, RemovalNeverFollowsLinks) {
    const fs::path models = dir / "models";
    test::writeFile(dir / "outside" / "keep.bin", "keep");
    // A link inside the tree is removed as a link.
    test::writeFile(models / "summaries" / "models--a--b" / "snapshots" / "r" / "x.bin", "x");
    // The link leads out of the models folder. A removal that followed it would delete keep.bin.
    fs::create_directory_symlink(dir / "outside", models / "summaries" / "models--a--b" / "snapshots" / "r" / "escape");
    removeTreeBelow(models / "summaries" / "models--a--b", models);
    EXPECT_FALSE(fs::exists(models / "summaries" / "models--a--b"));
    EXPECT_EQ(test::readFile(dir / "outside" / "keep.bin"), "keep");
    // A repository folder that is itself a link: only the link goes.
    fs::create_directory_symlink(dir / "outside", models / "summaries" / "models--c--d");
    removeTreeBelow(models / "summaries" / "models--c--d", models);
    // symlink_status looks at the link itself. A plain exists() would follow it and could not tell
    // a removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models / "summaries" / "models--c--d")));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.bin"));
    // A linked install folder between the models folder and the target is refused.
    fs::create_directory_symlink(dir / "outside", models / "speech");
    // The link is now a parent of the target, so even a removal that follows no links inside the
    // tree would work in the outside folder. The target does not exist, yet the answer is a
    // refusal and not silent success.
    EXPECT_EQ(failureOf([&] { removeTreeBelow(models / "speech" / "models--e--f", models); }), ModelSourceError::Case::unsafePath);
    EXPECT_EQ(failureOf([&] { removeTreeBelow(dir / "outside", models); }), ModelSourceError::Case::unsafePath);
    // Removing what is not there is no error, so a removal can be repeated.
    EXPECT_NO_THROW(removeTreeBelow(models / "summaries" / "missing", models));
}

}  // namespace
}  // namespace tessaril::models
