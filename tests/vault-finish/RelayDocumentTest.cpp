// The relay document's Markdown form, validation, task changes, owners and three-way merge.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vault/relay/RelayDocument.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {
using assistant::AIJSON;

// Fixture for the relay tests. A test gets a fresh temporary folder, an environment pointed into
// it and an English app language, so stored settings don't leak between tests and texts can be
// compared literally. The two static helpers feed nearly all the tests: sample() gives a valid
// document to spoil or change, and errorCode() turns a refusal into a string that can sit in a
// table.
class RelayDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment must point at the sandbox before the settings store is written, so that
        // the language set next lands in the temporary folder and not in the user's own settings.
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
    }

    // A valid document that the tests copy and then change. Its three tasks cover the shapes that
    // matter: a top-level task with a known owner, a completed child of that task without an
    // owner, and a top-level task whose owner is a free name containing a space. Many tests rely
    // on this order and on these identifiers, so a change here moves their indexes.
    static RelayDocument sample() {
        RelayDocument document;
        document.language = "en";
        document.name = "Launch plan";
        document.revision = 3;
        document.updatedAt = "2026-01-02T03:04:05Z";
        document.goal = "Ship the launch";
        document.requirements = "No weekend work";
        document.progress = "Drafted the outline";
        // The parent is named by identifier, and a child stands after its parent in the flat list.
        // The levels exist only through these links; there is no nested structure.
        document.tasks = {{"Taaaaaaa1", "Write the copy", false, std::nullopt, "Codex"},
                          {"Tbbbbbbb2", "Check the numbers", true, "Taaaaaaa1", ""},
                          {"Tccccccc3", "Review", false, std::nullopt, "Ana Maria"}};
        document.human = "Keep it short";
        document.context = "Outline v2 in the shared folder";
        // The help goes through compactLines first, so the document holds the form that survives
        // being written out and read back.
        document.help = RelayDocument::compactLines(RelayDocument::helpText("en"));
        return document;
    }

    // Runs the body and reports how it ended: the code of a RelayError, or "none" when it returns
    // normally. An exception of another type is not caught, so it fails the test instead of
    // passing for a refusal.
    static std::string errorCode(const std::function<void()>& body) {
        try {
            body();
        } catch (const RelayError& error) {
            return error.code();
        }
        return "none";
    }

    // Declared before the environment, so it is destroyed after it: the variables are released
    // while the folder they point to still exists.
    TempDir sandbox;
    ScopedEnvironment environment;
};

TEST_F(RelayDocumentTest, RenderingParsesBackToTheSameDocumentAndBytes) {
    const RelayDocument document = sample();
    const std::string text = document.markdown();
    // The two spaces after the version number are part of the format: they are a Markdown hard
    // line break, which keeps version and date on separate lines when displayed.
    EXPECT_TRUE(text.starts_with("# AI Relay-Launch plan\n\nVersion: 3  \nUpdated: 2026-01-02T03:04:05Z\n\n## Goal\n"));
    // Shows the three ways a task line is written. A known owner goes in front of the text, a
    // child is indented by four spaces, and a free owner name goes behind the text after a
    // separator, because a name with a space could not be told from the text if it came first. The
    // identifier travels in an HTML comment, invisible in the rendered page.
    EXPECT_NE(text.find("- [ ] @Codex Write the copy <!-- tessaril-ai-task:Taaaaaaa1 -->\n"
                        "    - [x] Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n"
                        "- [ ] Review \xC2\xB7 @Ana Maria <!-- tessaril-ai-task:Tccccccc3 -->"),
              std::string::npos);
    const RelayDocument parsed = RelayDocument::parse(text, "en", false);
    EXPECT_EQ(parsed, document);
    // Equal documents alone would not prove this: writing the parsed document again must give the
    // same bytes, since the read token is computed from the text and would change with any stray
    // blank or line break.
    EXPECT_EQ(parsed.markdown(), text);
    EXPECT_EQ(RelayDocument::readToken(parsed.markdown()), RelayDocument::readToken(text));
    // "\r\n" line endings read the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(RelayDocument::parse(crlf, "en", false), document);
}

TEST_F(RelayDocumentTest, EmptySectionsAndLegacyOrder) {
    RelayDocument document = sample();
    document.progress.clear();
    document.human.clear();
    document.context.clear();
    const std::string text = document.markdown();
    // An empty section keeps its heading, followed by one blank line and the next heading.
    // Headings are not dropped, because the reader expects the full set of them.
    EXPECT_NE(text.find("## Current progress\n\n## Tasks"), std::string::npos);
    EXPECT_TRUE(text.ends_with("## Compressed context\n\n"));
    EXPECT_EQ(RelayDocument::parse(text, "en", false), document);

    // Context before help (the older order) parses; the next rendering writes help first.
    const std::string legacy = "# AI Relay-Old\nVersion: 1\nUpdated: x\n## Goal\nG\n## Requirements\n## Current progress\n"
                               "## Tasks\n## Human notes\nextra paragraph\n## Compressed context\nC\n## How to use\nH\n";
    // The legacy text also has no blank lines and the date "x", so neither the blank lines nor a
    // real date is required for reading. Sections are found by their headings: "C" ends up in
    // context although it stands before the help.
    const RelayDocument old = RelayDocument::parse(legacy, "en", false);
    EXPECT_EQ(old.context, "C");
    EXPECT_EQ(old.human, "extra paragraph");
    EXPECT_LT(old.markdown().find("## How to use"), old.markdown().find("## Compressed context"));
}

