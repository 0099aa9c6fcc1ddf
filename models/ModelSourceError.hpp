#pragma once

#include "models/ModelsText.hpp"

#include <string>

namespace tessaril::models {

// The errors of the whole model-acquisition path, described in the current interface language.
class ModelSourceError : public TessarilLocalizedError {
public:
    enum class Case { catalogUnavailable, noAvailableSource, invalidResponse, checksum, unsafePath, busy };

    explicit ModelSourceError(Case value);

    Case value() const { return value_; }
    std::string localizedDescription() const override;
    bool operator==(const ModelSourceError& other) const { return value_ == other.value_; }

    // The Simplified Chinese source text of a case, which is also its localisation key.
    static const char* descriptionKey(Case value);

private:
    Case value_;
};

}  // namespace tessaril::models
