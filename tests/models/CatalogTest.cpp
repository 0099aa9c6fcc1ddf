/*
 * Checks how downloadable models are described, located and measured: path and digest rules,
 * catalog lookup, error texts, hub URLs and the choice of the faster source. The catalog tests
 * build entries in memory or as JSON files, and one of them checks the shipped catalog against the
 * artifacts the download centre defines. The probe tests go from pure ranking of given samples,
 * through one measured request to a loopback hub, to source selection with a callback in place of
 * the network. The loopback hub is shared, so its rules and log are reset before use.
 */
#include "models/DownloadCenter.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelDownloadSource.hpp"
#include "models/ModelSourceError.hpp"
#include "models/ModelSourceProbe.hpp"
#include "models/TrustedModelDownload.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace tessaril::models {
namespace {

// Has the right length to pass as a digest but belongs to no file here; the tests that use it look
// at entry rules, not at content.
const std::string digest(64, 'a');

TEST(TrustedModelDownloadTest, SafeRelativePathRule) {
    struct Row {
        const char* path;
        bool safe;
    };
    // Refused are empty paths, absolute ones, backslashes, empty segments (also from a trailing
    // slash) and segments that are exactly "." or "..". A name that merely starts with a dot, such
    // as ".hidden", passes.
    const Row rows[] = {
        {"", false},          {"/model.safetensors", false}, {"a\\b", false}, {"a//b", false},
        {"a/", false},        {"./a", false},                {"a/../b", false}, {"..", false},
        {"model.safetensors", true}, {"sub/dir/weights.safetensors", true}, {".hidden", true},
    };
    for (const Row& row : rows) EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.path;
}

TEST(TrustedModelDownloadTest, DigestLengthCountsCharactersNotBytes) {
    struct Row {
        std::string sha256;
        bool valid;
    };
    // Has the 64 bytes a byte count would accept, but half the characters, so it must be refused.
    std::string twoByteHalf;
    for (int i = 0; i < 32; ++i) twoByteHalf += "\u00e9";  // 32 characters, 64 bytes
    // The third row has 63 letters, an "e" and a separate accent: 66 bytes and 65 code points, yet
    // 64 characters as a reader sees them. The accented rows also show that the rule doesn't
    // insist on hexadecimal digits.
    const Row rows[] = {
        {digest, true},
        {std::string(63, 'a') + "\u00e9", true},            // 64 characters, 65 bytes
        {std::string(63, 'a') + "e\u0301", true},           // a letter with a combining accent is one character
        {twoByteHalf, false},
        {std::string(63, 'a'), false},
    };
    for (const Row& row : rows) {
        // Path and size are valid in every row, so the digest alone decides the result.
        const TrustedModelDownload::File file{"model.safetensors", 1, row.sha256};
        EXPECT_EQ(file.isValid(), row.valid) << row.sha256;
    }
}

TEST(TrustedModelDownloadTest, LookupAppliesTheEntryRules) {
    // The default pin is a short commit prefix that counts as a pin, so entries that don't pass
    // their own fail or succeed because of their files.
    auto entry = [](std::string id, std::string revision, std::vector<TrustedModelDownload::File> files,
                    std::string huggingFacePin = "5030c76") {
        TrustedModelDownload e;
        e.modelID = std::move(id);
        e.revision = std::move(revision);
        e.huggingFaceRevision = std::move(huggingFacePin);
        e.files = std::move(files);
        return e;
    };
    // Order matters: "org/a" has two valid revisions, and "org/later" has a broken entry ahead of
    // a valid one with the same revision.
    const ModelCatalog catalog({
        entry("org/a", "r1", {{"model.safetensors", 10, digest}}),
        entry("org/a", "r2", {{"model.safetensors", 10, digest}}),
        entry("org/zero", "r", {{"model.safetensors", 0, digest}}),
        entry("org/short", "r", {{"model.safetensors", 1, std::string(63, 'a')}}),
        entry("org/long", "r", {{"model.safetensors", 1, std::string(65, 'a')}}),
        entry("org/noweights", "r", {{"config.json", 1, digest}}),
        entry("org/later", "r", {{"config.json", 1, digest}}),
        entry("org/later", "r", {{"model.safetensors", 1, digest}}),
        entry("org/unlisted", "r", {}),
        // Neither a file list nor a pinned commit to list the files of.
        entry("org/unpinned", "r", {}, "main"),
        entry("org/bare", "r", {}, ""),
        entry("org/longpin", "r", {}, std::string(41, 'a')),
    });
    // Without a revision the first entry of the model wins; with one, the revision must match
    // exactly.
    EXPECT_EQ(catalog.lookup("org/a", std::nullopt).revision, "r1");
    EXPECT_EQ(catalog.lookup("org/a", std::string("r2")).revision, "r2");
    // Lookup must refuse each of these. "org/later" is among them because a broken first match
    // isn't skipped in favour of the valid entry behind it.
    for (auto [id, revision] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"org/a", std::string("r3")}, {"org/zero", std::nullopt}, {"org/short", std::nullopt}, {"org/long", std::nullopt},
             {"org/noweights", std::nullopt}, {"org/later", std::nullopt}, {"org/missing", std::nullopt},
             {"org/unlisted", std::nullopt}, {"org/unpinned", std::nullopt}, {"org/bare", std::nullopt},
             {"org/longpin", std::nullopt}}) {
        try {
            catalog.lookup(id, revision);
            // Reached only when lookup returned an entry, which would otherwise let the row pass
            // without a check.
            ADD_FAILURE() << id;
        } catch (const ModelSourceError& error) {
            EXPECT_EQ(error.value(), ModelSourceError::Case::catalogUnavailable);
            EXPECT_STREQ(error.what(), "模型下载清单不可用，请更新应用后重试。");
        }
        // An entry listing no files at all can still be installed from the hub's listing of its pinned commit;
        // one without such a pin, or whose files break the rules, cannot.
        if (id == "org/unlisted") {
            EXPECT_NO_THROW(catalog.requireInstallable(id, revision));
        } else {
            EXPECT_THROW(catalog.requireInstallable(id, revision), ModelSourceError) << id;
        }
    }
    // The pin doesn't loosen the revision check: the entry is listed as "r", so asking for "other"
    // fails.
    EXPECT_THROW(catalog.requireInstallable("org/unlisted", std::string("other")), ModelSourceError);
}

