/*
 * Builds small snapshot folders on disk and checks how a model manifest is written, read,
 * validated, inspected, found in a cache and adopted from an earlier form. The usual path is to
 * create payload files, write a manifest over them, change either the files or the stored JSON,
 * and compare the library's verdict with the expected one. The tests share no state: each gets a
 * fresh fixture with its own temporary directory. Light validation and full verification are kept
 * apart by damage that changes bytes but not sizes.
 */
#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaril::models {
namespace {

namespace fs = std::filesystem;
namespace M = LocalModelManifest;
using nlohmann::json;

// The helpers are public because the table rows hold lambdas that take a ManifestTest& and call
// them. Protected members could not be reached through a reference to the base fixture from inside
// a TEST_F body.
class ManifestTest : public ::testing::Test {
public:
    // Names the snapshot folder without creating it. It sits one level below the temporary
    // directory, so tests can put blobs and link targets beside it, outside the payload.
    fs::path folder() const { return dir / "snap"; }
    // The base payload is two files of 4 and 2 bytes, which is where the later counts of 2 files
    // and 6 bytes come from. In sorted order a/c.bin comes before b.bin.
    void makeFolder() {
        test::writeFile(folder() / "b.bin", "bbbb");
        test::writeFile(folder() / "a" / "c.bin", "cc");
    }
    // Parses the file again on each call, so a test sees what is on disk now and not an earlier
    // copy.
    json manifestJSON() const { return json::parse(test::readFile(folder() / M::fileName)); }
    // Bypasses M::write, so a test can store field values that do not describe the folder.
    void writeManifestJSON(const json& value) const { test::writeFile(folder() / M::fileName, value.dump()); }

