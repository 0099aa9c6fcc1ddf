#pragma once

#include <exception>
#include <string>
#include <vector>

// A text kept to be shown later: its key and arguments rather than the words, so that it is worded in the
// interface language current when it is shown, also after the language changed in between. Any thread.
namespace tessaril::L10n {

class LocalizedMessage {
public:
    // The empty text.
    LocalizedMessage() = default;
    // The key's template in the current language with each "{N}" filled by the N-th argument's text.
    static LocalizedMessage key(std::string key, std::vector<LocalizedMessage> arguments = {});
    // The same with plain arguments (counts, names) that read alike in every language.
    static LocalizedMessage keyWith(std::string key, const std::vector<std::string>& arguments);
    // A text that is the same in every language (a file name, a number, a message from outside).
    static LocalizedMessage verbatim(std::string text);
    // The user message of the error (`userMessage`): an app error is worded anew each time it is shown, any
    // other error once, now.
    static LocalizedMessage error(std::exception_ptr error);
    // The inner text as worded now, passed through `transform` (which must not depend on the language).
    static LocalizedMessage transformed(LocalizedMessage inner, std::string (*transform)(const std::string&));
    // The parts' texts one after the other.
    static LocalizedMessage concatenated(std::vector<LocalizedMessage> parts);

    // The words in the interface language current now.
    std::string text() const;
    bool isEmpty() const { return kind_ == Kind::verbatim && value_.empty(); }
    // The key of a keyed text (empty for the other kinds).
    const std::string& keyName() const;

    bool operator==(const LocalizedMessage& other) const;

private:
    enum class Kind { verbatim, keyed, error, concatenated, transformed };
    Kind kind_ = Kind::verbatim;
    std::string value_;  // the key, or the verbatim text
    std::vector<LocalizedMessage> arguments_;  // a keyed text's arguments, or the parts
    std::exception_ptr error_;
    std::string (*transform_)(const std::string&) = nullptr;
};

}  // namespace tessaril::L10n
