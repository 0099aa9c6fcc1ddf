#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIJSON.hpp"

// The sixteen tools outside assistants see, their argument checks and the two result builders that
// every tool handler shares. The app and the tool server build the catalog from these same
// definitions, so what an assistant was shown is exactly what is checked. Pure; any thread.
namespace tessaril::assistant {

// The six AI Relay tool descriptors, in catalog order.
AIJSON relayToolCatalog();
// The ten document tool descriptors followed by the six relay tool descriptors.
AIJSON aiToolCatalog();
// The same catalogs, built once per process (thread-safe) and never changed.
const AIJSON& cachedRelayToolCatalog();
const AIJSON& cachedToolCatalog();
// The catalog filtered to the profile's allow-list, in catalog order.
AIJSON toolList(AIProfile profile);

// Shared sub-schemas, built once per process.
const AIJSON& relayTaskChangesSchema();
const AIJSON& documentToolOutputSchema();
const AIJSON& readingVoiceProperties();

// One relay tool descriptor with the shared relay output schema.
AIJSON relayToolDescriptor(std::string name, std::string description, AIJSON inputSchema, bool readOnly);

// True when `tool` is in the profile's allow-list (exact, case-sensitive).
bool allowsTool(AIProfile profile, std::string_view tool);

// True when the tool exists and `arguments` satisfy its input schema: the general schema check for
// relay tools, the narrower document-argument check for document tools. Never throws.
bool aiToolArgumentsMatchSchema(std::string_view tool, const AIJSON& arguments);
// The general schema check.
bool aiValueMatchesSchema(const AIJSON& value, const AIJSON& schema);

// A suggested next call: {"tool","arguments"} plus "retry_after_ms" when a delay is given.
AIJSON toolAction(std::string tool, AIJSON::Object arguments = {},
                  std::optional<std::int64_t> retryAfterMs = std::nullopt);
// The flat error result {"response":"error","code","message","actions"}.
AIJSON toolErrorResponse(std::string code, std::string message, AIJSON::Array actions = {});

// The refusal of a request whose credential the running app does not hold (access off, or a token the app
// no longer knows), answered by the app's endpoint.
inline constexpr const char* kAccessRefusalCode = "access_disabled";
inline constexpr const char* kAccessRefusalMessage = "Local AI access is disabled or the credential is stale.";

}  // namespace tessaril::assistant