    test::TempDir dir;
};

TEST_F(ManifestTest, PayloadFilesSkipHiddenEntriesAndFollowOnlyFileLinks) {
    makeFolder();
    test::writeFile(folder() / ".hidden", "x");
    test::writeFile(folder() / ".cache" / "inner.bin", "x");
    test::writeFile(folder() / M::legacyFileName, "{}");
    test::writeFile(dir / "blobs" / "blob", "weights");
    fs::create_directories(dir / "elsewhere");
    // The link target lies outside the folder, yet the file counts as payload under the name of
    // the link.
    fs::create_symlink(dir / "blobs" / "blob", folder() / "linked.safetensors");
    fs::create_symlink(dir / "elsewhere", folder() / "folderlink");
    // The target is never created, so this entry has no file behind it and must not be listed.
    fs::create_symlink(dir / "missing", folder() / "dangling");
    std::vector<std::string> names;
    // lexically_relative works on the path text alone and does not resolve links, so the result is
    // "linked.safetensors" and not a path to the blob.
    for (const auto& file : M::payloadFiles(folder())) names.push_back(file.lexically_relative(folder()).string());
    EXPECT_EQ(names, (std::vector<std::string>{"a/c.bin", "b.bin", "linked.safetensors"}));

    M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
    const auto manifest = M::read(folder());
    ASSERT_EQ(manifest.files.size(), 3u);
    EXPECT_EQ(manifest.files[2].path, "linked.safetensors");
    // "weights" has 7 bytes: size and digest are those of the link's target, not of the link
    // itself.
    EXPECT_EQ(manifest.files[2].size, 7);
    EXPECT_EQ(manifest.files[2].sha256, sha256Hex("weights"));
    // Sorted keys, pretty-printed, slashes escaped.
    const std::string text = test::readFile(folder() / M::fileName);
    // If the first text is missing, find answers npos, the largest value, and the comparison
    // fails. The space before the colon is therefore checked along with the key order.
    EXPECT_LT(text.find("\"createdAt\" : "), text.find("\"files\""));
    EXPECT_NE(text.find("\"org\\/m\""), std::string::npos);
}

// A folder the walk cannot list whole has no manifest: the files walked would pass for the whole model. The
// walk keeps a descriptor open per level; with three descriptors free it cannot open the deeper folders.
TEST_F(ManifestTest, AFolderThatCannotBeWalkedWholeGetsNoManifest) {
    makeFolder();
    fs::path deep = folder() / "a";
    // Eight levels of "d" below "a" make a chain of ten nested folders counting the snapshot
    // folder itself, far more than three descriptors can cover.
    for (int level = 0; level < 8; ++level) deep /= "d";
    test::writeFile(deep / "deep.bin", "deep");
    {
        // RLIMIT_NOFILE bounds descriptor numbers, not how many are open, so the new limit has to
        // be set from the highest number in use.
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can
        // be set again without privileges.
        rlimit few = saved;
        // The 64 spare numbers keep the filling loop below short, and std::min keeps the soft
        // limit from being raised when it is already lower.
        few.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(highest + 64));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
        // Every free descriptor is taken, then three are given back.
        std::vector<int> held;
        // Opens until open fails, which leaves no free number below the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (int i = 0; i < 3 && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
        // The outcome is recorded here and judged after the limit is restored. A fatal assertion
        // in between would leave the test with descriptors still exhausted, and the tests after it
        // would suffer.
        std::optional<std::size_t> listed;
        bool refused = false;
        try {
            listed = M::payloadFiles(folder()).size();
        } catch (const fs::filesystem_error&) {
            refused = true;
        }
        // Descriptors and limit are put back before any expectation runs.
        for (int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(refused) << "listed " << listed.value_or(0) << " of 3 files as the whole folder";
    }
    // With the limit restored, the same folder gets a manifest of all three files, which shows
    // that the refusal came from the descriptors and not from the folder's content.
    M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
    EXPECT_EQ(M::read(folder()).files.size(), 3u);
}

// Light validation compares the manifest's fields and the files' sizes but does not notice changed
// bytes of equal length. Each row applies one kind of damage to a freshly written manifest or its
// files.
TEST_F(ManifestTest, LightValidationRefusals) {
    struct Row {
        const char* name;
        // Runs after M::write, so it always starts from a valid state.
        std::function<void(ManifestTest&)> damage;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"intact", [](ManifestTest&) {}, true},
        {"no manifest", [](ManifestTest& t) { fs::remove(t.folder() / M::fileName); }, false},
        {"format 1", [](ManifestTest& t) { auto j = t.manifestJSON(); j["formatVersion"] = 1; t.writeManifestJSON(j); }, false},
        {"format 3", [](ManifestTest& t) { auto j = t.manifestJSON(); j["formatVersion"] = 3; t.writeManifestJSON(j); }, false},
        {"other model", [](ManifestTest& t) { auto j = t.manifestJSON(); j["modelID"] = "org/other"; t.writeManifestJSON(j); }, false},
        {"other revision", [](ManifestTest& t) { auto j = t.manifestJSON(); j["revision"] = "rev2"; t.writeManifestJSON(j); }, false},
        {"empty source", [](ManifestTest& t) { auto j = t.manifestJSON(); j["verificationSource"] = ""; t.writeManifestJSON(j); }, false},
        {"empty list", [](ManifestTest& t) { auto j = t.manifestJSON(); j["files"] = json::array(); t.writeManifestJSON(j); }, false},
        {"missing key", [](ManifestTest& t) { auto j = t.manifestJSON(); j.erase("createdAt"); t.writeManifestJSON(j); }, false},
        {"escaping record", [](ManifestTest& t) { auto j = t.manifestJSON(); j["files"][0]["path"] = "../outside.bin"; t.writeManifestJSON(j); }, false},
        {"file became a folder", [](ManifestTest& t) { fs::remove(t.folder() / "b.bin"); fs::create_directories(t.folder() / "b.bin"); }, false},
        {"one byte shorter", [](ManifestTest& t) { test::writeFile(t.folder() / "b.bin", "bbb"); }, false},
        {"one byte longer", [](ManifestTest& t) { test::writeFile(t.folder() / "b.bin", "bbbbb"); }, false},
        {"same size, other bytes", [](ManifestTest& t) { test::writeFile(t.folder() / "b.bin", "bbbX"); }, true},
    };
    // Makes the "escaping record" row strict: "../outside.bin" exists and holds the same two bytes
    // as a/c.bin, so neither size nor digest can explain the refusal, only the path.
    test::writeFile(dir / "outside.bin", "cc");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rebuilding the folder for each row keeps one row's damage, such as b.bin turned into a
        // folder, out of the next.
        fs::remove_all(folder());
        makeFolder();
        M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
        row.damage(*this);
        EXPECT_EQ(M::validate(folder(), "org/m", "rev"), row.valid);
        // "bbbX" is 4 bytes like "bbbb", so validate accepts it while verify, which compares
        // digests, does not.
        if (std::string(row.name) == "same size, other bytes") {
            EXPECT_FALSE(M::verify(folder(), "org/m", "rev"));
        }
        if (std::string(row.name) == "intact") {
            EXPECT_TRUE(M::verify(folder(), "org/m", "rev"));
        }
    }
    // Without a manifest verify throws, whereas validate answered false in the "no manifest" row.
    // Callers have to handle both.
    fs::remove(folder() / M::fileName);
    EXPECT_ANY_THROW(M::verify(folder(), "org/m", "rev"));
}

