#include "tests/vault-org/OrgFixture.hpp"

#include <fstream>

#include "platform/Paths.hpp"

namespace tessaril::test {
namespace {

class BundledGuides : public OrgFixture {
protected:
    // A vault created while the interface speaks `language`.
    void reopenNewVault(const char* language) {
        store.reset();
        setLanguage(language);
        store = std::make_unique<VaultStore>(sandbox.path() / (std::string("vault-") + language),
                                             FileManager::defaultManager(), clock);
    }
    std::filesystem::path resources() const { return platform::resourcesDirectory(); }
    // Guides brought into the vault by the store's own import; trashed ones still count.
    std::int64_t imports() { return value<std::int64_t>("SELECT COUNT(*) FROM items"); }
};

TEST(BundledGuideNames, LanguageVariants) {
    const std::pair<const char*, const char*> cases[] = {{"zh_TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh-Hant", "zh-Hant"},
                                                         {"zh-MO", "zh-Hant"}, {"zh", "zh-Hans"}, {"zh-Hans-CN", "zh-Hans"},
                                                         {"ja", "en"}, {"en-US", "en"}};
    for (const auto& [code, variant] : cases) EXPECT_EQ(bundledGuideLanguageVariant(code), variant) << code;
    EXPECT_EQ(bundledGuideKey(BundledUserGuide::relay, "zh_CN"), "relay.zh-Hans");
    EXPECT_EQ(bundledGuideKey(BundledUserGuide::documents, "en"), "documents.en");
}

TEST_F(BundledGuides, NewVaultGetsBothGuidesInItsLanguageOnce) {
    for (const char* language : {"zh-Hant-TW", "zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        reopenNewVault(language);
        store->installBundledGuidesIfNeeded(resources());
        EXPECT_EQ(imports(), 2);
        const std::string variant = bundledGuideLanguageVariant(language);
        for (auto guide : {BundledUserGuide::relay, BundledUserGuide::documents}) {
            const auto id = value<std::string>("SELECT item_id FROM bundled_user_guides WHERE guide_key = ?",
                                               bundledGuideKey(guide, variant));
            EXPECT_EQ(store->fetchItem(id).name, bundledGuideFileName(variant, guide));
        }
        EXPECT_EQ(value<std::int64_t>("SELECT completed FROM bundled_guide_setup WHERE id = 1"), 1);
        store->installBundledGuidesIfNeeded(resources());
        EXPECT_EQ(imports(), 2);
    }
    EXPECT_NE(bundledGuideFileName("zh-Hant", BundledUserGuide::relay), bundledGuideFileName("en", BundledUserGuide::relay));
}

TEST_F(BundledGuides, ExistingVaultsGetNoGuides) {
    const auto root = store->rootURL();
    store.reset();
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);  // the database existed
    execute("UPDATE bundled_guide_setup SET language = NULL, completed = 1;");
    store->installBundledGuidesIfNeeded(resources());
    EXPECT_EQ(imports(), 0);
}

TEST_F(BundledGuides, FoundByRecordOrByContentElseImported) {
    const auto first = store->installBundledGuide(BundledUserGuide::documents, "en", resources());
    EXPECT_EQ(imports(), 1);
    EXPECT_EQ(store->installBundledGuide(BundledUserGuide::documents, "en", resources()).id, first.id);
    EXPECT_EQ(imports(), 1);
    // The record is lost but an identical copy exists: it is recognised, not imported again.
    execute("DELETE FROM bundled_user_guides;");
    EXPECT_EQ(store->installBundledGuide(BundledUserGuide::documents, "en", resources()).id, first.id);
    EXPECT_EQ(imports(), 1);
    // Same name and size, other bytes: not the guide.
    {
        std::fstream file(store->filesURL() / first.managedPath, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.put('X');
    }
    execute("DELETE FROM bundled_user_guides;");
    const auto second = store->installBundledGuide(BundledUserGuide::documents, "en", resources());
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(imports(), 2);
    // Trashed (the file moves into the trash, so the reconciliation before recognition cannot find it): imported
    // anew on the next request.
    store->trashItem(second.managedPath);
    EXPECT_NE(store->installBundledGuide(BundledUserGuide::documents, "en", resources()).id, second.id);
    EXPECT_EQ(imports(), 3);
    // A resources folder without guides.
    try {
        store->installBundledGuide(BundledUserGuide::relay, "en", sandbox.path());
        ADD_FAILURE() << "no error";
    } catch (const BundledGuideError& error) {
        EXPECT_EQ(error.errorCase(), BundledGuideError::Case::unavailable);
    }
}

// The recorded item counts only while its own file is a regular file: a symbolic link put in its place
// (here to a file of the same size outside the vault) is not the guide, which is then imported anew.
TEST_F(BundledGuides, ARecordedGuideWhoseFileBecameALinkIsNotReturned) {
    const auto first = store->installBundledGuide(BundledUserGuide::relay, "en", resources());
    const auto file = store->filesURL() / first.managedPath;
    std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(file)), 'x');
    const auto outside = sandbox.path() / "outside.bin";
    std::ofstream(outside, std::ios::binary) << bytes;
    std::filesystem::remove(file);
    std::filesystem::create_symlink(outside, file);
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << "followed, the link looks like the guide's file";

