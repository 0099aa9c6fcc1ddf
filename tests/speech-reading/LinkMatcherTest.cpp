// The web and e-mail addresses written out in note text, which reading aloud leaves unsaid.
#include <gtest/gtest.h>

#include <string>

#include "speech/reading/LinkMatcher.hpp"

namespace tessaril::speech {
namespace {

// Cuts the text by the ranges detectedLinks returns, counted in UTF-16 units, so that a case can
// list its links as plain strings in order of appearance.
std::vector<std::u16string> found(const std::u16string& text) {
    std::vector<std::u16string> result;
    for (const auto& [location, length] : detectedLinks(text)) result.push_back(text.substr(location, length));
    return result;
}

TEST(LinkMatcher, FindsAddressesWithoutTheSentenceAroundThem) {
    struct Case {
        std::u16string text;
        std::vector<std::u16string> links;
    };
    const std::vector<Case> cases = {
        {u"See https://example.com/a?b=1 now.", {u"https://example.com/a?b=1"}},
        {u"Go to www.example.org.", {u"www.example.org"}},
        {u"(http://x.io/wiki/A_(b)) and", {u"http://x.io/wiki/A_(b)"}},
        {u"(see http://x.io)", {u"http://x.io"}},
        {u"mail me at ann.lee+tag@mail.example.co.uk, thanks", {u"ann.lee+tag@mail.example.co.uk"}},
        {u"访问https://例子.cn/页面。谢谢", {u"https://例子.cn/页面"}},
        {u"FTP://files.example.net/x and mailto:bob@example.com", {u"FTP://files.example.net/x", u"mailto:bob@example.com"}},
        {u"two: a@b.cd e@f.gh", {u"a@b.cd", u"e@f.gh"}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.links);
}

TEST(LinkMatcher, LeavesOrdinaryTextAlone) {
    for (const std::u16string text : {u"version 1.2.3", u"a@b", u"user@localhost", u"x@y.z", u"http://", u"nowww.example.com",
                                      u"www.", u"e.g. this", u"@handle", u"fooexample.com"})
        EXPECT_TRUE(found(text).empty()) << std::string(text.begin(), text.end());
}

}  // namespace
}  // namespace tessaril::speech
