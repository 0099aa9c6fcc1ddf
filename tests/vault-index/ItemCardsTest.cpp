/*
 * Checks the text cards built for an item from its name, meaning, tags and generated properties.
 * Tests insert the rows, some with an outdated model revision, prompt version or file signature,
 * and compare fetchItemCardInput's language, text and fingerprint with exact values. A photo's
 * description counts only while its stored fingerprint equals the signature of the file on disk,
 * so the signature, media kind and profile rules are tested here as well. Where no property
 * qualifies, a single card with the language "und" remains.
 */
#include <fstream>

#include "vault/model/VisualDescriptionSource.hpp"
#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

class ItemCardsTest : public test::IndexFixture {
protected:
    // Stores one generated property for content version 1. The row id joins item, key and
    // language, so the languages of one property get separate ids. Language, text, revision and
    // prompt are all strings, so swapped arguments still compile and merely make the card drop the
    // row.
    void property(const std::string& item, const std::string& key, const std::string& language, const std::string& text,
                  const std::string& revision, const std::string& prompt, std::optional<std::string> fingerprint = {},
                  std::int64_t createdAt = 1) {
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                      " value_text, source_fingerprint, generation_id, model_revision, prompt_version, created_at,"
                      " updated_at) VALUES (?, ?, 1, ?, ?, ?, ?, 'qwen3-1.7b-4bit-v2', ?, ?, ?, ?)",
                      item + key + language, item, key, language, text, fingerprint, revision, prompt, createdAt,
                      createdAt);
        });
    }
    // Summaries stored with this revision reach the card; the one stored with "other-revision"
    // does not.
    static constexpr const char* summaryRevision = "3b1b1768f8f8cf8351c712464f906e86c2b8269e";
};

TEST_F(ItemCardsTest, DocumentCardPerSummaryLanguage) {
    addItem("d", "report.final.pdf");
    execute("UPDATE items SET meaning = 'Quarterly numbers';"
            " INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t2', 'Work', 'work', 1), ('t1', 'Budget',"
            " 'budget', 1); INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('d', 't1', 1), ('d', 't2', 1)");
    property("d", "automatic_summary", "zh-Hans-CN", "季度数字", summaryRevision, "summary-v2");
    property("d", "automatic_summary", "en-US", "Numbers of the quarter", summaryRevision, "summary-v2");
    property("d", "automatic_summary", "zh-Hant-TW", "舊模型", "other-revision", "summary-v2");
    const auto sources = store->fetchItemCardInput("d", 1);
    // Three summaries are stored but the one of the other model revision is dropped. The rest come
    // in language code order, en-US first, though zh-Hans-CN was inserted before it.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].languageCode, "en-US");
    // Only the last extension is removed, so report.final.pdf becomes report.final. The two cards
    // share every line but the summary.
    EXPECT_EQ(sources[0].text, "文件名：report.final\n我的定义：Quarterly numbers\n标签：Budget、Work\n自动摘要：Numbers of the quarter");
    EXPECT_EQ(sources[1].languageCode, "zh-Hans-CN");
    EXPECT_EQ(sources[1].text, "文件名：report.final\n我的定义：Quarterly numbers\n标签：Budget、Work\n自动摘要：季度数字");
    // sha256("automatic_summary:季度数字") differs per language; the empty card fingerprint is the empty digest.
    EXPECT_NE(sources[0].propertiesFingerprint, sources[1].propertiesFingerprint);
    // Another content version gives no card at all, not even one with just the file name.
    EXPECT_TRUE(store->fetchItemCardInput("d", 2).empty());
}