// One bad entry discards the whole list, not just itself. The good file is loaded first to prove
// that the entry is valid as written, so that the empty result can be put down to the field
// removed below.
TEST(TrustedModelDownloadTest, ACatalogWithOneBrokenEntryIsEmpty) {
    test::TempDir dir;
    const auto model = test::makeModel("org/m", "r", "r", {{"model.safetensors", 16}}, 1);
    test::writeCatalog(dir / "good.json", {model.entry});
    EXPECT_EQ(ModelCatalog::load(dir / "good.json").entries().size(), 1u);
    auto json = nlohmann::json::parse(test::readFile(dir / "good.json"));
    // Appends a copy of the valid entry and then takes one required key from it, leaving the first
    // entry intact. A loader that skipped bad entries would return one entry here, not zero.
    json.push_back(json[0]);
    json[1].erase("licenseName");
    test::writeFile(dir / "bad.json", json.dump());
    EXPECT_TRUE(ModelCatalog::load(dir / "bad.json").entries().empty());
    // A missing file gives the same empty catalog and no exception, so a caller can't tell the two
    // cases apart from the entries alone.
    EXPECT_TRUE(ModelCatalog::load(dir / "missing.json").entries().empty());
}

// Ties the shipped JSON to the artifact definitions in code: changing a model or version in one
// without the other fails here. An unreadable catalog loads as empty and is caught at the first
// definition.
TEST(TrustedModelDownloadTest, ShippedCatalogNamesEveryPinnedArtifact) {
    // The environment variable lets the test run against a source tree other than the one compiled
    // in.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto catalog = ModelCatalog::load(std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) +
                                            "/resources/ModelDownloadCatalog.json");
    for (const auto& definition : DownloadCenter::artifactDefinitions("/models")) {
        const auto found = std::find_if(catalog.entries().begin(), catalog.entries().end(), [&](const auto& entry) {
            return entry.modelID == definition.modelID && entry.revision == definition.version;
        });
        // Must be an ASSERT: the iterator is dereferenced further down, which would be undefined
        // at the end of the list. The licence check below follows the same pattern.
        ASSERT_NE(found, catalog.entries().end()) << definition.id;
        EXPECT_NO_THROW(catalog.requireInstallable(definition.modelID, definition.version)) << definition.id;
        // Every model ships its licence text, whether or not its file list is shipped too.
        const auto license = std::find_if(found->legalDocuments.begin(), found->legalDocuments.end(),
                                          [](const auto& document) { return document.path == "LICENSE.txt"; });
        ASSERT_NE(license, found->legalDocuments.end()) << definition.id;
        // Hashes the text carried in the catalog itself, so editing a licence without updating its
        // digest fails.
        EXPECT_EQ(sha256Hex(license->text), license->sha256) << definition.id;
    }
}

