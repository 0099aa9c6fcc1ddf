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

// A hub that refused to serve a model (HTTP 401 or 403: a gated, private or policy-blocked repository).
// Network and retry advice would mislead here, so the text names the model and the status instead; it is the
// one text the model card, the failure drawer's entry and every install dialog show for such a refusal.
class HubAccessRefusedError : public TessarilLocalizedError {
public:
    HubAccessRefusedError(long status, std::string modelID) : status_(status), modelID_(std::move(modelID)) {}

    // Whether an HTTP status is a refusal of access rather than a fault of the answer.
    static bool isRefusal(long status) { return status == 401 || status == 403; }

    long status() const { return status_; }
    const std::string& modelID() const { return modelID_; }
    // The same refusal, naming the model (a transfer knows only its URL).
    HubAccessRefusedError forModel(const std::string& modelID) const { return {status_, modelID}; }
    std::string localizedDescription() const override;

private:
    long status_;
    std::string modelID_;
};

// The user-facing text of a refusal: "models.hubRefused" with the model id and the status.
std::string hubRefusalMessage(long status, const std::string& modelID);

}  // namespace tessaril::models