TEST_F(RelayDocumentTest, ParsingRefusals) {
    const std::string good = sample().markdown();
    // Changes the first place where the text occurs. The text looked for must be present in the
    // sample: otherwise find gives npos and replace throws std::out_of_range, which ends the test.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        std::string language;
        std::string code;
    };
    // Each row is one defect in a text that otherwise reads well. The first row has no defect at
    // all and is refused for its language code alone. The indentation rows try two spaces, a tab,
    // and eight spaces, which would skip a level below a top-level task. The last row is one byte
    // over the limit of 131,072.
    const std::vector<Case> cases{
        {good, "fr", "tooLarge"},
        {"x" + good, "en", "structure"},
        {replaced("## Goal", "##  Goal"), "en", "structure"},
        {replaced("Version: 3", "Version: 3a"), "en", "structure"},
        {replaced("Updated: 2026-01-02T03:04:05Z", "Updated: 2026\nthird line"), "en", "structure"},
        {replaced("Ship the launch", "Ship\n```\nopen fence"), "en", "structure"},
        {replaced("    - [x] Check", "  - [x] Check"), "en", "tasks"},
        {replaced("    - [x] Check", "\t- [x] Check"), "en", "tasks"},
        {replaced("    - [x] Check", "        - [x] Check"), "en", "tasks"},
        {replaced("- [ ] @Codex", "* [ ] @Codex"), "en", "tasks"},
        {replaced(" <!-- tessaril-ai-task:Taaaaaaa1 -->", ""), "en", "tasks"},
        {replaced("No weekend work", "No weekend work\n## Tasks"), "en", "structure"},
        {replaced("No weekend work", "No weekend work\n## \xE4\xBB\xBB\xE5\x8A\xA1"), "en", "structure"},
        {std::string(131'073, 'a'), "en", "tooLarge"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(errorCode([&] { RelayDocument::parse(item.text, item.language, false); }), item.code) << item.text;
    }
}

TEST_F(RelayDocumentTest, TaskIdentifiersAreRepairedAndLegacyPrefixesRead) {
    std::string text = sample().markdown();
    // 36 is the length of the whole marker with the blank in front of it: 1 for the blank, 26 for
    // the comment signs, blanks and label, and 9 for the identifier. Afterwards the first task has
    // no identifier.
    text.replace(text.find(" <!-- tessaril-ai-task:Taaaaaaa1 -->"), 36, "");
    // The second task now carries the identifier of the third, so the text holds a duplicate
    // besides the missing one.
    text.replace(text.find("Tbbbbbbb2"), 9, "Tccccccc3");
    // The last argument asks for repair. With false, as in the refusal cases, a missing marker is
    // the error "tasks" instead.
    const RelayDocument repaired = RelayDocument::parse(text, "en", true);
    ASSERT_EQ(repaired.tasks.size(), 3u);
    EXPECT_EQ(repaired.tasks[0].id.size(), 9u);
    EXPECT_EQ(repaired.tasks[0].id[0], 'T');
    EXPECT_NE(repaired.tasks[0].id, "Taaaaaaa1");
    // The parent link comes from the indentation, not from anything written in the child's line.
    // That is why the child can point to an identifier that was only made up during this parse.
    EXPECT_EQ(repaired.tasks[1].parentID, repaired.tasks[0].id);
    // Of two tasks with the same identifier the earlier one keeps it and the later one gets a new
    // one, even though here the later one had it first.
    EXPECT_EQ(repaired.tasks[1].id, "Tccccccc3");
    EXPECT_NE(repaired.tasks[2].id, "Tccccccc3");

    auto [legacyID, legacyText] = RelayDocument::extractTaskID("TABCDEF12: Do it", true);
    EXPECT_EQ(legacyID, "TABCDEF12");
    EXPECT_EQ(legacyText, "Do it");
    // With both forms present the marker wins, and the old prefix stays in the text as ordinary
    // words. Only one of the two blanks before the marker belongs to it, so the text keeps a blank
    // at its end.
    auto [markerID, markerText] = RelayDocument::extractTaskID("TABCDEF12: Do it  <!-- tessaril-ai-task:X_1 -->", true);
    EXPECT_EQ(markerID, "X_1");
    EXPECT_EQ(markerText, "TABCDEF12: Do it ");
    // Without a blank before it the comment is not taken as a marker, so no identifier is found.
    EXPECT_FALSE(RelayDocument::extractTaskID("Do it<!-- tessaril-ai-task:X_1 -->", true).first);
    EXPECT_FALSE(RelayDocument::extractTaskID("TABCDEF12: Do it", false).first);
}

TEST_F(RelayDocumentTest, ValidationLimits) {
    // Applies one change to a fresh sample and returns the code of its validation, so the cases do
    // not build on each other.
    auto codeWith = [&](const std::function<void(RelayDocument&)>& change) {
        RelayDocument document = sample();
        change(document);
        return errorCode([&] { document.validate(); });
    };
    // Limits are tried in pairs where possible: the last accepted value gives "none", the next one
    // the error. For the name these are 120 and 121 characters.
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.name = std::string(120, 'n'); }), "none");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.name = std::string(121, 'n'); }), "invalid");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.name = "a:b"; }), "invalid");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.revision = 0; }), "invalid");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.revision = 2'000'000'001; }), "invalid");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.goal = " \n "; }), "invalid");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.context = std::string(16'384, 'c'); }), "none");
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.context = std::string(16'385, 'c'); }), "tooLarge");
    // Blanks around a line do not hide a heading. Written into the file, such a line would start a
    // new section in the middle of the notes and break the next read.
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.human = "a\n  ## Goal  \nb"; }), "structure");
    EXPECT_EQ(codeWith([](RelayDocument& d) {
                  d.tasks.clear();
                  for (int i = 0; i < 201; ++i) d.tasks.push_back({"T" + std::to_string(i), "t", false, std::nullopt, ""});
              }),
              "tooLarge");
    // Builds a single line of descent in which every task is the child of the one before. chain(3)
    // gives L0 at the top, L1 under L0 and L2 under L1; nine levels are the most a document may
    // have.
    auto chain = [](int levels) {
        return [levels](RelayDocument& d) {
            d.tasks.clear();
            for (int i = 0; i < levels; ++i)
                d.tasks.push_back({"L" + std::to_string(i), "t", false,
                                   i ? std::optional<std::string>("L" + std::to_string(i - 1)) : std::nullopt, ""});
        };
    };
    EXPECT_EQ(codeWith(chain(9)), "none");
    EXPECT_EQ(codeWith(chain(10)), "tasks");
    // The new parent exists but stands later in the list. A parent has to come before its
    // children, because the written form expresses the link by indenting below an earlier line.
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.tasks[1].parentID = "Tccccccc3"; }), "tasks");
    // The text contains the separator and at sign that mark a free owner. Written and read back,
    // it would become the text "a" with the owner "b", so it is refused beforehand.
    EXPECT_EQ(codeWith([](RelayDocument& d) { d.tasks[0].text = "a \xC2\xB7 @b"; }), "tasks");
    // No single field is over its limit here, and 200 tasks are allowed, but the sum is too large:
    // 16,000 + 16,000 + 3 x 8,000 is 56,000 bytes, and 200 texts of 400 add 80,000. That makes
    // 136,000 bytes before headings and markers, against 131,072.
    EXPECT_EQ(codeWith([](RelayDocument& d) {
                  d.human = std::string(16'000, 'h');
                  d.context = std::string(16'000, 'c');
                  d.goal = std::string(8'000, 'g');
                  d.requirements = std::string(8'000, 'r');
                  d.progress = std::string(8'000, 'p');
                  d.tasks.clear();
                  for (int i = 0; i < 200; ++i)
                      d.tasks.push_back({"T" + std::to_string(i), std::string(400, 't'), false, std::nullopt, ""});
              }),
              "tooLarge");
}

// Field limits count characters, whatever their UTF-8 size: each field takes its limit in three-byte
// characters, is written and read back, and one character more is refused. The whole stored text keeps its
// limit in bytes.
TEST_F(RelayDocumentTest, FieldLimitsCountCharactersAndTheWholeTextCountsBytes) {
    const std::string han = "\xE4\xB8\xAD";
    auto repeated = [](const std::string& piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += piece;
        return text;
    };
    struct Row {
        const char* what;
        std::function<void(RelayDocument&, int)> set;
        int limit;
        std::string code;
    };
    // With a limit counted in bytes these rows would fail far earlier: 16,384 bytes hold only
    // 5,461 such characters. The largest row takes 49,152 bytes, which leaves room below the limit
    // for the whole text. The code depends on the field: "invalid" for the name, "tasks" for
    // anything inside a task, "tooLarge" for the sections.
    const std::vector<Row> rows{
        {"name", [&](RelayDocument& d, int n) { d.name = repeated(han, n); }, 120, "invalid"},
        {"goal", [&](RelayDocument& d, int n) { d.goal = repeated(han, n); }, 8192, "tooLarge"},
        {"requirements", [&](RelayDocument& d, int n) { d.requirements = repeated(han, n); }, 8192, "tooLarge"},
        {"progress", [&](RelayDocument& d, int n) { d.progress = repeated(han, n); }, 8192, "tooLarge"},
        {"human", [&](RelayDocument& d, int n) { d.human = repeated(han, n); }, 16384, "tooLarge"},
        {"context", [&](RelayDocument& d, int n) { d.context = repeated(han, n); }, 16384, "tooLarge"},
        {"task text", [&](RelayDocument& d, int n) { d.tasks[0].text = repeated(han, n); }, 2048, "tasks"},
        {"task owner", [&](RelayDocument& d, int n) { d.tasks[2].owner = repeated(han, n); }, 120, "tasks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RelayDocument fits = sample();
        row.set(fits, row.limit);
        EXPECT_EQ(errorCode([&] { fits.validate(); }), "none");
        const std::string stored = fits.markdown();
        RelayDocument read;
        EXPECT_EQ(errorCode([&] { read = RelayDocument::parse(stored, "en", false); }), "none");
        EXPECT_EQ(read.markdown(), stored);
        RelayDocument over = sample();
        row.set(over, row.limit + 1);
        EXPECT_EQ(errorCode([&] { over.validate(); }), row.code);
        // The same limit holds on reading, so a file edited outside the program cannot bring in a
        // field that could not be saved again.
        EXPECT_EQ(errorCode([&] { RelayDocument::parse(over.markdown(), "en", false); }), row.code);
    }
    // Every field within its characters, but the text past 131,072 bytes: refused, on write and on read.
    RelayDocument wide = sample();
    // Five fields at their exact limits: 3 x 8,192 + 2 x 16,384 is 57,344 characters, or 172,032
    // bytes at three bytes each.
    wide.goal = repeated(han, 8192);
    wide.requirements = repeated(han, 8192);
    wide.progress = repeated(han, 8192);
    wide.context = repeated(han, 16384);
    wide.human = repeated(han, 16384);
    ASSERT_GT(wide.markdown().size(), 131'072u);
    EXPECT_EQ(errorCode([&] { wide.validate(); }), "tooLarge");
    EXPECT_EQ(errorCode([&] { RelayDocument::parse(wide.markdown(), "en", false); }), "tooLarge");
}

TEST_F(RelayDocumentTest, OwnersAreCanonical) {
    // Known owners are matched without regard to case or outer blanks, and aliases become the one
    // stored name. An unknown name is only trimmed, as "Someone" shows below.
    EXPECT_EQ(canonicalRelayOwner("  claude code "), "Claude");
    EXPECT_EQ(canonicalRelayOwner("doubao"), "\xE8\xB1\x86\xE5\x8C\x85");
    EXPECT_EQ(canonicalRelayOwner(" Someone "), "Someone");
    // The result is the owner first and the remaining text second. Both written forms are
    // understood, and the owner comes back in canonical form, so "@chatgpt" at the end gives
    // "Codex".
    EXPECT_EQ(splitRelayOwnerPrefix("@Codex  words"), (std::pair<std::string, std::string>{"Codex", "words"}));
    EXPECT_EQ(splitRelayOwnerPrefix("words \xC2\xB7 @chatgpt"), (std::pair<std::string, std::string>{"Codex", "words"}));
    // An at sign with no name directly behind it is not an owner, and the text stays whole.
    EXPECT_EQ(splitRelayOwnerPrefix("@ words"), (std::pair<std::string, std::string>{"", "@ words"}));
    EXPECT_EQ(relayTaskDisplayText("t", "codex"), "@Codex t");
    EXPECT_EQ(relayTaskDisplayText("t", "Ana Maria"), "t \xC2\xB7 @Ana Maria");
    EXPECT_EQ(relayOwnerTitle("doubao"), "\xE8\xB1\x86\xE5\x8C\x85 / Doubao");
    // An unknown owner is returned exactly as given, blanks included; unlike canonicalRelayOwner,
    // the title function does not trim it.
    EXPECT_EQ(relayOwnerTitle(" x "), " x ");
    EXPECT_TRUE(isKnownRelayOwner("WORKBUDDY"));
    ASSERT_EQ(relayOwnerCompletionCandidates("cl", std::nullopt).size(), 1u);
    // The second argument narrows the choice to the listed owners, and aliases work there too. An
    // empty list therefore offers nobody, which is different from std::nullopt, where no list
    // restricts the choice.
    EXPECT_EQ(relayOwnerCompletionCandidates("", std::vector<std::string>{"chatgpt"}).front().owner, "Codex");
    EXPECT_TRUE(relayOwnerCompletionCandidates("", std::vector<std::string>{}).empty());
}

TEST_F(RelayDocumentTest, TaskChanges) {
    auto apply = [](RelayDocument& document, AIJSON::Array changes) { document.applyTaskChanges(changes); };
    RelayDocument document = sample();
    // A child lands after its parent's last descendant.
    apply(document, {AIJSON::object({{"operation", "create"}, {"text", "@Codex child"}, {"parent_id", "Taaaaaaa1"},
                                     {"owner", "chatgpt"}})});
    // The new task sits at index 2, behind the existing child and before the next top-level task.
    // Its text prefix and its owner field name the same owner, "Codex" and the alias "chatgpt", so
    // they do not contradict each other; the prefix is removed from the text.
    ASSERT_EQ(document.tasks.size(), 4u);
    EXPECT_EQ(document.tasks[2].text, "child");
    EXPECT_EQ(document.tasks[2].owner, "Codex");
    EXPECT_EQ(document.tasks[2].parentID, "Taaaaaaa1");
    // The identifier is generated, so it has to be taken from the result for the move case below.
    const std::string child = document.tasks[2].id;

    struct Refused {
        AIJSON change;
    };
    // Reasons in order: prefix and owner field disagree; an owner of two words; an owner with its
    // at sign, on create and on update; a create that brings its own identifier; an operation that
    // does not exist; a move below the task's own descendant, which would close a loop; a move to
    // the top level before a task that is not at the top level; and an unknown identifier.
    const std::vector<AIJSON> refused{
        AIJSON::object({{"operation", "create"}, {"text", "@Codex x"}, {"owner", "WorkBuddy"}}),
        AIJSON::object({{"operation", "create"}, {"text", "x"}, {"owner", "two words"}}),
        AIJSON::object({{"operation", "create"}, {"text", "x"}, {"owner", "@Codex"}}),
        AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"owner", "@Codex"}}),
        AIJSON::object({{"operation", "create"}, {"text", "x"}, {"task_id", "T1"}}),
        AIJSON::object({{"operation", "complete"}, {"task_id", "Taaaaaaa1"}}),
        AIJSON::object({{"operation", "move"}, {"task_id", "Taaaaaaa1"}, {"parent_id", child}}),
        AIJSON::object({{"operation", "move"}, {"task_id", "Tccccccc3"}, {"parent_id", nullptr},
                        {"before_id", "Tbbbbbbb2"}}),
        AIJSON::object({{"operation", "update"}, {"task_id", "missing"}}),
    };
    for (const auto& change : refused) {
        RelayDocument copy = document;
        EXPECT_EQ(errorCode([&] { apply(copy, {change}); }), "tasks") << change.sortedJSONString();
    }
    // Accepted single changes and the task they leave (each on a copy whose first task is owned by
    // "chatgpt", an alias not yet in canonical form).
    struct Accepted {
        const char* what;
        AIJSON change;
        // New tasks without a parent go to the end of the list, so the create rows look at the
        // last task and the update rows at the first.
        bool last;  // the task looked at: the last one (else the first)
        const char* text;
        const char* owner;
        bool completed;
    };
    const Accepted accepted[] = {
        {"a completion that is the number 1 creates an open task",
         AIJSON::object({{"operation", "create"}, {"text", "new"}, {"completed", 1}}), true, "new", "", false},
        {"a completion true creates a done task",
         AIJSON::object({{"operation", "create"}, {"text", "new"}, {"completed", true}}), true, "new", "", true},
        {"a plain new text keeps the current owner in canonical form",
         AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"text", "Rewrite the copy"}}), false,
         "Rewrite the copy", "Codex", false},
        {"a new text in the older owner form takes that owner",
         AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"text", "Rewrite \xC2\xB7 @claude code"}}),
         false, "Rewrite", "Claude", false},
    };
    for (const auto& c : accepted) {
        RelayDocument copy = document;
        // The alias is put in directly, past the canonical form, to show that an update of the
        // text alone also brings the stored owner into that form.
        copy.tasks.front().owner = "chatgpt";
        apply(copy, {c.change});
        const RelayDocument::TaskItem& task = c.last ? copy.tasks.back() : copy.tasks.front();
        EXPECT_EQ(task.text, c.text) << c.what;
        EXPECT_EQ(task.owner, c.owner) << c.what;
        EXPECT_EQ(task.completed, c.completed) << c.what;
    }

    // A task is one line: any line break in a text or an owner is an unacceptable task.
    for (const std::string separator : {"\n", "\r", "\r\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        // All three ways a line break could enter are tried with each separator: the text of a new
        // task, a new text and a new owner. A break in any of them would split the task's line
        // when the document is written.
        for (const AIJSON& change :
             {AIJSON::object({{"operation", "create"}, {"text", "one" + separator + "two"}}),
              AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"text", "one" + separator + "two"}}),
              AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"owner", "Ann" + separator + "B"}})}) {
            RelayDocument copy = document;
            EXPECT_EQ(errorCode([&] { apply(copy, {change}); }), "tasks") << change.sortedJSONString();
        }
    }

    // Updates: a non-bool completion changes nothing; an empty owner clears; a prefix sets the owner.
    apply(document, {AIJSON::object({{"operation", "update"}, {"task_id", "Tccccccc3"}, {"completed", "true"}}),
                     AIJSON::object({{"operation", "update"}, {"task_id", "Taaaaaaa1"}, {"owner", ""}}),
                     AIJSON::object({{"operation", "update"}, {"task_id", "Tbbbbbbb2"},
                                     {"text", "@\xE8\xB1\x86\xE5\x8C\x85 recheck"}})});
    // The list is now Taaaaaaa1, Tbbbbbbb2, the created child and Tccccccc3, so index 3 is the
    // task that got the string "true". Only a JSON true completes a task.
    EXPECT_FALSE(document.tasks[3].completed);
    EXPECT_EQ(document.tasks[0].owner, "");
    EXPECT_EQ(document.tasks[0].text, "Write the copy");
    EXPECT_EQ(document.tasks[1].owner, "\xE8\xB1\x86\xE5\x8C\x85");
    EXPECT_EQ(document.tasks[1].text, "recheck");

    // Move to the end at top level, then delete a subtree.
    apply(document, {AIJSON::object({{"operation", "move"}, {"task_id", "Taaaaaaa1"}, {"parent_id", nullptr}})});
    // The two children moved along with their parent, which gives Tccccccc3, Taaaaaaa1, Tbbbbbbb2
    // and the created child. The delete that follows removes the last three together.
    EXPECT_EQ(document.tasks.front().id, "Tccccccc3");
    EXPECT_EQ(document.tasks[1].id, "Taaaaaaa1");
    apply(document, {AIJSON::object({{"operation", "delete"}, {"task_id", "Taaaaaaa1"}})});
    ASSERT_EQ(document.tasks.size(), 1u);
    EXPECT_EQ(document.tasks.front().id, "Tccccccc3");
}