// The same error object is asked three times under different languages, which shows that the
// sentence is chosen at each call and not fixed when the error is created.
TEST(ModelSourceErrorTest, DescriptionsFollowTheInterfaceLanguage) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    environment.set("LANGUAGE", "en_US");
    const ModelSourceError error(ModelSourceError::Case::checksum);
    EXPECT_EQ(error.localizedDescription(), "The downloaded file failed verification. Download it again.");
    environment.set("LANGUAGE", "zh_TW");
    EXPECT_EQ(error.localizedDescription(), "下載的檔案未通過驗證，請重新下載。");
    environment.set("LANGUAGE", "zh_CN");
    EXPECT_EQ(error.localizedDescription(), "下载文件未通过校验，请重新下载。");
    // Every case's Simplified-Chinese sentence, as the user reads it.
    using Case = ModelSourceError::Case;
    // Read under the zh_CN setting made just above, so this table has to stay after that line.
    const std::pair<Case, const char*> texts[] = {
        {Case::catalogUnavailable, "模型下载清单不可用，请更新应用后重试。"},
        {Case::noAvailableSource, "两个下载源均暂不可用，请检查网络后重试。"},
        {Case::invalidResponse, "下载源返回的数据不完整，请稍后重试。"},
        {Case::checksum, "下载文件未通过校验，请重新下载。"},
        {Case::unsafePath, "模型目录不安全，已停止操作。"},
        {Case::busy, "正在切换模型来源，请稍后再试。"},
    };
    for (const auto& [value, text] : texts) EXPECT_EQ(ModelSourceError(value).localizedDescription(), text);
}

