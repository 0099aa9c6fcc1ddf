#pragma once

#include <memory>
#include <string>
#include <string_view>

// The Finder-like order of names (unicode_text::localizedStandardCompare) with its locale fixed when the
// comparer is made: a sort makes one and compares through it, so the app locale is read once per sort, not
// once per comparison, and a language change in the middle of a sort cannot break its order. Comparing is
// const and safe from several threads.
namespace tessaril::unicode_text {

class LocalizedNameComparer {
public:
    LocalizedNameComparer();  // the app locale as it is now
    explicit LocalizedNameComparer(const std::string& localeIdentifier);
    ~LocalizedNameComparer();
    LocalizedNameComparer(LocalizedNameComparer&&) noexcept;
    LocalizedNameComparer& operator=(LocalizedNameComparer&&) noexcept;
    // Negative, zero or positive, as localizedStandardCompare.
    int operator()(std::string_view a, std::string_view b) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaril::unicode_text
