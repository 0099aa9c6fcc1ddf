// The manifest tree and its JSON form, names, access codes and the pending-review list.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/SettingsStore.hpp"
#include "tests/support/CommaDecimalLocale.hpp"
#include "vault/sharing/ShareRecords.hpp"
#include "vault/sharing/ShareTexts.hpp"

namespace tessaril {
namespace {

// Checks the share records as plain values, with no vault or server behind them: small trees are
// built by hand with `file` and `folder`, then encoded, pruned, moved or searched. Both helpers
// derive managedPath from the name alone, so a node inside a folder does not carry that folder in
// its path, and a test that needs another path sets it afterwards. Tests of translated texts write
// `appLanguage` into the shared standard settings before each case and remove it at the end, so
// that later tests do not inherit a language.
SharePackageNode file(const std::string& id, const std::string& name, std::int64_t size = 10) {
    SharePackageNode node;
    node.id = id;
    node.name = name;
    node.managedPath = "inbox/" + name;
    node.sizeBytes = size;
    return node;
}

// `isExplicit` has three states that the tests tell apart: true for a folder that was chosen,
// false for an implicit one that goes when it empties, and unset, which is left out of the JSON.
SharePackageNode folder(const std::string& id, const std::string& name, std::vector<SharePackageNode> children,
                        std::optional<bool> isExplicit = std::nullopt) {
    SharePackageNode node;
    node.id = id;
    node.name = name;
    node.managedPath = "inbox/" + name;
    node.isDirectory = true;
    node.isExplicit = isExplicit;
    node.children = std::move(children);
    return node;
}

// Fills the optional fields on purpose, so that the comparison after decoding covers dates with
// fractions, device and inode numbers, owners and both kinds of digest list.
TEST(ShareManifest, EncodesSortedCompactKeysAndReadsBackEqual) {
    SharePackageNode node = file("a", "x.png", 5);
    node.managedPath = "inbox/d/x.png";
    node.modifiedAt = 1700000000.123456;
    node.sourceDevice = 66306;
    node.sourceInode = 1234;
    node.sourceChangedAt = 1700000000.5;
    node.markdownOwners = std::vector<std::string>{"n"};
    node.approvedChunks = std::vector<ShareDigest>{shareSHA256("hello", 5)};
    // "z" has an empty list, which has to come back as an empty list and not as a missing key, or
    // the equality check below fails.
    node.approvedImageChunks = std::map<std::string, std::vector<ShareDigest>>{{"z", {}}, {"b", {shareSHA256("", 0)}}};
    const std::string json = encodeShareManifest({node});
    // No name, path or id in this node contains a space, so a space found here could only come
    // from the JSON layout.
    EXPECT_EQ(json.find(' '), std::string::npos);
    // Slashes are written as `\/`. A plain nlohmann dump leaves them bare, so this form is a
    // deliberate part of the encoding.
    EXPECT_NE(json.find(R"("managedPath":"inbox\/d\/x.png")"), std::string::npos);
    // Keys in sorted order, absent optionals left out.
    const std::vector<std::string> keys{"approvedChunks", "approvedImageChunks", "children", "id", "managedPath",
                                        "markdownOwners", "modifiedAt", "name", "sizeBytes", "sourceChangedAt",
                                        "sourceDevice", "sourceInode"};
    // Zero works as the start because the text opens with `[{`, which puts even the first key at a
    // position above 0.
    std::size_t last = 0;
    for (const auto& key : keys) {
        auto at = json.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_EQ(json.find("isExplicit"), std::string::npos);
    EXPECT_EQ(json.find("null"), std::string::npos);
    // A digest is 44 Base64 characters ending in "=".
    const auto digestText = shareBase64(node.approvedChunks->front().data(), 32);
    // 32 bytes are ten groups of three and two bytes over: 10 × 4 + 4 = 44 characters, the last of
    // them one "=" of padding.
    EXPECT_EQ(digestText.size(), 44u);
    EXPECT_EQ(digestText.back(), '=');
    auto decoded = decodeShareManifest(json);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.front(), node);
    // Encoding the decoded tree again must give the same bytes, which also catches a change in
    // number format or key order that equality of the nodes would miss.
    EXPECT_EQ(encodeShareManifest(decoded), json);
}

// Bytes that are not UTF-8 (a Linux file name may hold any) fail the encoding instead of being replaced.
TEST(ShareManifest, TextThatIsNotUTF8FailsTheEncoding) {
    // In UTF-8 the byte E9 opens a three-byte sequence, but a "." follows it, so the text is
    // invalid.
    const std::string invalid = "caf\xE9.txt";
    SharePackageNode badName = file("a", invalid);
    // Each node has just one invalid field, the other being valid, so name and path are each shown
    // to fail the encoding by themselves.
    badName.managedPath = "inbox/cafe.txt";
    SharePackageNode badPath = file("b", "cafe.txt");
    badPath.managedPath = "inbox/" + invalid;
    // The node sits inside a folder, so the failure has to come up from a child and not just from
    // a root.
    for (const auto& node : {badName, badPath})
        EXPECT_THROW(encodeShareManifest({folder("f", "d", {node})}), nlohmann::json::type_error) << node.id;
    EXPECT_THROW(encodeShareRootPaths({"inbox/ok", "inbox/" + invalid}), nlohmann::json::type_error);
    EXPECT_EQ(encodeShareRootPaths({"inbox/caf\u00e9"}), "[\"inbox\\/caf\u00e9\"]");
}

TEST(ShareManifest, ReadingRules) {
    EXPECT_TRUE(decodeShareManifest("[]").empty());
    // An explicit null reads like an absent optional, and the unknown key "extra" is ignored.
    // Encoding again drops the null.
    auto nulls = decodeShareManifest(
        R"([{"id":"a","name":"n","managedPath":"inbox/n","isDirectory":false,"sizeBytes":1,"modifiedAt":null,"extra":3,"children":[]}])");
    EXPECT_FALSE(nulls.front().modifiedAt.has_value());
    EXPECT_EQ(encodeShareManifest(nulls).find("modifiedAt"), std::string::npos);
    // Missing required keys, a wrong type, a digest that is not Base64, a root that is no array
    // and broken JSON all end in the same error type, so a caller needs only one catch.
    for (const char* bad : {
             R"([{"id":"a","name":"n","managedPath":"inbox/n","isDirectory":false,"sizeBytes":1}])",
             R"([{"id":"a","name":"n","managedPath":"inbox/n","sizeBytes":1,"children":[]}])",
             R"([{"id":"a","name":"n","managedPath":"inbox/n","isDirectory":"no","sizeBytes":1,"children":[]}])",
             R"([{"id":"a","name":"n","managedPath":"inbox/n","isDirectory":false,"sizeBytes":1,"children":[],"approvedChunks":["@@@="]}])",
             R"({"id":"a"})", "[", "",
         })
        EXPECT_THROW(decodeShareManifest(bad), ShareManifestDecodingError) << bad;
}

// The tree holds files a, c and d (100 + 7 + 3 = 110 bytes) and folders f1 to f4. f1 and f2 are
// implicit and nested, f3 is chosen, and f4 is empty with `isExplicit` unset.
TEST(ShareTree, TotalsPruningAndFileWalks) {
    auto implicitInner = folder("f2", "inner", {file("c", "c.png", 7)}, false);
    auto implicitOuter = folder("f1", "outer", {implicitInner}, false);
    auto chosen = folder("f3", "chosen", {file("d", "d.txt", 3)}, true);
    auto empty = folder("f4", "empty", {});
    std::vector<SharePackageNode> roots{file("a", "a.txt", 100), implicitOuter, chosen, empty};
    auto totals = shareTotals(roots);
    EXPECT_EQ(totals.totalBytes, 110);
    EXPECT_EQ(totals.fileCount, 3);
    EXPECT_EQ(totals.folderCount, 4);
    EXPECT_EQ(empty.totalBytes(), 0);
    EXPECT_EQ(empty.folderCount(), 1);
    EXPECT_EQ(prunedShareRoots(roots, {}), roots);
    // Removing c empties f2, which in turn empties f1, so both go. f3 loses d but stays because it
    // was chosen, and f4 stays although it was already empty. That leaves a, f3 and f4.
    auto pruned = prunedShareRoots(roots, {"c", "d"});
    ASSERT_EQ(pruned.size(), 3u);  // the implicit chain disappears, the chosen folder stays empty
    EXPECT_EQ(pruned[1].id, "f3");
    EXPECT_TRUE(pruned[1].children.empty());
    EXPECT_EQ(shareTotals(pruned).fileCount, 1);
    EXPECT_EQ(prunedShareRoots(roots, {"f3"}), roots);  // folder ids remove nothing
    // Files come in tree order, depth first, with the folders themselves left out.
    EXPECT_EQ(shareFileNodeIDs(roots), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(shareFileNodes({empty}).empty());
    EXPECT_EQ(shareNodeCount(roots), 7);
    // The deepest chain is f1, f2, c, so a root counts as depth 1.
    EXPECT_EQ(shareTreeDepth(roots), 3);
}

TEST(ShareTree, NormalizedPathsAndUniqueNames) {
    // The duplicate collapses and b.txt is covered by its folder inbox/a. inbox/ab stays, since
    // sharing leading characters does not put it below inbox/a. Shorter paths come first, so
    // inbox/c precedes inbox/ab although it was passed later.
    EXPECT_EQ(normalizedSharePaths({"inbox/a/b.txt", "inbox/a", "inbox/a", "inbox/ab", "inbox/c"}),
              (std::vector<std::string>{"inbox/a", "inbox/c", "inbox/ab"}));
    // Names clash regardless of case, and the number goes before the extension.
    EXPECT_EQ(uniqueShareNodeName("Report.pdf", {"report.pdf"}, false), "Report (2).pdf");
    EXPECT_EQ(uniqueShareNodeName("photos", {"photos", "Photos (2)"}, true), "photos (3)");
    // With the last argument true the dots are not read as an extension, so the number follows the
    // whole name. With false, as for Report.pdf, it goes in front of the extension.
    EXPECT_EQ(uniqueShareNodeName("a.b.c", {"A.B.C"}, true), "a.b.c (2)");
    // The taken name is the composed é and the new one is e plus a combining accent. They clash,
    // yet the result keeps the new name's own decomposed bytes.
    EXPECT_EQ(uniqueShareNodeName("e\xCC\x81", {"\xC3\xA9"}, false), "e\xCC\x81 (2)");  // compared composed
    EXPECT_EQ(uniqueShareNodeName("new.txt", {"old.txt"}, false), "new.txt");
}

TEST(ShareTree, MovingAndRemovingNodes) {
    std::vector<SharePackageNode> roots{file("1", "one"), file("2", "two"), file("3", "three")};
    // The flag true places the node after the target, giving 2, 3, 1. The nullopt parent stands
    // for the top level.
    EXPECT_TRUE(moveShareNode(roots, "1", "3", true, std::nullopt));
    EXPECT_EQ(roots[0].id + roots[1].id + roots[2].id, "231");
    EXPECT_FALSE(moveShareNode(roots, "2", "2", false, std::nullopt));
    EXPECT_FALSE(moveShareNode(roots, "2", "3", false, std::nullopt));  // already before it
    EXPECT_FALSE(moveShareNode(roots, "2", "nope", false, std::nullopt));
    EXPECT_FALSE(moveShareNode(roots, "2", "3", false, std::string("1")));  // parent is a file

    auto image = file("img", "x.png");
    image.markdownOwners = std::vector<std::string>{"note"};
    image.isExplicit = false;
    auto holder = folder("h", "holder", {image}, false);
    auto chosen = folder("c", "chosen", {file("k", "keep"), holder}, true);
    // The tree gets a copy of `chosen`, so the second half of the test can start again from the
    // whole folder.
    std::vector<SharePackageNode> tree{chosen};
    auto removed = removeShareNode("img", tree);
    ASSERT_TRUE(removed);
    EXPECT_EQ(tree[0].children.size(), 1u);  // the emptied implicit folder went too
    // The chosen folder survives the removal but is marked incomplete, because it no longer holds
    // everything it was shared with.
    EXPECT_EQ(tree[0].isComplete, std::optional<bool>(false));

    std::vector<SharePackageNode> owned{chosen};
    // The image is not explicit and loses its last owner, so it goes and takes the emptied holder
    // along. "keep" never had an owner and is not touched.
    removeMarkdownOwners({"note"}, owned);
    EXPECT_EQ(owned[0].children.size(), 1u);
}

// The owner goes to the first matching file of every level the search reaches: a match inside an earlier
// folder ends that folder's level, not the levels above it.
TEST(ShareTree, AnOwnerReachesTheFirstMatchOfEachLevel) {
    // All three files have the managedPath inbox/x.png, since `file` ignores the folder around
    // them. That is what gives the search several matches on two levels.
    auto inner = file("inner", "x.png");
    auto outer = file("outer", "x.png");
    auto later = file("later", "x.png");
    std::vector<SharePackageNode> roots{folder("f", "holder", {inner}, true), outer, later};
    addMarkdownOwner("note", "inbox/x.png", roots);
    // The repeated call must not add the owner twice; the comparisons with a one-element list
    // below check that.
    addMarkdownOwner("note", "inbox/x.png", roots);
    const std::vector<std::string> one{"note"};
    EXPECT_EQ(roots[0].children[0].markdownOwners, one);
    EXPECT_EQ(roots[1].markdownOwners, one);
    EXPECT_FALSE(roots[2].markdownOwners);  // the level stopped at its first match
    EXPECT_FALSE(roots[0].markdownOwners);  // a folder never owns
}

TEST(ShareNames, Rules) {
    using Case = SharePackageNameIssue::Case;
    // Turns the outcome into a value: nullopt means the name was accepted, otherwise it is the
    // reason for the refusal.
    auto issue = [](const std::string& name) -> std::optional<Case> {
        try {
            validatedShareName(name);
            return std::nullopt;
        } catch (const SharePackageNameIssue& error) {
            return error.errorCase();
        }
    };
    EXPECT_EQ(validatedShareName("  Holiday Photos\n"), "Holiday Photos");
    // The decomposed accent is returned composed, so one visible name has one stored form.
    EXPECT_EQ(validatedShareName("Cafe\xCC\x81"), "Caf\xC3\xA9");
    EXPECT_EQ(validatedShareName("\xE5\x88\x86\xE4\xBA\xAB 2024"), "\xE5\x88\x86\xE4\xBA\xAB 2024");
    EXPECT_EQ(issue("   "), Case::empty);
    // The last entry holds an ideographic space (U+3000). Its literal is split in two because "b"
    // is a hex digit and would otherwise be read as part of the `\x80` escape.
    for (const char* bad : {"a  b", "a-b", "a.b", "a\tb", "#", "a\xE3\x80\x80" "b"})
        EXPECT_EQ(issue(bad), Case::invalidCharacters) << bad;
    // The "#" refused above is accepted here as part of an emoji, so characters are judged as
    // whole clusters and not scalar by scalar.
    EXPECT_EQ(issue("#\xEF\xB8\x8F\xE2\x83\xA3"), std::nullopt);   // keycap number sign
    EXPECT_EQ(issue("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"), std::nullopt);  // a flag
    // Each emoji takes 4 bytes, so 120 of them are 480 bytes and still valid: the limit counts
    // characters, not bytes.
    std::string emoji120, emoji121;
    for (int i = 0; i < 120; ++i) emoji120 += "\xF0\x9F\x98\x80";
    emoji121 = emoji120 + "\xF0\x9F\x98\x80";
    EXPECT_EQ(issue(emoji120), std::nullopt);
    EXPECT_EQ(issue(emoji121), Case::tooLong);
    // The name is both too long and contains a forbidden hyphen; the length is what gets reported.
    EXPECT_EQ(issue(emoji121 + "-"), Case::tooLong);
    // 120 flags are 120 characters (240 scalars): a valid name, whatever the table stores; 121 are too long.
    std::string flags;
    for (int i = 0; i < 120; ++i) flags += "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
    EXPECT_EQ(issue(flags), std::nullopt);
    EXPECT_EQ(issue(flags + "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"), Case::tooLong);
}

TEST(ShareAccessCodes, AlphabetDistributionAndComparison) {
    const auto& alphabet = shareAccessCodeAlphabet();
    ASSERT_EQ(alphabet.size(), 62u);
    std::map<char, int> counts;
    // 6200 codes of 6 characters are 37,200 draws over 62 characters, 600 for each. The standard
    // deviation is about 24, so the bounds of 400 and 800 are practically never crossed by chance.
    for (int i = 0; i < 6200; ++i) {
        auto code = makeShareAccessCode();
        ASSERT_TRUE(isWellFormedShareAccessCode(code)) << code;
        for (char c : code) counts[c]++;
    }
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts) {
        EXPECT_GT(n, 400) << c;  // expected 600 each
        EXPECT_LT(n, 800) << c;
    }
    EXPECT_TRUE(shareAccessCodesMatch("aB3dE9", "aB3dE9"));
    EXPECT_FALSE(shareAccessCodesMatch("ab3dE9", "aB3dE9"));
    EXPECT_FALSE(shareAccessCodesMatch("aB3dE", "aB3dE9"));
    EXPECT_FALSE(isWellFormedShareAccessCode("abcde"));
    // Six characters is the right length, so this one fails only for the "!" outside the alphabet.
    EXPECT_FALSE(isWellFormedShareAccessCode("abcde!"));
}

// Codes are drawn 16 secure bytes at a time, bytes of 248 and above passed over. When the secure source
// fails no code is made at all (never the rest from a weaker generator), and the error tells the user so.
TEST(ShareAccessCodes, DrawnFromTheSecureSourceOrNotAtAll) {
    using Buffer = std::vector<unsigned char>;
    // Fills the buffer up to 16 bytes with 255, a value the drawing passes over, so only the
    // listed bytes can become characters.
    const auto padded = [](Buffer bytes) {
        bytes.resize(16, 255);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::optional<Buffer>> fills;  // nullopt: that call fails
        std::optional<std::string> code;           // nullopt: ShareRandomSourceError
    };
    // A byte picks the character at its value modulo 62, in the order A–Z, a–z, 0–9. 248 is 4 ×
    // 62, so dropping the bytes from there up keeps all characters equally likely. In the first
    // case 255 and 248 are skipped, 0 gives A, 61 gives 9, 62 gives A, 247 gives 9 (247 − 186 =
    // 61), 250 is skipped, 123 gives 9 and 5 gives F.
    const std::vector<Case> cases = {
        {"high bytes passed over", {padded({255, 248, 0, 61, 62, 247, 250, 123, 5})}, "A9A99F"},
        {"a refill after a buffer of high bytes", {padded({}), padded({1, 2, 3, 4, 5, 6, 7})}, "BCDEFG"},
        {"the code spans two buffers", {padded({26, 27}), padded({52, 53, 54, 55})}, "ab0123"},
        {"the first draw fails", {std::nullopt}, std::nullopt},
        {"a refill fails with half a code", {padded({0, 1, 2}), std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        const auto source = [&](unsigned char* bytes, std::size_t count) {
            EXPECT_EQ(count, 16u) << c.name;
            // A call beyond the listed fills counts as a failed one, so drawing too often shows up
            // as an error and does not read past the vector.
            const auto& fill = calls < c.fills.size() ? c.fills[calls] : std::optional<Buffer>();
            ++calls;
            if (!fill) return false;
            std::copy(fill->begin(), fill->end(), bytes);
            return true;
        };
        if (c.code) {
            EXPECT_EQ(makeShareAccessCode(source), *c.code) << c.name;
        } else {
            EXPECT_THROW(makeShareAccessCode(source), ShareRandomSourceError) << c.name;
        }
        // The exact number of calls shows that no buffer is drawn once the code is complete and
        // that a failed draw is not tried again.
        EXPECT_EQ(calls, c.fills.size()) << c.name;
    }
    const struct {
        const char* language;
        std::string message;
    } messages[] = {
        {"zh-Hans-CN", "无法安全地生成访问密码，没有做任何更改。请稍后再试。"},
        {"zh-Hant-TW", "無法安全地產生存取密碼，沒有做任何變更。請稍後再試。"},
        {"en-US", "No access code could be made securely, so nothing was changed. Please try again later."},
    };
    for (const auto& m : messages) {
        platform::SettingsStore::standard()->set("appLanguage", m.language);
        EXPECT_EQ(L10n::userMessage(ShareRandomSourceError()), m.message) << m.language;
    }
    platform::SettingsStore::standard()->remove("appLanguage");
}

// An image belongs to a note when its markdownOwners hold the note's id. The image i therefore
// moves behind n, while l stands alone because its owner has no review. The ghost has no node in
// the tree and is still listed, so no review gets lost.
TEST(SharePendingReviews, NotesFirstWithTheirImages) {
    auto note = file("n", "note.md");
    auto image = file("i", "pic.png");
    image.markdownOwners = std::vector<std::string>{"n"};
    auto other = file("o", "other.txt");
    auto lone = file("l", "lone.png");
    lone.markdownOwners = std::vector<std::string>{"unreviewed"};
    std::vector<SharePackageNode> roots{other, image, note, lone};
    std::vector<ShareFileReview> reviews{{"o", "other.txt", "r"}, {"i", "pic.png", "r"}, {"n", "note.md", "r"},
                                         {"l", "lone.png", "r"}, {"ghost", "ghost", "r"}};
    auto entries = pendingReviewEntries(reviews, roots);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].review.nodeID, "n");
    EXPECT_TRUE(entries[0].hasLinkedImages);
    EXPECT_EQ(entries[1].review.nodeID, "i");
    EXPECT_EQ(entries[1].parentID, std::optional<std::string>("n"));
    EXPECT_TRUE(entries[1].isLastLinkedImage);
    EXPECT_EQ(entries[2].review.nodeID, "o");
    EXPECT_EQ(entries[3].review.nodeID, "l");
    EXPECT_EQ(entries[4].review.nodeID, "ghost");
    EXPECT_FALSE(entries[4].parentID.has_value());
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// The process may run in a comma-decimal locale (the toolkit adopts the user's); the seconds of an access
// event still use the separator of the interface language.
TEST(ShareAccessEvents, DurationsUseTheInterfaceLanguageSeparator) {
    test::CommaDecimalLocale german;
    // Without a comma locale in force the cases would pass even if the seconds were formatted by
    // the process locale, so the test must not go on.
    ASSERT_TRUE(german.active()) << "the comma-decimal locale could not be set up";
    struct Case {
        const char* language;
        std::int64_t milliseconds;
        std::string ending;
    };
    // The unit is chosen from the raw milliseconds: below 1000 they are shown as they are, below
    // 60,000 as seconds with one decimal, and from there as minutes and seconds. So 59,999 rounds
    // to "60.0 s" without becoming "1:00", 61,500 is cut to "1:01", and an hour stays "60:00".
    const std::vector<Case> cases = {
        {"en-US", 2500, " · 2.5 s"},        {"en-US", 1000, " · 1.0 s"},     {"en-US", 59999, " · 60.0 s"},
        {"en-US", 999, " · 999 ms"},        {"en-US", 61500, " · 1:01"},     {"zh-Hans-CN", 2500, " · 2.5 秒"},
        {"zh-Hant-TW", 12340, " · 12.3 秒"}, {"en-US", 0, " · 0 ms"},         {"en-US", 1500, " · 1.5 s"},
        {"en-US", 60000, " · 1:00"},        {"en-US", 125400, " · 2:05"},    {"zh-Hans-CN", 3600000, " · 60:00"},
    };
    for (const auto& c : cases) {
        platform::SettingsStore::standard()->set("appLanguage", c.language);
        SharePackageAccessEvent event;
        event.eventType = "file_download";
        event.durationMilliseconds = c.milliseconds;
        // Only the ending is compared, since the label before it depends on the language.
        const std::string text = event.detailText();
        EXPECT_TRUE(text.size() >= c.ending.size() && text.ends_with(c.ending))
            << c.language << " " << c.milliseconds << ": " << text;
    }
    platform::SettingsStore::standard()->remove("appLanguage");
}

// The whole detail line of an event: its label, then the bytes sent, then the time taken, each part left
// out when the event has none.
TEST(ShareAccessEvents, DetailTextIsLabelBytesThenDuration) {
    struct Case {
        const char* language;
        const char* eventType;
        std::optional<std::int64_t> bytes;
        std::optional<std::int64_t> milliseconds;
        std::string text;
    };
    // Sizes count in thousands: 3,000,000 bytes are "3 MB", where steps of 1024 would give about
    // 2.9. The word for bytes is translated, while KB and MB stay the same in every language
    // tested here.
    const std::vector<Case> cases = {
        {"en-US", "page_view", std::nullopt, std::nullopt, "Opened share page"},
        {"en-US", "page_view", 2048, 1234, "Opened share page · 2 KB · 1.2 s"},
        {"en-US", "zip_download", 3'000'000, 2500, "Download ZIP · 3 MB · 2.5 s"},
        {"en-US", "zip_download", 3'000'000, std::nullopt, "Download ZIP · 3 MB"},
        {"zh-Hans-CN", "zip_download", 3'000'000, 2500, "下载 ZIP · 3 MB · 2.5 秒"},
        {"zh-Hant-TW", "page_view", 512, 125400, "開啟分享頁面 · 512 位元組 · 2:05"},
    };
    for (const auto& c : cases) {
        platform::SettingsStore::standard()->set("appLanguage", c.language);
        SharePackageAccessEvent event;
        event.eventType = c.eventType;
        event.bytesSent = c.bytes;
        event.durationMilliseconds = c.milliseconds;
        EXPECT_EQ(event.detailText(), c.text) << c.language << " " << c.eventType;
    }
    platform::SettingsStore::standard()->remove("appLanguage");
}

// The time left until a moment, in whole seconds cut toward zero: seconds below a minute, minutes and seconds
// below an hour, then hours and minutes with the seconds dropped; a moment in the past counts as no time.
TEST(ShareRemainingTime, RangesAndTruncation) {
    using namespace std::chrono_literals;
    struct Case {
        const char* language;
        std::chrono::milliseconds ahead;
        std::string text;
    };
    // 59.9 s stays "59 s" because fractions are cut, not rounded up to a minute. 7199 s is 1 h 59
    // min 59 s and loses its seconds, and 26 hours are not turned into a day and two hours.
    const std::vector<Case> cases = {
        {"en-US", 59900ms, "59 s"},
        {"en-US", 60s, "1 min 0 s"},
        {"en-US", 3599s, "59 min 59 s"},
        {"en-US", 3600s, "1 h 0 min"},
        {"en-US", -5min, "0 s"},
        {"en-US", 7199s, "1 h 59 min"},
        {"en-US", 26h + 30s, "26 h 0 min"},
        {"zh-Hans-CN", 61s, "1 分 1 秒"},
    };
    // `remainingText` takes the current moment as an argument, so a fixed one makes the results
    // independent of the clock.
    const ShareTime now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    for (const auto& c : cases) {
        platform::SettingsStore::standard()->set("appLanguage", c.language);
        EXPECT_EQ(remainingText(now + c.ahead, now), c.text) << c.language << " " << c.ahead.count() << " ms";
    }
    platform::SettingsStore::standard()->remove("appLanguage");
}

}  // namespace
}  // namespace tessaril