TEST_F(ManifestTest, LegacyManifestMovesOnlyWhenEveryDigestMatches) {
    makeFolder();
    M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
    // Renaming a freshly written manifest gives a legacy file with correct content, so the outcome
    // below depends on the payload alone.
    fs::rename(folder() / M::fileName, folder() / M::legacyFileName);
    // The size is unchanged, so the light check used for a current manifest would pass. The move
    // needs the digests.
    test::writeFile(folder() / "b.bin", "bbbX");
    EXPECT_FALSE(M::validate(folder(), "org/m", "rev"));
    // A refused move leaves the legacy file in place, which lets the next attempt succeed once the
    // bytes are right.
    EXPECT_TRUE(fs::exists(folder() / M::legacyFileName));
    test::writeFile(folder() / "b.bin", "bbbb");
    // validate is not read-only here: on success it replaces the legacy file with one under the
    // current name.
    EXPECT_TRUE(M::validate(folder(), "org/m", "rev"));
    EXPECT_TRUE(fs::exists(folder() / M::fileName));
    EXPECT_FALSE(fs::exists(folder() / M::legacyFileName));
}

TEST_F(ManifestTest, SnapshotSearchAndInspection) {
    const fs::path snapshots = dir / "cache" / "models--mlx-community--Qwen3-VL-2B-Instruct-4bit" / "snapshots";
    // The folder name begins with the short revision "9c4f520", which is what the search is given
    // and what the manifest records.
    const fs::path full = snapshots / "9c4f5205b1f7e2c3d4e5f60718293a4b5c6d7e8f";
    test::writeFile(full / "model.safetensors", "w");
    M::write(full, "mlx-community/Qwen3-VL-2B-Instruct-4bit", "9c4f520", "pinned_sha256_huggingFace");
    EXPECT_EQ(M::installedSnapshot(dir / "cache", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "9c4f520"), full.lexically_normal());
    // The prefix rule belongs to the search. validate compares the revision with the recorded one,
    // so the longer folder name is refused.
    EXPECT_FALSE(M::validate(full, "mlx-community/Qwen3-VL-2B-Instruct-4bit", full.filename().string()));

    const auto first = M::inspect(full);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fileCount, 1);
    EXPECT_EQ(first->totalBytes, 1);
    EXPECT_EQ(first->fingerprint, sha256Hex(test::readFile(full / M::fileName)));
    ASSERT_TRUE(first->createdAt);

    // A link in the snapshots folder to a validating folder elsewhere is no snapshot of its own.
    fs::copy(full, dir / "elsewhere", fs::copy_options::recursive);
    // The link's name has the right prefix and its target holds a valid copy, so being a link is
    // the one thing that keeps it out.
    fs::create_directory_symlink(dir / "elsewhere", snapshots / "9c4f520-link");
    EXPECT_EQ(M::installedSnapshot(dir / "cache", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "9c4f520"), full.lexically_normal());

    // A second validating folder with the same prefix makes the search ambiguous.
    fs::copy(full, snapshots / "9c4f520-copy", fs::copy_options::recursive);
    // The search answers nothing rather than picking one of two equal candidates.
    EXPECT_EQ(M::installedSnapshot(dir / "cache", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "9c4f520"), std::nullopt);
}

