#include <gtest/gtest.h>

#include <fstream>

#include "platform/MimeDatabase.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::platform {
namespace {

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Two folders, the user's before the system's: weights, longer patterns, letter case (an exact-case
// pattern winning a tie), a user folder
// replacing a type's patterns, aliases and inheritance across both.
TEST(MimeDatabase, NamesGetTheTypeOfTheirBestPatternAndItsLineage) {
    test::TempDir root;
    const auto user = root.path() / "user", system = root.path() / "system";
    write(system / "globs2",
          "# comment\n"
          "50:image/x-old:*.old\n"
          "50:text/x-plain:*.txt\n"
          "50:application/gzip:*.gz\n"
          "50:image/x-packed:*.pk.gz\n"
          "10:text/x-weak:*.both\n"
          "60:image/x-strong:*.both\n"
          "50:image/x-first:*.tie\n"
          "50:image/x-second:*.tie\n"
          "50:image/x-exact:*.Cs:cs\n"
          "50:text/x-any-case:*.Q\n"
          "50:text/x-upper:*.Q:cs\n"
          "50:image/x-moved:*.moved\n"
          "50:text/x-makefile:makefile\n"
          "malformed line\n");
    write(system / "aliases", "image/x-oldname image/x-old\n");
    write(system / "subclasses", "image/x-packed application/gzip\nvideo/x-frames image/x-first\n");
    write(user / "globs2", "50:image/x-moved:__NOGLOBS__\n50:image/x-moved:*.mv\n50:image/x-oldname:*.older\n"
                           "50:video/x-frames:*.frames\n");
    const MimeDatabase database({user, system, root.path() / "absent"});

    struct Case {
        const char* name;
        std::optional<std::string> type;
    };
    const std::vector<Case> cases = {
        {"a.old", "image/x-old"},          {"A.OLD", "image/x-old"},
        {"b.older", "image/x-old"},        // an alias comes back under its canonical name
        {"c.pk.gz", "image/x-packed"},     // the longer pattern of equal weight
        {"d.gz", "application/gzip"},      {"e.both", "image/x-strong"},
        {"f.tie", "image/x-first"},        {"g.Cs", "image/x-exact"},
        {"g.cs", std::nullopt},            // a case-sensitive pattern
        {"j.Q", "text/x-upper"},           // of two equal patterns, the one matching the exact case
        {"j.q", "text/x-any-case"},
        {"h.moved", std::nullopt},         // the user's folder replaced the type's patterns
        {"h.mv", "image/x-moved"},         {"Makefile", "text/x-makefile"},
        {"i.frames", "video/x-frames"},    {"plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(database.typeForFileName(name), type) << name;

    EXPECT_EQ(database.lineage("image/x-packed"), (std::vector<std::string>{"image/x-packed", "application/gzip"}));
    EXPECT_EQ(database.lineage("video/x-frames"), (std::vector<std::string>{"video/x-frames", "image/x-first"}));
    EXPECT_EQ(database.lineage("image/x-oldname"), (std::vector<std::string>{"image/x-old"}));
    EXPECT_EQ(database.lineage("text/x-plain"), (std::vector<std::string>{"text/x-plain"}));
}

}  // namespace
}  // namespace tessaril::platform