TEST(ModelDownloadSourceTest, UrlShapesOfBothHubs) {
    // One base ends in a slash and the other doesn't. The expected addresses have a single slash
    // either way, so joining must not double it.
    HubSettings hubs{"https://hub.test", "https://scope.test/"};
    EXPECT_EQ(modelPageURL(hubs, ModelDownloadSource::huggingFace, "Qwen/Qwen3-TTS-12Hz-0.6B-Base"),
              "https://hub.test/Qwen/Qwen3-TTS-12Hz-0.6B-Base");
    EXPECT_EQ(modelPageURL(hubs, ModelDownloadSource::modelScope, "Qwen/Qwen3-TTS-12Hz-0.6B-Base"),
              "https://scope.test/models/Qwen/Qwen3-TTS-12Hz-0.6B-Base");
    // Hugging Face carries the revision and the file in the path, while ModelScope below takes
    // both as query values.
    EXPECT_EQ(fileURL(hubs, ModelDownloadSource::huggingFace, "org/m", "abc", "sub/model.safetensors"),
              "https://hub.test/org/m/resolve/abc/sub/model.safetensors");
    EXPECT_EQ(fileURL(hubs, ModelDownloadSource::modelScope, "org/m", "v 1", "sub/a&b.json"),
              "https://scope.test/api/v1/models/org/m/repo?Revision=v%201&FilePath=sub/a%26b.json");
    // On the Hugging Face side a path with a space is refused, not escaped, unlike the space in
    // the ModelScope revision above.
    EXPECT_THROW(fileURL(hubs, ModelDownloadSource::huggingFace, "org/m", "abc", "a b.json"), ModelSourceError);
    // ModelScope query values: only "&", "=", "#", "%", spaces and non-ASCII bytes are escaped.
    const struct {
        const char* revision;
        const char* path;
        const char* query;
    } scopeQueries[] = {
        {"v1", "a(1)!$'*,;.bin", "Revision=v1&FilePath=a(1)!$'*,;.bin"},
        {"a+b", "x?y/z:w@q.json", "Revision=a+b&FilePath=x?y/z:w@q.json"},
        {"r=1", "a#b%c.txt", "Revision=r%3D1&FilePath=a%23b%25c.txt"},
        {"main", "\xC3\xA9.txt", "Revision=main&FilePath=%C3%A9.txt"},
    };
    // A raw "&" or "#" would cut the value short, and a raw "%" could be decoded as an escape. So
    // "a#b%c.txt" travels as "a%23b%25c.txt", which decodes back to the same name. Non-ASCII text
    // is escaped byte by byte: the two bytes of "é" become "%C3%A9".
    for (const auto& row : scopeQueries) {
        EXPECT_EQ(fileURL(hubs, ModelDownloadSource::modelScope, "org/m", row.revision, row.path),
                  std::string("https://scope.test/api/v1/models/org/m/repo?") + row.query)
            << row.path;
    }
    EXPECT_EQ(hubs.huggingFaceHost(), "hub.test");
    EXPECT_EQ(displayName(ModelSourcePreference::automatic), "自动选择");
}

TEST(ModelSourceProbeTest, Ranking) {
    using ModelSourceProbe::Result;
    using ModelSourceProbe::Sample;
    // Samples are bytes and seconds: slow is 65,536 bytes a second and fast is 6,553,600. The
    // number of samples is compared before the speed, which is why the faster hub can lose in the
    // first check.
    const Sample slow{65536, 1.0}, fast{65536, 0.01}, instant{65536, 0.0};
    // Three slow answers beat two fast ones.
    EXPECT_EQ(ModelSourceProbe::bestSource({{ModelDownloadSource::huggingFace, {slow, slow, slow}},
                                            {ModelDownloadSource::modelScope, {fast, fast}}}),
              ModelDownloadSource::huggingFace);
    // Equal medians: Hugging Face first.
    EXPECT_EQ(ModelSourceProbe::bestSource({{ModelDownloadSource::modelScope, {fast}}, {ModelDownloadSource::huggingFace, {fast}}}),
              ModelDownloadSource::huggingFace);
    // With one sample on each side the counts tie, so the higher median decides and the preference
    // for Hugging Face doesn't apply.
    EXPECT_EQ(ModelSourceProbe::bestSource({{ModelDownloadSource::huggingFace, {slow}}, {ModelDownloadSource::modelScope, {fast}}}),
              ModelDownloadSource::modelScope);
    // A duration of zero is raised to a thousandth of a second, so the division stays finite:
    // 65536 / 0.001 = 65,536,000.
    EXPECT_DOUBLE_EQ((Result{ModelDownloadSource::huggingFace, {instant}}.medianThroughput()), 65536000.0);
    // With two samples the median is the larger.
    EXPECT_DOUBLE_EQ((Result{ModelDownloadSource::huggingFace, {slow, fast}}.medianThroughput()), 6553600.0);
    // Hubs that are listed but have no samples can't win by default; the result is empty.
    EXPECT_EQ(ModelSourceProbe::bestSource({{ModelDownloadSource::huggingFace, {}}, {ModelDownloadSource::modelScope, {}}}), std::nullopt);
}