// Inspection reads only the manifest: the format and a non-empty list decide, the model id and revision
// do not. Its fingerprint is of the stored bytes, so any rewrite changes it.
TEST_F(ManifestTest, InspectionOfManifestsAndTheirFingerprint) {
    struct Row {
        const char* name;
        std::function<void(ManifestTest&)> change;
        // Whether inspect should answer a value at all. Refusals, including text that is not JSON,
        // come back as an empty optional and not as an exception.
        bool inspected;
    };
    const std::vector<Row> rows = {
        {"intact", [](ManifestTest&) {}, true},
        {"other model and revision", [](ManifestTest& t) { auto j = t.manifestJSON(); j["modelID"] = "org/other"; j["revision"] = "x"; t.writeManifestJSON(j); }, true},
        {"no manifest", [](ManifestTest& t) { fs::remove(t.folder() / M::fileName); }, false},
        {"format 1", [](ManifestTest& t) { auto j = t.manifestJSON(); j["formatVersion"] = 1; t.writeManifestJSON(j); }, false},
        {"empty list", [](ManifestTest& t) { auto j = t.manifestJSON(); j["files"] = json::array(); t.writeManifestJSON(j); }, false},
        {"not JSON", [](ManifestTest& t) { test::writeFile(t.folder() / M::fileName, "{"); }, false},
        {"unparsable date", [](ManifestTest& t) { auto j = t.manifestJSON(); j["createdAt"] = "yesterday"; t.writeManifestJSON(j); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        makeFolder();
        M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
        row.change(*this);
        const auto inspection = M::inspect(folder());
        ASSERT_EQ(inspection.has_value(), row.inspected);
        // Rows that expect a refusal end here; the checks below need a value.
        if (!inspection) continue;
        EXPECT_EQ(inspection->fileCount, 2);
        EXPECT_EQ(inspection->totalBytes, 6);
        EXPECT_EQ(inspection->fingerprint, sha256Hex(test::readFile(folder() / M::fileName)));
        // A date that cannot be parsed empties this one field and leaves the rest of the
        // inspection usable.
        EXPECT_EQ(inspection->createdAt.has_value(), std::string(row.name) != "unparsable date");
    }

    // The stored moment is UTC in whole seconds with a "Z".
    fs::remove_all(folder());
    makeFolder();
    M::write(folder(), "org/m", "rev", "pinned_sha256_huggingFace");
    const std::string createdAt = manifestJSON()["createdAt"];
    EXPECT_TRUE(std::regex_match(createdAt, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << createdAt;

    // The same files written again at another moment: another fingerprint.
    const std::string before = M::inspect(folder())->fingerprint;
    auto j = manifestJSON();
    // A fixed moment in the past cannot equal the one just stored, so the test need not wait for
    // the clock to move on.
    j["createdAt"] = "2001-02-03T04:05:06Z";
    test::writeFile(folder() / M::fileName, j.dump(2));
    const auto after = M::inspect(folder());
    ASSERT_TRUE(after);
    EXPECT_NE(after->fingerprint, before);
    EXPECT_EQ(after->fileCount, 2);
}

TEST_F(ManifestTest, AdoptionTrustsTheBlobNamesOfTheWeights) {
    // contents follows the order of the file list: index 0 is config.json with 20 bytes, index 1
    // the weights with 64.
    const auto model = test::makeModel("org/m", "rev", "rev", {{"config.json", 20}, {"model.safetensors", 64}}, 3);
    // Hub-style cache: the weights are links to blobs named by their digest.
    auto makeCache = [&](const std::string& weights) {
        // Clearing both folders also removes any manifest, so each case must write its own
        // afterwards.
        fs::remove_all(dir / "blobs");
        fs::remove_all(folder());
        const std::string blob = sha256Hex(weights);
        test::writeFile(dir / "blobs" / blob, weights);
        test::writeFile(folder() / "config.json", model.contents[0]);
        fs::create_symlink(dir / "blobs" / blob, folder() / "model.safetensors");
    };
    // The earlier form is recognised by an empty file list together with this source. The cases at
    // the end change one of the two and are refused.
    const json earlierForm = {{"createdAt", "2024-01-01T00:00:00Z"}, {"files", json::array()}, {"formatVersion", 2},
                              {"modelID", "org/m"}, {"revision", "rev"}, {"verificationSource", "huggingface_git_lfs_sha256"}};

    // Weights that match their blob name are adopted whatever their content: the blob names vouch for them.
    makeCache("other weights of the right kind");
    writeManifestJSON(earlierForm);
    EXPECT_TRUE(M::adoptOrValidate(folder(), "org/m", "rev"));
    EXPECT_EQ(manifestJSON()["verificationSource"], "huggingface_git_lfs_sha256_repaired");

    // A weight file whose blob is not named by its digest is not adopted.
    makeCache(model.contents[1]);
    writeManifestJSON(earlierForm);
    const fs::path misnamed = dir / "blobs" / sha256Hex("something else");
    // Moves the blob without changing its bytes, then points a new link at it, so the name is the
    // only thing that no longer matches.
    fs::rename(fs::read_symlink(folder() / "model.safetensors"), misnamed);
    fs::remove(folder() / "model.safetensors");
    fs::create_symlink(misnamed, folder() / "model.safetensors");
    EXPECT_FALSE(M::adoptOrValidate(folder(), "org/m", "rev"));
    // A refused adoption leaves the stored manifest as it was.
    EXPECT_EQ(manifestJSON()["verificationSource"], "huggingface_git_lfs_sha256");

    // Matching blobs: upgraded with every payload file listed.
    makeCache(model.contents[1]);
    writeManifestJSON(earlierForm);
    EXPECT_TRUE(M::adoptOrValidate(folder(), "org/m", "rev"));
    EXPECT_EQ(manifestJSON()["verificationSource"], "huggingface_git_lfs_sha256_repaired");
    EXPECT_EQ(manifestJSON()["files"].size(), 2u);
    // Light validation refuses an empty list, so passing here shows that the upgraded manifest
    // stands on its own.
    EXPECT_TRUE(M::validate(folder(), "org/m", "rev"));

    // A folder without a manifest is never adopted, even when every catalog file matches.
    makeCache(model.contents[1]);
    EXPECT_FALSE(M::adoptOrValidate(folder(), "org/m", "rev"));
    EXPECT_FALSE(fs::exists(folder() / M::fileName));
    EXPECT_FALSE(M::validate(folder(), "org/m", "rev"));

    // Nor is a manifest of the earlier form that already lists files, or one of another source.
    json listed = earlierForm;
    listed["files"] = json::array({{{"path", "config.json"}, {"sha256", sha256Hex(model.contents[0])}, {"size", 20}}});
    writeManifestJSON(listed);
    EXPECT_FALSE(M::adoptOrValidate(folder(), "org/m", "rev"));
    json otherSource = earlierForm;
    // The list is still empty here, so the source alone decides.
    otherSource["verificationSource"] = "pinned_sha256_huggingFace";
    writeManifestJSON(otherSource);
    EXPECT_FALSE(M::adoptOrValidate(folder(), "org/m", "rev"));
    EXPECT_EQ(manifestJSON()["verificationSource"], "pinned_sha256_huggingFace");
}

}  // namespace
}  // namespace tessaril::models
