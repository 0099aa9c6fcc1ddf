#pragma once

#include "models/ModelsText.hpp"

#include <string>

namespace tessaril::models {

// The errors of the whole model-acquisition path. what() is the localized description.
class ModelSourceError : public LocalizedError {
public:
    enum class Case { catalogUnavailable, noAvailableSource, invalidResponse, checksum, unsafePath, busy };

    explicit ModelSourceError(Case value);

    Case value() const { return value_; }
    bool operator==(const ModelSourceError& other) const { return value_ == other.value_; }

    // The Simplified Chinese source text of a case, which is also its localisation key.
    static const char* descriptionKey(Case value);

private:
    Case value_;
};

}  // namespace tessaril::models