TEST_F(RelayDocumentTest, MergeOfHumanEdits) {
    const RelayDocument base = sample();
    RelayDocument mine = base;
    RelayDocument theirs = base;
    mine.goal = "Ship the launch on time";
    theirs.progress = "Copy written";
    theirs.revision = 4;
    // Both sides change the same task, but different fields of it. The merge compares field by
    // field, so the reopened state and the new text are both kept.
    mine.tasks[1].completed = false;
    theirs.tasks[1].text = "Check all numbers";
    RelayDocument merged = RelayDocument::mergeEdits(base, mine, theirs);
    EXPECT_EQ(merged.goal, "Ship the launch on time");
    EXPECT_EQ(merged.progress, "Copy written");
    // The revision comes from their side, the version already stored, and not from the edited
    // copy, which still says 3.
    EXPECT_EQ(merged.revision, 4);
    EXPECT_EQ(merged.tasks[1].text, "Check all numbers");
    EXPECT_FALSE(merged.tasks[1].completed);

    RelayDocument clash = base;
    clash.goal = "Another goal";
    RelayDocument theirGoal = base;
    theirGoal.goal = "Their goal";
    // Both sides changed one field to different values. There is no preference for a side: the
    // merge stops and leaves the decision to the user.
    EXPECT_EQ(errorCode([&] { RelayDocument::mergeEdits(base, clash, theirGoal); }), "manualConflict");

    // Deleted on one side, changed on the other.
    RelayDocument deleted = base;
    deleted.tasks.pop_back();
    RelayDocument changed = base;
    changed.tasks.back().completed = true;
    EXPECT_EQ(errorCode([&] { RelayDocument::mergeEdits(base, deleted, changed); }), "manualConflict");
    // Deleted on one side, untouched on the other.
    EXPECT_EQ(RelayDocument::mergeEdits(base, deleted, base).tasks.size(), 2u);
    // Both sides added tasks.
    RelayDocument addedMine = base;
    addedMine.tasks.push_back({"Tmine0001", "m", false, std::nullopt, ""});
    RelayDocument addedTheirs = base;
    addedTheirs.tasks.push_back({"Ttheirs01", "t", false, std::nullopt, ""});
    // Either addition alone would merge, but with both the two lists differ from the base and from
    // each other, and no order can be derived.
    EXPECT_EQ(errorCode([&] { RelayDocument::mergeEdits(base, addedMine, addedTheirs); }), "manualConflict");
    EXPECT_EQ(RelayDocument::mergeEdits(base, mine, addedTheirs).tasks.back().id, "Ttheirs01");

    // The order of the tasks: every side's list of identifiers against base's. The four tasks here are all
    // at the top level, so any order is a valid list.
    RelayDocument flat = base;
    // Swapping the first two tasks would otherwise put a child before its parent, which is not a
    // valid list.
    flat.tasks[1].parentID.reset();
    flat.tasks.push_back({"Tddddddd4", "Announce", false, std::nullopt, ""});
    const auto swap = [](std::size_t first) {
        return [first](RelayDocument& document) { std::swap(document.tasks[first], document.tasks[first + 1]); };
    };
    const auto insert = [](std::size_t at, const char* id) {
        return [at, id](RelayDocument& document) {
            document.tasks.insert(document.tasks.begin() + static_cast<std::ptrdiff_t>(at),
                                  {id, "added", false, std::nullopt, ""});
        };
    };
    const auto untouched = [](RelayDocument&) {};
    struct Order {
        const char* what;
        std::function<void(RelayDocument&)> mine;
        std::function<void(RelayDocument&)> theirs;
        std::vector<std::string> ids;  // empty: the merge clashes
    };
    // The rule behind the rows: if one side left the list of identifiers alone, the other side's
    // list is taken; if both made the same list, that one; otherwise it is a conflict. The last
    // row shows that this looks at whole lists: an insert at the front and a swap at the end do
    // not overlap, yet they still clash.
    const Order orders[] = {
        {"both reordered differently", swap(0), swap(2), {}},
        {"both made the same reorder", swap(0), swap(0), {"Tbbbbbbb2", "Taaaaaaa1", "Tccccccc3", "Tddddddd4"}},
        {"only the user reordered", swap(0), untouched, {"Tbbbbbbb2", "Taaaaaaa1", "Tccccccc3", "Tddddddd4"}},
        {"only the assistant reordered", untouched, swap(2), {"Taaaaaaa1", "Tbbbbbbb2", "Tddddddd4", "Tccccccc3"}},
        {"only the user added a task", insert(1, "Tmine0001"), untouched,
         {"Taaaaaaa1", "Tmine0001", "Tbbbbbbb2", "Tccccccc3", "Tddddddd4"}},
        {"only the assistant added a task", untouched, insert(2, "Ttheirs01"),
         {"Taaaaaaa1", "Tbbbbbbb2", "Ttheirs01", "Tccccccc3", "Tddddddd4"}},
        {"the user added a task and the assistant reordered", insert(0, "Tmine0001"), swap(2), {}},
    };
    for (const auto& c : orders) {
        RelayDocument ours = flat;
        c.mine(ours);
        // None of the user's changes moves the last task, so this is Tddddddd4 in every row.
        ours.tasks.back().completed = true;  // a field edit of the user's that must survive
        RelayDocument other = flat;
        c.theirs(other);
        other.progress = "Copy written";
        if (c.ids.empty()) {
            EXPECT_EQ(errorCode([&] { RelayDocument::mergeEdits(flat, ours, other); }), "manualConflict") << c.what;
            continue;
        }
        const RelayDocument result = RelayDocument::mergeEdits(flat, ours, other);
        std::vector<std::string> ids;
        for (const auto& task : result.tasks) ids.push_back(task.id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(result.progress, "Copy written") << c.what;
        // Looked up by identifier, because the assistant's reorder can put this task in another
        // place of the result.
        const std::string& edited = ours.tasks.back().id;
        for (const auto& task : result.tasks)
            if (task.id == edited) EXPECT_TRUE(task.completed) << c.what;
    }

    RelayDocument layout = base;
    layout.revision = 9;
    layout.updatedAt = "";
    layout.help = "  " + base.help;
    // Revision, date and help do not count as content, so two documents that differ just in these
    // are the same to this comparison. An owner does count, as the next check shows.
    EXPECT_TRUE(layout.hasSameContent(base));
    layout.tasks[0].owner = "Claude";
    EXPECT_FALSE(layout.hasSameContent(base));

    const AIJSON projection = base.readProjection("item-1", "token");
    EXPECT_EQ(projection.value("version"), AIJSON(3));
    EXPECT_TRUE(projection.value("tasks").arrayValue()->front().value("parent_id").isNull());
    EXPECT_FALSE(projection.hasMember("help"));
    // The exact number of members guards the projection: a member added or dropped has to be
    // reflected here.
    EXPECT_EQ(projection.objectValue()->size(), 12u);
}

TEST_F(RelayDocumentTest, ExampleTasksInTheRelaysLanguage) {
    struct Case {
        const char* language;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"en_GB", "Read the goal and requirements and propose a plan", "Review the plan and list open questions"},
        {"zh_CN", "阅读目标和要求并提出计划", "审阅计划并列出待定问题"},
        {"ZH-hk", "閱讀目標和要求並提出計畫", "審閱計畫並列出待定問題"},
    };
    for (const auto& c : cases) {
        // One example given to another owner.
        const AIJSON one = relayExampleTaskChange(1, "Claude", c.language);
        // The owner travels in its own member and the text has no prefix, so the same example can
        // be given to any owner.
        EXPECT_EQ(one, AIJSON::object({{"operation", "create"}, {"owner", "Claude"}, {"text", c.second}})) << c.language;
        EXPECT_EQ(relayExampleTaskChange(0, "Kimi", c.language),
                  AIJSON::object({{"operation", "create"}, {"owner", "Kimi"}, {"text", c.first}}))
            << c.language;
        // Both, as a new relay is seeded with them.
        RelayDocument document = sample();
        document.tasks.clear();
        document.applyTaskChanges(relayExampleTaskChanges(c.language));
        ASSERT_EQ(document.tasks.size(), 2u) << c.language;
        EXPECT_EQ(document.tasks[0].owner, "Codex");
        EXPECT_EQ(document.tasks[0].text, c.first);
        EXPECT_EQ(document.tasks[1].owner, "豆包");
        EXPECT_EQ(document.tasks[1].text, c.second);
    }
    EXPECT_THROW(relayExampleTaskChange(2, "Codex", "en"), std::out_of_range);
}

