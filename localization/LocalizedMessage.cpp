/*
 * Stores a text as a small tree of keys, literals, errors and transformations, and words it only
 * when `text` is called. The factories set the kind and the fields that belong to it; `text` then
 * walks the tree recursively, asking the L10n functions for the current language at each keyed
 * node. A stored message therefore follows a language change without being rebuilt.
 */
#include "localization/LocalizedMessage.hpp"

#include "localization/L10n.hpp"

namespace tessaril::L10n {

LocalizedMessage LocalizedMessage::key(std::string key, std::vector<LocalizedMessage> arguments) {
    LocalizedMessage message;
    message.kind_ = Kind::keyed;
    message.value_ = std::move(key);
    message.arguments_ = std::move(arguments);
    return message;
}

LocalizedMessage LocalizedMessage::keyWith(std::string key, const std::vector<std::string>& arguments) {
    std::vector<LocalizedMessage> kept;
    kept.reserve(arguments.size());
    // Literal arguments are still compared with one later, so "1" can select an English singular.
    for (const auto& argument : arguments) kept.push_back(verbatim(argument));
    return LocalizedMessage::key(std::move(key), std::move(kept));
}

LocalizedMessage LocalizedMessage::verbatim(std::string text) {
    LocalizedMessage message;
    message.value_ = std::move(text);
    return message;
}

LocalizedMessage LocalizedMessage::error(std::exception_ptr error) {
    LocalizedMessage message;
    // No error gives the empty text, for which `isEmpty` is true.
    if (!error) return message;
    try {
        std::rethrow_exception(error);
    } catch (const TessarilLocalizedError&) {
        message.kind_ = Kind::error;
        // Holding the pointer keeps the exception alive, so `text` can ask it for its description
        // again.
        message.error_ = std::move(error);
    } catch (...) {
        // Other errors are mapped (and logged) once; their generic text stays as first worded.
        message.value_ = userMessage(error);
    }
    return message;
}

LocalizedMessage LocalizedMessage::transformed(LocalizedMessage inner, std::string (*transform)(const std::string&)) {
    // Without a function the inner message is returned unwrapped, so `text` can call `transform_`
    // without a check.
    if (!transform) return inner;
    LocalizedMessage message;
    message.kind_ = Kind::transformed;
    message.arguments_.push_back(std::move(inner));
    message.transform_ = transform;
    return message;
}

LocalizedMessage LocalizedMessage::concatenated(std::vector<LocalizedMessage> parts) {
    LocalizedMessage message;
    message.kind_ = Kind::concatenated;
    message.arguments_ = std::move(parts);
    return message;
}

std::string LocalizedMessage::text() const {
    switch (kind_) {
    case Kind::verbatim:
        return value_;
    case Kind::error:
        return userMessage(error_);
    case Kind::transformed:
        // `transformed` stores exactly one argument, which `front` relies on.
        return transform_(arguments_.front().text());
    case Kind::concatenated: {
        std::string joined;
        for (const auto& part : arguments_) joined += part.text();
        return joined;
    }
    case Kind::keyed: {
        std::vector<std::string> arguments;
        arguments.reserve(arguments_.size());
        for (const auto& argument : arguments_) arguments.push_back(argument.text());
        // The singular wording and the placeholders both follow the arguments as worded now.
        return fillPlaceholders(localizedTemplate(value_, currentLanguageCode(), arguments), arguments);
    }
    }
    return value_;
}

const std::string& LocalizedMessage::keyName() const {
    // The result is a reference, so the other kinds need an empty string that outlives the call.
    static const std::string none;
    return kind_ == Kind::keyed ? value_ : none;
}

bool LocalizedMessage::operator==(const LocalizedMessage& other) const {
    // Errors are equal when they refer to the same exception object, not when their texts match.
    return kind_ == other.kind_ && value_ == other.value_ && arguments_ == other.arguments_ && error_ == other.error_ &&
           transform_ == other.transform_;
}

}  // namespace tessaril::L10n