TEST_F(ItemCardsTest, PhotoCardUsesOnlyCurrentVisualDescriptions) {
    addItem("p", "cat.jpg");
    const auto file = store->filesURL() / "inbox" / "cat.jpg";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the signature below is taken
    // from the finished file.
    std::ofstream(file) << "pixels";
    const auto signature = VisualDescriptionSource::fileSignature(file);
    // Four colons separate five fields.
    EXPECT_EQ(std::count(signature.begin(), signature.end(), ':'), 4);
    property("p", "visual_description", "en-US", "A cat", "9c4f520", "visual-en-subject-v3", "stale-signature");
    auto sources = store->fetchItemCardInput("p", 1);
    ASSERT_EQ(sources.size(), 1u);
    // The stale description is skipped together with its language, leaving the file name as the
    // only line.
    EXPECT_EQ(sources[0].languageCode, "und");
    EXPECT_EQ(sources[0].text, "文件名：cat");
    EXPECT_EQ(sources[0].propertiesFingerprint, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Now the stored fingerprint equals the file's signature, so the same description row becomes
    // usable.
    execute("UPDATE item_localized_properties SET source_fingerprint = '" + signature + "';"
            " UPDATE items SET meaning = 'my cat'");
    sources = store->fetchItemCardInput("p", 1);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].languageCode, "en-US");
    // With a usable description the file name line disappears, and the meaning stands without its
    // label.
    EXPECT_EQ(sources[0].text, "my cat\nA cat");
}

// Tags are listed once per name, in name order whatever their ids; a summary of another prompt version is left
// out; a visual item lists its tags without a label; the fingerprint digests the kept rows; a trashed item has
// no card.
TEST_F(ItemCardsTest, TagsPromptsAndFingerprintsOfACard) {
    addItem("d", "notes.pdf");
    addItem("g", "dog.png");  // no file on disk: no signature
    // Tags ta and tc share the name Work under different normalized names, so only merging by name
    // lists it once. Budget comes first although its id sorts after ta.
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('ta', 'Work', 'work', 1),"
            " ('tb', 'Budget', 'budget', 1), ('tc', 'Work', 'work-2', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('d', 'ta', 1), ('d', 'tb', 1), ('d', 'tc', 1),"
            " ('g', 'ta', 1), ('g', 'tb', 1)");
    property("d", "automatic_summary", "en-US", "Numbers", summaryRevision, "summary-v2");
    property("d", "automatic_summary", "zh-Hans-CN", "旧提示", summaryRevision, "summary-v1");
    auto sources = store->fetchItemCardInput("d", 1);
    // The summary-v1 row is ignored, so Chinese gets no card of its own, not even one without a
    // summary.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].languageCode, "en-US");
    EXPECT_EQ(sources[0].text, "文件名：notes\n标签：Budget、Work\n自动摘要：Numbers");
    // sha256("automatic_summary:Numbers")
    EXPECT_EQ(sources[0].propertiesFingerprint, "59b7da3c6ecfae9610af32c3b8cc69a386b89225e7caff0a8cf03635ef21548c");

    // No signature and no fingerprint count as equal.
    property("g", "visual_description", "en-US", "A dog", "9c4f520", "visual-en-subject-v3");
    sources = store->fetchItemCardInput("g", 1);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].text, "Budget、Work\nA dog");
    // sha256("visual_description:A dog")
    EXPECT_EQ(sources[0].propertiesFingerprint, "bd8655efcfefda95118beae61677a978eb43d89bd4e634d499f1722467dd871e");

    execute("UPDATE items SET trashed_at = 1, purge_after = 1 WHERE id = 'd'");
    EXPECT_TRUE(store->fetchItemCardInput("d", 1).empty());
}