// One probe against the test hub: the first ".safetensors" file in catalog order, at most 64 KiB of it from
// the start, at the source's own revision, through a temporary file that is gone afterwards whatever happened.
TEST(ModelSourceProbeTest, MeasureFetchesTheStartOfTheFirstSafetensorsFile) {
    test::LoopbackHub& hub = test::LoopbackHub::shared();
    // The hub is shared between tests, so rules set by an earlier one are cleared before this one
    // relies on plain answers.
    hub.setRules(nlohmann::json::array());
    test::TempDir temporary;
    test::ScopedEnvironment environment;
    // Sends temporary files to a directory of this test's own, where anything left behind shows up
    // in the check at the end of each row.
    environment.set("TMPDIR", temporary.path().string());
    HubSettings hubs{hub.httpsBase(), hub.httpsBase()};
    TransferSettings transfer;
    // The loopback hub serves HTTPS, and the transfer verifies it against this certificate file.
    transfer.caBundlePath = hub.caPath();
    // Each model is on the hub at one source's revision only, so a probe at the other revision finds nothing.
    const auto publishAt = [&](const test::GeneratedModel& model, ModelDownloadSource source) {
        for (std::size_t i = 0; i < model.entry.files.size(); ++i)
            hub.addFile(model.entry.modelID, revisionFor(model.entry, source), model.entry.files[i].path, model.contents[i]);
    };
    // The order is the point: a config file comes first and has to be passed over, and the larger
    // weights come last. Picking the first listed file or the biggest one would show up in the
    // logged path.
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"config.json", 300}, {"weights/first.safetensors", 1000}, {"second.safetensors", 70000}};
    const auto small = test::makeModel("probe/small", "rev-small", "a1b2c3d4", files, 5);
    const auto scope = test::makeModel("probe/scope", "rev-scope", "b2c3d4e5", files, 7);
    const auto large = test::makeModel("probe/large", "rev-large", "d4c3b2a1",
                                       {{"model.safetensors", 70000}, {"tokenizer.json", 200}}, 6);
    publishAt(small, ModelDownloadSource::huggingFace);
    publishAt(scope, ModelDownloadSource::modelScope);
    publishAt(large, ModelDownloadSource::huggingFace);
    // Keeps the file list but uses a model name that was never published, so the request goes out
    // and gets a 404.
    auto missing = small.entry;
    missing.modelID = "probe/unpublished";
    auto noWeights = small.entry;
    // Leaves just config.json, so there is nothing to measure and the probe must fail before it
    // sends a request.
    noWeights.files = {small.entry.files[0]};

    struct Row {
        const char* name;
        // A reference, so the models and the two altered entries above must outlive the rows.
        const TrustedModelDownload& entry;
        ModelDownloadSource source;
        std::string outcome;  // the sample's byte count, or the error
        std::vector<std::string> requests;  // "path range status"
    };
    // The range is the smaller of the catalog's file size and 64 KiB. A 1,000-byte file is asked
    // for as 0-999, and one of 70,000 bytes as 0-65535, which is 65,536 bytes. The row with the
    // 404 asks for 0-999 as well, so the size comes from the catalog and not from the hub.
    const std::vector<Row> rows{
        {"1,000-byte file from Hugging Face", small.entry, ModelDownloadSource::huggingFace, "1000 bytes",
         {"weights/first.safetensors bytes=0-999 206"}},
        {"1,000-byte file from ModelScope", scope.entry, ModelDownloadSource::modelScope, "1000 bytes",
         {"weights/first.safetensors bytes=0-999 206"}},
        {"larger file", large.entry, ModelDownloadSource::huggingFace, "65536 bytes",
         {"model.safetensors bytes=0-65535 206"}},
        {"file not on the hub", missing, ModelDownloadSource::modelScope, "error", {"weights/first.safetensors bytes=0-999 404"}},
        {"no safetensors file", noWeights, ModelDownloadSource::huggingFace, "catalogUnavailable", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, requests from earlier rows would count towards this one.
        hub.clearLog();
        std::string outcome;
        try {
            outcome = std::to_string(ModelSourceProbe::measure(row.entry, row.source, hubs, transfer).bytes) + " bytes";
        } catch (const ModelSourceError& error) {
            // Just the missing-weights case is told apart by name; other failures collapse into
            // "error", since the row's request list already shows what happened.
            outcome = error.value() == ModelSourceError::Case::catalogUnavailable ? "catalogUnavailable" : "error";
        } catch (const std::exception&) {
            outcome = "error";
        }
        EXPECT_EQ(outcome, row.outcome);
        std::vector<std::string> requests;
        for (const auto& entry : hub.log())
            requests.push_back(entry["path"].get<std::string>() + " " + entry["range"].get<std::string>() + " " +
                               std::to_string(entry["status"].get<int>()));
        // Compares the whole list, so a retry or an additional request fails the row even when the
        // outcome is right.
        EXPECT_EQ(requests, row.requests);
        // Runs after failed probes too, which covers cleanup on the error path.
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
}

TEST(ModelSourceProbeTest, SelectSourceCountsOnlySuccessfulAttempts) {
    // Atomic because the attempts may run on different threads.
    std::atomic<int> huggingFaceCalls = 0;
    const auto chosen = ModelSourceProbe::selectSource([&](ModelDownloadSource source, std::stop_token) {
        if (source == ModelDownloadSource::huggingFace) {
            ++huggingFaceCalls;
            throw ModelSourceError(ModelSourceError::Case::invalidResponse);
        }
        // The speed doesn't matter here: any successful sample beats a hub that has none.
        return ModelSourceProbe::Sample{100, 1.0};
    });
    EXPECT_EQ(chosen, ModelDownloadSource::modelScope);
    // A failed attempt neither ends the hub's turns early nor earns extra ones: three are made in
    // all.
    EXPECT_EQ(huggingFaceCalls.load(), 3);
}

// When no attempt of either hub succeeds, the probe says that no source is available, whatever the attempts
// failed with.
TEST(ModelSourceProbeTest, SelectSourceWithoutAnySampleFailsWithNoAvailableSource) {
    struct Row {
        const char* name;
        std::function<void()> fail;
    };
    const std::vector<Row> rows = {
        {"bad answers", [] { throw ModelSourceError(ModelSourceError::Case::invalidResponse); }},
        {"access refused by both hubs", [] { throw HubAccessRefusedError(403, {}); }},
        {"no safetensors file", [] { throw ModelSourceError(ModelSourceError::Case::catalogUnavailable); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> calls = 0;
        // Stays empty if nothing is thrown or if some other exception type escapes, such as the
        // refusal error of the second row. The comparison below then fails, so the probe has to
        // translate what the attempts threw.
        std::optional<ModelSourceError::Case> failure;
        try {
            ModelSourceProbe::selectSource([&](ModelDownloadSource, std::stop_token) -> ModelSourceProbe::Sample {
                ++calls;
                row.fail();
                // Not reached, since each row's function throws; it gives the lambda a value to
                // return on paper.
                return {};
            });
        } catch (const ModelSourceError& error) {
            failure = error.value();
        } catch (...) {
        }
        EXPECT_EQ(failure, ModelSourceError::Case::noAvailableSource);
        // Three attempts for each of two hubs. Even a refused access or a missing weights file,
        // which a repeat is unlikely to change, doesn't cut the attempts short.
        EXPECT_EQ(calls.load(), 6);
    }
}

}  // namespace
}  // namespace tessaril::models
