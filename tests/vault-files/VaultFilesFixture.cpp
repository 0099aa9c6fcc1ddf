/*
 * Gives each test a new vault in sandboxed XDG directories with English fixed as its language, and
 * clears the store and its static hooks afterwards.
 */
#include "tests/vault-files/VaultFilesFixture.hpp"

#include "platform/SettingsStore.hpp"

namespace tessaril::test {

void VaultFilesTest::SetUp() {
    environment.useXdgSandbox(sandbox.path());
    environment.set("LANG", "en_US.UTF-8");
    environment.unset("LANGUAGE");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    store = std::make_unique<VaultStore>(sandbox / "vault");
}

void VaultFilesTest::TearDown() {
    // The store is destroyed before the hooks are cleared; being static, the hooks would otherwise
    // carry over into later tests in the same process.
    store.reset();
    VaultStore::setParsedNoteBuilder({});
    VaultStore::setNoteImageLinkSnapshotter({});
    VaultStore::setMarkdownNoteImageImporter({});
}

void VaultFilesTest::run(const std::vector<std::string>& arguments) {
    auto result = platform::runProcess(arguments);
    ASSERT_TRUE(result.succeeded()) << arguments[0] << ": " << result.standardError;
}

void VaultFilesTest::write(const std::filesystem::path& path, const std::string& bytes) { writeFile(path, bytes); }

}  // namespace tessaril::test