TEST_F(RelayDocumentTest, ErrorTextsAndReadToken) {
    EXPECT_EQ(RelayError("requestReuse").localizedDescription(), "This request id was already used with other values.");
    // An unknown code gets the text of "invalid", so an error never shows up without a message.
    EXPECT_EQ(RelayError("whatever").localizedDescription(), RelayError("invalid").localizedDescription());
    EXPECT_EQ(RelayDocument::readToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The token covers the exact text: a final line break alone is enough to change it.
    EXPECT_NE(RelayDocument::readToken("a"), RelayDocument::readToken("a\n"));
    EXPECT_EQ(RelayDocument::localizedHeading("instructions", "en"), RelayDocument::helpText("en"));
    EXPECT_EQ(RelayDocument::localizedHeading("prefix", "zh_TW"), RelayDocument::localizedHeading("prefix", "zh-Hant"));
    EXPECT_TRUE(RelayDocument::helpText("en").starts_with("An AI relay"));
}

// Each language code reads one of the three tables; the help starts with the intro and has its two titles.
TEST_F(RelayDocumentTest, LanguageCodesChooseOneOfThreeTables) {
    struct Case {
        const char* code;
        const char* table;
    };
    // Codes are matched without regard to case, and an underscore counts as a hyphen. Taiwan, Hong
    // Kong or an explicit Hant choose the traditional table, other Chinese codes the simplified
    // one, and everything else, the empty code included, English.
    const Case cases[] = {
        {"zh_TW", "zh-Hant"}, {"zh-Hant-TW", "zh-Hant"}, {"zh-hk", "zh-Hant"}, {"ZH-HANT", "zh-Hant"},
        {"zh", "zh-Hans"},    {"zh-Hans-CN", "zh-Hans"}, {"zh-SG", "zh-Hans"}, {"en-GB", "en"},
        {"ja", "en"},         {"", "en"},
    };
    // If two tables had the same help, the comparisons below could pass with the wrong table
    // chosen.
    ASSERT_NE(RelayDocument::helpText("en"), RelayDocument::helpText("zh-Hans"));
    ASSERT_NE(RelayDocument::helpText("zh-Hans"), RelayDocument::helpText("zh-Hant"));
    for (const auto& c : cases) {
        EXPECT_EQ(relayTableLanguage(c.code), c.table) << c.code;
        EXPECT_EQ(RelayDocument::helpText(c.code), RelayDocument::helpText(c.table)) << c.code;
        for (const auto& key : RelayDocument::sectionKeys())
            EXPECT_EQ(RelayDocument::localizedHeading(key, c.code), RelayDocument::localizedHeading(key, c.table))
                << c.code << " " << key;
    }
    for (const std::string language : {"en", "zh-Hans", "zh-Hant"}) {
        const std::string help = RelayDocument::helpText(language);
        EXPECT_EQ(RelayDocument::localizedHeading("instructions", language), help) << language;
        EXPECT_EQ(RelayDocument::localizedHeading("no such key", language), help) << language;
        std::vector<std::string> titles;
        // Walks through the lines that end in a line break and collects those starting with a
        // number sign; a last line without a break is not looked at.
        std::size_t start = 0;
        for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
            if (help.compare(start, 1, "#") == 0) titles.push_back(help.substr(start, end - start));
        ASSERT_EQ(titles.size(), 2u) << language;
        for (const auto& title : titles) EXPECT_TRUE(title.starts_with("### ")) << title;
        EXPECT_FALSE(help.starts_with("#")) << language;
    }
}

// Runs in a fresh process whose resources hold one English table without any relay heading and with a
// help detail holding a bar and line breaks; answers 0 when every check holds.
int relayHelpWithAReducedTable() {
    TempDir resources;
    // The backslashes are doubled so that the strings file itself holds the escapes for carriage
    // return and line feed, which become real line breaks when the table is read.
    writeFile(resources / "en.lproj/Localizable.strings",
              "\"ai.relayHelp.intro\" = \"Intro\";\n"
              "\"ai.relayHelp.create.detail\" = \"left | right\\r\\nnext\\nlast\";\n");
    setenv("TESSARIL_RESOURCES_DIR", resources.path().c_str(), 1);
    int failures = 0;
    // Notes a failed check and carries on, so one run shows all of them. Test expectations failing
    // in the child process would not reach the parent; the exit code and the error output do.
    const auto check = [&](bool holds, const std::string& what) {
        if (!holds) {
            std::cerr << "failed: " << what << "\n";
            ++failures;
        }
    };
    // A key missing from the table reads as the key itself, so a heading is never empty and can
    // still be found when parsing.
    check(RelayDocument::localizedHeading("prefix", "en") == "relay.prefix", RelayDocument::localizedHeading("prefix", "en"));
    check(RelayDocument::localizedHeading("goal", "en") == "relay.goal", RelayDocument::localizedHeading("goal", "en"));
    const std::string row = RelayDocument::helpTableRow("create", "en");
    // The detail must stay inside one table cell: the bar is escaped, and each line break becomes
    // one <br>, with a carriage return and line feed counted as a single break.
    check(row == "| ai.relayHelp.create.title | left \\| right<br>next<br>last |", row);
    // The table: a header, the rule and nine rows, each of two cells.
    const std::string help = RelayDocument::helpText("en");
    check(help.starts_with("Intro\n### "), help);
    int tableLines = 0;
    std::size_t start = 0;
    for (std::size_t end = 0; start <= help.size(); start = end + 1) {
        end = help.find('\n', start);
        if (end == std::string::npos) end = help.size();
        std::string line = help.substr(start, end - start);
        if (!line.starts_with("|")) continue;
        ++tableLines;
        std::size_t bars = 0;
        // Counts the bars that separate cells and skips escaped ones. Two cells need three, so an
        // unescaped bar in a text would show up as a fourth.
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) ++bars;
        check(bars == 3, line);
    }
    check(tableLines == 11, "table lines " + std::to_string(tableLines));
    // Rendering and parsing agree under the keys as headings.
    RelayDocument document;
    document.language = "en";
    document.name = "Plan";
    document.revision = 2;
    document.updatedAt = "2026-01-02T03:04:05Z";
    document.goal = "Ship";
    document.progress = "Started";
    document.tasks = {{"Taaaaaaa1", "Write", false, std::nullopt, "Codex"}, {"Tbbbbbbb2", "Check", true, "Taaaaaaa1", ""}};
    document.help = RelayDocument::compactLines(help);
    const std::string text = document.markdown();
    check(text.find("relay.prefix") != std::string::npos, text);
    // A refusal is turned into a failed check with its code; uncaught, it would end the process
    // without saying why.
    try {
        const RelayDocument parsed = RelayDocument::parse(text, "en", false);
        check(parsed == document, parsed.markdown());
        check(parsed.markdown() == text, parsed.markdown());
    } catch (const RelayError& error) {
        check(false, "parse refused: " + error.code());
    }
    return failures == 0 ? 0 : 1;
}

