/*
 * Checks the building blocks beneath the connections: client and profile names, folder paths,
 * atomic writes, tokens and the JSON records. Records pass through encode and writeFileAtomically
 * to disk and come back through the read functions, which return an empty optional for anything
 * they do not accept. Tests that write do so in a TempDir, and the folder test sets its variables
 * through ScopedEnvironment. modeOf and entryCount look at the disk directly, so the checks do not
 * lean on the code being tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "assistant/wire/AIConnectionFiles.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril::assistant;
using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;

namespace {

// lstat examines the entry itself and does not follow a link. The mask 07777 keeps the set-id and
// sticky bits, so a result of 0600 also rules those out. If lstat fails, the zeroed struct yields
// 0, which matches none of the expected modes.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Counts direct entries, hidden ones included, so a temporary file left beside the target raises
// the number.
std::size_t entryCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(AIConnectionFilesTest, ClientsAndProfiles) {
    EXPECT_EQ(clientFromRawValue("claudeCode"), AIClient::claudeCode);
    // Raw values are matched exactly, including case. "claude" is the name of a folder, not of a
    // client.
    EXPECT_FALSE(clientFromRawValue("ChatGPT").has_value());
    EXPECT_FALSE(clientFromRawValue("claude").has_value());
    EXPECT_EQ(allClients().size(), 4u);
    // Both claude clients fold into claudeDesktop, which is why they also share one --client
    // argument; doubao maps to itself.
    EXPECT_EQ(connectionClient(AIClient::claudeCode), AIClient::claudeDesktop);
    EXPECT_EQ(connectionClient(AIClient::doubao), AIClient::doubao);
    EXPECT_EQ(toolServerClientArgument(AIClient::claudeCode, AIProfile::relay),
              toolServerClientArgument(AIClient::claudeDesktop, AIProfile::relay));
    EXPECT_EQ(toolServerClientArgument(AIClient::claudeCode, AIProfile::relay), "--client=claude-relay");
    EXPECT_EQ(toolServerClientArgument(AIClient::chatgpt, AIProfile::documents), "--client=chatgpt-document");
    // Chinese names are chosen for "zh-Hant" and also for "ZH", so case does not matter. An empty
    // language falls back to English.
    EXPECT_EQ(displayName(AIProfile::relay, "zh-Hant"), "AI接力");
    EXPECT_EQ(displayName(AIProfile::documents, "ZH"), "AI文档助手");
    EXPECT_EQ(displayName(AIProfile::documents, "en"), "AI Document Assistant");
    EXPECT_EQ(displayName(AIProfile::relay, ""), "AI Relay");
    EXPECT_EQ(profileFromRawValue("documents"), AIProfile::documents);
    // The raw value is "documents", while the command-line argument ends in "document"; the two
    // are not interchangeable.
    EXPECT_FALSE(profileFromRawValue("document").has_value());
}

TEST(AIConnectionFilesTest, FoldersWithAndWithoutXdgVariables) {
    TempDir root;
    ScopedEnvironment environment;
    environment.set("HOME", root.path().string());
    environment.unset("XDG_DATA_HOME");
    // Assistants may start the tool server without XDG variables: the default data folder is used.
    auto base = aiSharedDirectory();
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(*base, root.path() / ".local/share/group.com.tessaril.app.ai/AI");
    environment.set("XDG_DATA_HOME", (root.path() / "data").string());
    // The second call returns the new path, so the variables are read on each call and not
    // remembered from the first.
    base = aiSharedDirectory();
    EXPECT_EQ(*base, root.path() / "data/group.com.tessaril.app.ai/AI");
    EXPECT_EQ(aiConnectionDirectory(AIClient::chatgpt, AIProfile::relay), *base);
    EXPECT_EQ(aiConnectionDirectory(AIClient::chatgpt, AIProfile::documents), *base / "documents");
    EXPECT_EQ(aiConnectionDirectory(AIClient::claudeCode, AIProfile::documents), *base / "claude/documents");
    EXPECT_EQ(aiConnectionDirectory(AIClient::doubao, AIProfile::relay), *base / "doubao");
    EXPECT_EQ(aiConnectionDirectory(AIClient::workbuddy, AIProfile::documents),
              *base / "workbuddy/documents");
}

// Neither a nor a/b exists beforehand, so the write has to create both levels, each closed to
// other users.
TEST(AIConnectionFilesTest, AtomicWriteCreatesPrivateFoldersAndFiles) {
    TempDir root;
    auto target = root.path() / "a/b/access.json";
    writeFileAtomically("{\"x\":1}", target, true);
    EXPECT_EQ(tessaril::test::readFile(target), "{\"x\":1}");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(root.path() / "a/b"), 0700u);
    EXPECT_EQ(modeOf(root.path() / "a"), 0700u);
    // A single entry means that no temporary file remains beside the target.
    EXPECT_EQ(entryCount(root.path() / "a/b"), 1u);

    // An existing folder is restricted; an existing file is replaced whole.
    std::filesystem::create_directories(root.path() / "open");
    ::chmod((root.path() / "open").c_str(), 0755);
    tessaril::test::writeFile(root.path() / "open/file.json", "old contents that are longer");
    writeFileAtomically("new", root.path() / "open/file.json", true);
    EXPECT_EQ(modeOf(root.path() / "open"), 0700u);
    // The old text is longer than "new", so writing over it in place without truncation would
    // leave its tail behind.
    EXPECT_EQ(tessaril::test::readFile(root.path() / "open/file.json"), "new");
    EXPECT_EQ(modeOf(root.path() / "open/file.json"), 0600u);
}

TEST(AIConnectionFilesTest, AtomicWriteFailureLeavesTargetAndNoTemporary) {
    TempDir root;
    auto folder = root.path() / "folder";
    // The rename fails because the target is a folder that is not empty.
    tessaril::test::writeFile(folder / "target.json" / "inside", "old");
    EXPECT_THROW(writeFileAtomically("new", folder / "target.json", true), std::system_error);
    EXPECT_EQ(tessaril::test::readFile(folder / "target.json" / "inside"), "old");
    // target.json is the one entry left, so the temporary file was removed although the rename
    // failed.
    EXPECT_EQ(entryCount(folder), 1u);
    // A target whose folder is a file fails cleanly.
    EXPECT_THROW(writeFileAtomically("x", folder / "target.json" / "inside" / "child", true),
                 std::system_error);
}

TEST(AIConnectionFilesTest, UuidAndTokenForms) {
    // The fixed 4 and the [89AB] mark a random (version 4) UUID in the standard layout; letters
    // must be upper case.
    std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::string first = randomUUIDString();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_NE(first, randomUUIDString());
    std::string token = makeAccessToken();
    EXPECT_EQ(token.size(), 72u);
    // The token is two UUIDs end to end: characters 0 to 35 and 36 to 71, with nothing in between.
    EXPECT_TRUE(std::regex_match(token.substr(0, 36), uuid));
    EXPECT_TRUE(std::regex_match(token.substr(36), uuid));
}

TEST(AIConnectionFilesTest, RecordsRoundTripAndDecodeStrictly) {
    TempDir root;
    writeFileAtomically(encode(AIAccess{true, "tok"}), root.path() / "access.json", true);
    writeFileAtomically(encode(AIEndpoint{65535, "tok"}), root.path() / "endpoint.json", true);
    writeFileAtomically(encode(AIServiceIdentity{"zh-Hant"}), root.path() / "identity.json", true);
    writeFileAtomically(encode(AIReceipt{"tok", "claudeDesktop", 789.25}), root.path() / "receipt.json",
                        true);
    auto access = readAccess(root.path());
    ASSERT_TRUE(access);
    EXPECT_TRUE(access->enabled);
    EXPECT_EQ(access->token, "tok");
    // 65535 is the highest port there is; the row with 65536 below must be refused.
    EXPECT_EQ(readEndpoint(root.path())->port, 65535);
    EXPECT_EQ(readIdentity(root.path())->language, "zh-Hant");
    // 789.25 has an exact binary form, so comparing for equality is sound after the trip through
    // text.
    EXPECT_EQ(readReceipt(root.path())->confirmedAt, 789.25);
    EXPECT_EQ(readReceipt(root.path())->client, "claudeDesktop");
    EXPECT_EQ(tessaril::test::readFile(root.path() / "endpoint.json"), R"({"port":65535,"token":"tok"})");

    // One text with the verdict expected from each of the two readers.
    struct Row {
        const char* text;
        bool access;
        bool endpoint;
    };
    // The types are checked without conversion: 1 is not a boolean, "80" is not a number, and 80.5
    // is not a whole port. Extra members do no harm, but a missing one rejects the record.
    const Row rows[] = {
        {R"({"enabled":true,"token":"t","extra":[1]})", true, false},
        {R"({"token":"t","enabled":"true"})", false, false},
        {R"({"enabled":true})", false, false},
        {R"({"enabled":1,"token":"t"})", false, false},
        {R"([{"enabled":true,"token":"t"}])", false, false},
        // endpoint.json holds exactly "port" and "token"; other members are ignored.
        {R"({"port":80,"token":"t"})", false, true},
        {R"({"token":"t","port":80,"pid":1})", false, true},
        {R"({"port":80.5,"token":"t"})", false, false},
        {R"({"port":65536,"token":"t"})", false, false},
        {R"({"port":-1,"token":"t"})", false, false},
        {R"({"port":"80","token":"t"})", false, false},
        {R"({"port":80})", false, false},
        {"", false, false},
        {"{\"enabled\":true,\"token\":\"t\"", false, false},
    };
    // Each text goes into both files, so a row also shows that a valid record of one kind is not
    // taken for the other.
    for (const auto& row : rows) {
        tessaril::test::writeFile(root.path() / "access.json", row.text);
        tessaril::test::writeFile(root.path() / "endpoint.json", row.text);
        EXPECT_EQ(readAccess(root.path()).has_value(), row.access) << row.text;
        EXPECT_EQ(readEndpoint(root.path()).has_value(), row.endpoint) << row.text;
    }
    // A missing folder gives an empty result and no exception, the same as a damaged file.
    EXPECT_FALSE(readAccess(root.path() / "missing").has_value());
    EXPECT_FALSE(
        decodeReceipt(*AIJSON::decode(R"({"token":"t","client":"x","confirmedAt":"1"})")).has_value());
    // The member is present but null, which does not count as a language.
    EXPECT_FALSE(decodeIdentity(*AIJSON::decode(R"({"language":null})")).has_value());
}

}  // namespace