TEST(VisualDescriptionSourceRules, KindsProfilesAndSignatures) {
    EXPECT_EQ(VisualDescriptionSource::mediaKind("HEIC"), VisualDescriptionSource::MediaKind::image);
    EXPECT_EQ(VisualDescriptionSource::mediaKind("m4v"), VisualDescriptionSource::MediaKind::video);
    EXPECT_EQ(VisualDescriptionSource::mediaKind("pdf"), std::nullopt);
    using Kind = VisualDescriptionSource::MediaKind;
    // Case does not matter for extensions; unlisted ones and the empty extension have no media
    // kind.
    const std::pair<const char*, std::optional<Kind>> kinds[] = {
        {"jpg", Kind::image}, {"JPEG", Kind::image}, {"png", Kind::image}, {"heif", Kind::image}, {"tif", Kind::image},
        {"Tiff", Kind::image}, {"webp", Kind::image}, {"gif", Kind::image}, {"bmp", Kind::image}, {"MOV", Kind::video},
        {"mp4", Kind::video}, {"avi", std::nullopt}, {"MKV", std::nullopt}, {"svg", std::nullopt}, {"", std::nullopt}};
    for (const auto& [extension, kind] : kinds) EXPECT_EQ(VisualDescriptionSource::mediaKind(extension), kind) << extension;
    EXPECT_EQ(VisualDescriptionSource::profileID("zh-Hant-TW"), "visual-zh-Hant-subject-v3");
    // A region without a script does not select the Traditional profile: zh-HK gets the Simplified
    // one. Unlike extensions, language codes are case-sensitive here, so ZH falls through to
    // English.
    EXPECT_EQ(VisualDescriptionSource::profileID("zh-HK"), "visual-zh-Hans-subject-v3");
    EXPECT_EQ(VisualDescriptionSource::profileID("ZH"), "visual-en-subject-v3");
    test::TempDir dir;
    EXPECT_THROW(VisualDescriptionSource::fileSignature(dir.path()), std::filesystem::filesystem_error);
    EXPECT_THROW(VisualDescriptionSource::fileSignature(dir.path() / "missing"), std::filesystem::filesystem_error);
    std::ofstream(dir.path() / "f") << "12345";
    std::filesystem::create_symlink(dir.path() / "f", dir.path() / "link");
    // The link's target is a regular file that is accepted by its own path below, so it is the
    // link itself that is refused.
    EXPECT_THROW(VisualDescriptionSource::fileSignature(dir.path() / "link"), std::filesystem::filesystem_error);
    const auto before = VisualDescriptionSource::fileSignature(dir.path() / "f");
    // The signature starts with the size in bytes, 5 for "12345".
    EXPECT_EQ(before.substr(0, 2), "5:");
    // Appending changes the size to 6, so the signatures differ even if both writes fall within
    // one tick of the file system's clock.
    std::ofstream(dir.path() / "f", std::ios::app) << "6";
    EXPECT_NE(VisualDescriptionSource::fileSignature(dir.path() / "f"), before);
}

}  // namespace

// A meaning or a property text of nothing but white space and line breaks, of any script, adds no line.
TEST_F(ItemCardsTest, BlankTextsOfAnyScriptAddNoLine) {
    int n = 0;
    // In turn: ASCII spaces; an ideographic space; a no-break space, a space and a line separator;
    // a tab, an ideographic space and a newline. Trimming ASCII white space alone would let the
    // last three through.
    for (const char* blank : {"   ", "\u3000", "\u00A0 \u2028", "\t\u3000\n"}) {
        const std::string id = "b" + std::to_string(n++);
        addItem(id, id + ".pdf");
        write([&](sqlite::Connection& c) { c.execute("UPDATE items SET meaning = ? WHERE id = ?", std::string(blank), id); });
        // The table itself refuses a property text of blanks alone.
        if (std::string(blank) != "   ") property(id, "automatic_summary", "en-US", blank, summaryRevision, "summary-v2");
        // A blank summary must not open an en-US card either, so one "und" card with the name line
        // is expected, for example b0 for b0.pdf.
        const auto sources = store->fetchItemCardInput(id, 1);
        ASSERT_EQ(sources.size(), 1u) << id;
        EXPECT_EQ(sources[0].languageCode, "und") << id;
        EXPECT_EQ(sources[0].text, "文件名：" + id) << id;
    }
}