TEST_F(RelayDocumentTest, HelpCellsAndHeadingsUnderATableWithoutTheRelayKeys) {
    // In this style the child runs the test program anew instead of continuing a copy of this
    // process. The changed resource folder stays in the child and does not affect other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(relayHelpWithAReducedTable()), testing::ExitedWithCode(0), "");
}

// An empty list of changes changes no task and still validates; a deleted task takes all its levels.
TEST_F(RelayDocumentTest, EmptyChangeListsValidateAndDeletesTakeTheWholeSubtree) {
    RelayDocument document = sample();
    const std::vector<RelayDocument::TaskItem> before = document.tasks;
    document.applyTaskChanges({});
    EXPECT_EQ(document.tasks, before);
    struct Broken {
        const char* what;
        std::function<void(RelayDocument&)> spoil;
        const char* code;
    };
    const Broken broken[] = {
        {"two tasks share an id", [](RelayDocument& d) { d.tasks[1].id = d.tasks[0].id; }, "tasks"},
        {"a task under a missing parent", [](RelayDocument& d) { d.tasks[2].parentID = "Tmissing0"; }, "tasks"},
        {"an empty goal", [](RelayDocument& d) { d.goal = " \n"; }, "invalid"},
        {"a heading line inside the progress", [](RelayDocument& d) {
             d.progress = "x\n## " + RelayDocument::localizedHeading("goal", "en");
         }, "structure"},
    };
    for (const auto& b : broken) {
        RelayDocument copy = sample();
        // Spoiled directly in the fields, so nothing has checked the document before the empty
        // change list does. That makes the validation inside applyTaskChanges the only possible
        // source of the code.
        b.spoil(copy);
        EXPECT_EQ(errorCode([&] { copy.applyTaskChanges({}); }), b.code) << b.what;
    }

    // A task with two levels under it, then a sibling: the delete removes the three levels only.
    RelayDocument tree = sample();
    tree.tasks = {{"Taaaaaaa1", "root", false, std::nullopt, ""},
                  {"Tbbbbbbb2", "child", false, "Taaaaaaa1", ""},
                  {"Tccccccc3", "grandchild", false, "Tbbbbbbb2", ""},
                  {"Tddddddd4", "second child", false, "Taaaaaaa1", ""},
                  {"Teeeeeee5", "after", false, std::nullopt, ""},
                  {"Tfffffff6", "under after", false, "Teeeeeee5", ""}};
    // Tddddddd4 stands after a deeper task but still belongs to the deleted root, so the delete
    // must not stop at the first step back up. It ends at Teeeeeee5, and that task's own child
    // keeps its parent.
    tree.applyTaskChanges({AIJSON::object({{"operation", "delete"}, {"task_id", "Taaaaaaa1"}})});
    ASSERT_EQ(tree.tasks.size(), 2u);
    EXPECT_EQ(tree.tasks[0].id, "Teeeeeee5");
    EXPECT_EQ(tree.tasks[1].id, "Tfffffff6");
    EXPECT_EQ(tree.tasks[1].parentID, "Teeeeeee5");
}

}  // namespace
}  // namespace tessaril::test