    const auto again = store->installBundledGuide(BundledUserGuide::relay, "en", resources());
    EXPECT_NE(again.id, first.id);
    EXPECT_EQ(imports(), 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store->filesURL() / again.managedPath)));
    EXPECT_EQ(store->installBundledGuide(BundledUserGuide::relay, "en", resources()).id, again.id);
}

// The first start stops at the guide it cannot install and stays incomplete; the next start returns the
// first guide from its record, installs the second and only then completes.
TEST_F(BundledGuides, AFailedSecondGuideIsRetriedAtTheNextStart) {
    reopenNewVault("en-US");
    const auto partial = sandbox.path() / "partial";
    const auto relayFile = bundledGuideFileName("en", BundledUserGuide::relay);
    std::filesystem::create_directories(partial / "Guides");
    std::filesystem::copy_file(resources() / "Guides" / relayFile, partial / "Guides" / relayFile);
    try {
        store->installBundledGuidesIfNeeded(partial);
        ADD_FAILURE() << "no error";
    } catch (const BundledGuideError& error) {
        EXPECT_EQ(error.errorCase(), BundledGuideError::Case::unavailable);
    }
    EXPECT_EQ(value<std::int64_t>("SELECT completed FROM bundled_guide_setup WHERE id = 1"), 0);
    EXPECT_EQ(imports(), 1);
    const auto relayID = value<std::string>("SELECT item_id FROM bundled_user_guides WHERE guide_key = 'relay.en'");

    store->installBundledGuidesIfNeeded(resources());
    EXPECT_EQ(value<std::int64_t>("SELECT completed FROM bundled_guide_setup WHERE id = 1"), 1);
    EXPECT_EQ(imports(), 2);
    EXPECT_EQ(value<std::string>("SELECT item_id FROM bundled_user_guides WHERE guide_key = 'relay.en'"), relayID);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM bundled_user_guides WHERE guide_key = 'documents.en'"), 1);
}

// A guide the user moved into another folder is still the recorded item: it is returned from the record
// alone, without looking at the shipped files (here a resources folder that has none).
TEST_F(BundledGuides, AMovedGuideIsStillReturnedFromItsRecord) {
    const auto first = store->installBundledGuide(BundledUserGuide::relay, "en", resources());
    std::filesystem::create_directories(store->filesURL() / "inbox" / "kept");
    store->reconcileWithFileSystem();
    store->moveItems({store->filesURL() / first.managedPath}, "inbox/kept");
    const auto again = store->installBundledGuide(BundledUserGuide::relay, "en", sandbox.path());
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.managedPath, "inbox/kept/" + first.name);
    EXPECT_EQ(imports(), 1);
}

// A database refusal during the import is passed on as it is, not turned into a failed import.
TEST_F(BundledGuides, ADatabaseErrorDuringTheImportIsPassedOn) {
    execute("CREATE TRIGGER refuse_items BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'items refused'); END;");
    try {
        store->installBundledGuide(BundledUserGuide::relay, "en", resources());
        ADD_FAILURE() << "no error";
    } catch (const BundledGuideError& error) {
        ADD_FAILURE() << "turned into a guide error: " << static_cast<int>(error.errorCase());
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("items refused"), std::string::npos) << error.what();
    }
    execute("DROP TRIGGER refuse_items;");
    EXPECT_EQ(imports(), 0);
}

}  // namespace
}  // namespace tessaril::test
