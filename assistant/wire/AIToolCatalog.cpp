/*
 * Builds the descriptors of the document and relay tools as AIJSON values, selects them by
 * profile, and makes the small objects used in tool replies. Descriptors are put together from
 * shared property helpers, and the relay tools are appended to the document tools to form one
 * catalog, built on first use and then kept. Listing for a profile filters that catalog by name,
 * so a tool appears only if it has both a descriptor and an entry in that profile's name list. The
 * schemas describe arguments and replies, but nothing here checks a call against them. Catalogs
 * and shared schemas are constant after their first use and are handed out by reference, with
 * copying variants for callers that need their own.
 */
#include "assistant/wire/AIToolCatalog.hpp"

namespace tessaril::assistant {
namespace {

using Object = AIJSON::Object;

// For texts that need their own length range; AIJSON::stringProperty fixes it at 1 to 2048. A
// minLength of 0 is passed where an empty text is a valid value, for instance to clear a field.
// JSON Schema counts characters here, not bytes.
AIJSON stringSchema(std::string description, int minLength, int maxLength) {
    return Object{{"type", "string"},
                  {"description", std::move(description)},
                  {"minLength", minLength},
                  {"maxLength", maxLength}};
}

// One schema serves the relay tools' single-relay, list and error replies, so only "response" and
// "actions" are required and the other members are optional. The static is built once and copied
// into each relay descriptor.
const AIJSON& relayOutputSchema() {
    static const AIJSON schema = Object{
        {"type", "object"},
        {"required", AIJSON::stringArray({"response", "actions"})},
        {"properties",
         Object{{"response", Object{{"type", "string"}}},
                {"relay",
                 Object{{"type", "object"},
                        {"description",
                         "relay_id, name, language, version, read_token, updated_at, goal, requirements, "
                         "current_progress, tasks [{task_id,text,completed,parent_id,owner}], human_notes, "
                         "relay_context. No usage instructions."}}},
                {"relays", Object{{"type", "array"}, {"items", Object{{"type", "object"}}}}},
                {"actions", Object{{"type", "array"}, {"items", Object{{"type", "object"}}}}},
                {"code", Object{{"type", "string"}}},
                {"message", Object{{"type", "string"}}}}}};
    return schema;
}

// Required by create_relay and the three update tools. The two read-only relay tools do not take
// it.
AIJSON requestIDProperty() {
    return stringSchema(
        "Unique mutation request ID; reuse only for byte-equivalent parameters when retrying.", 1, 128);
}
AIJSON relayIDProperty() {
    return stringSchema("Stable relay_id from list_relays/create_relay. Never a file path.", 1, 128);
}
// Goes with expected_version: the update tools require both, and a caller gets both from the same
// read_relay reply.
AIJSON readTokenProperty() {
    return stringSchema("Exact fingerprint returned by read_relay.", 1, 128);
}
// Versions count from 1, so 0 is outside the schema. The upper bound still fits a signed 32-bit
// integer, whose limit is 2147483647.
AIJSON expectedVersionProperty() {
    return AIJSON::integerSchema(1, 2000000000);
}

// The empty string must pass because it clears the owner, hence minLength 0 and a pattern ending
// in "*". JSON Schema patterns match anywhere in the text, so the anchors are needed: "Codex" and
// "" match, while "@Codex" and "a b" do not. The raw literal lets the backslash in \s reach the
// schema unchanged.
AIJSON ownerProperty() {
    return Object{
        {"type", "string"},
        {"description",
         "Assigned assistant/person name without @ or whitespace; e.g. Codex, 豆包, WorkBuddy. ChatGPT "
         "aliases Codex; Doubao aliases 豆包. Set when the user says assign/交给; empty clears the owner."},
        {"minLength", 0},
        {"maxLength", 120},
        {"pattern", R"(^[^\s@]*$)"}};
}

// Accepts a string or an explicit null. maxLength applies to strings alone, so null passes it.
AIJSON nullableID() {
    return Object{{"type", AIJSON::stringArray({"string", "null"})}, {"maxLength", 64}};
}

// An enum with one value acts as a constant. It is what tells the task operations apart, since
// each branch of the oneOf carries a different word.
AIJSON operationProperty(const char* name) {
    return Object{{"type", "string"}, {"enum", AIJSON::stringArray({name})}};
}

// Takes bare properties and wraps them with objectSchema, whereas relayToolDescriptor expects a
// finished input schema. The destructive hint is false for every document tool, including those
// that are not read-only.
AIJSON documentToolDescriptor(std::string name, std::string description, Object properties,
                              const std::vector<std::string>& required, bool readOnly) {
    return Object{{"name", std::move(name)},
                  {"description", std::move(description)},
                  {"inputSchema", AIJSON::objectSchema(std::move(properties), required)},
                  {"outputSchema", documentToolOutputSchema()},
                  {"annotations",
                   Object{{"readOnlyHint", readOnly}, {"destructiveHint", false}, {"openWorldHint", false}}}};
}

}  // namespace

// Both hints come from one flag: readOnly true gives a destructive hint of false, and readOnly
// false gives true, so create_relay is marked destructive like the update tools. The hints inform
// the client; no code here acts on them.
AIJSON relayToolDescriptor(std::string name, std::string description, AIJSON inputSchema, bool readOnly) {
    return Object{
        {"name", std::move(name)},
        {"description", std::move(description)},
        {"inputSchema", std::move(inputSchema)},
        {"outputSchema", relayOutputSchema()},
        {"annotations",
         Object{{"readOnlyHint", readOnly}, {"destructiveHint", !readOnly}, {"openWorldHint", false}}}};
}

// Shared by create_relay and update_relay. It admits all four operations in both, and the
// description of create_relay carries the rule that initial tasks use create operations only.
const AIJSON& relayTaskChangesSchema() {
    static const AIJSON schema = [] {
        // Only the operation and the text are required. parent_id may be null or left out, and the
        // task's ID is not an argument.
        AIJSON create = AIJSON::objectSchema(
            Object{{"operation", operationProperty("create")},
                   {"text", stringSchema(
                                "Single-line task content; required. Put the assignee in owner, not an @Name "
                                "prefix. Do not include ' · @'.",
                                1, 2048)},
                   {"completed", Object{{"type", "boolean"},
                                        {"description", "Initial completion state; defaults to false."}}},
                   {"parent_id", nullableID()},
                   {"owner", ownerProperty()}},
            {"operation", "text"});
        // Everything apart from the operation and task_id is optional, so a caller can send just
        // the fields that change. parent_id is not listed and extra members are refused, which
        // leaves re-parenting to the move operation.
        AIJSON update = AIJSON::objectSchema(
            Object{
                {"operation", operationProperty("update")},
                {"task_id", stringSchema("Existing stable task ID; required for update/delete/move.", 1, 64)},
                {"text",
                 stringSchema("New single-line task content. Put the assignee in owner, not an @Name prefix. "
                              "Do not include ' · @'.",
                              1, 2048)},
                {"completed", Object{{"type", "boolean"}}},
                {"owner", ownerProperty()}},
            {"operation", "task_id"});
        // The variable is called remove because delete is a C++ keyword; the word in the schema is
        // still "delete".
        AIJSON remove = AIJSON::objectSchema(
            Object{{"operation", operationProperty("delete")},
                   {"task_id", stringSchema("Existing task to delete along with all its subtasks.", 1, 64)}},
            {"operation", "task_id"});
        // parent_id is required although it may be null, so a move has to state its parent
        // explicitly. Leaving it out is invalid, unlike in create.
        AIJSON move = AIJSON::objectSchema(
            Object{{"operation", operationProperty("move")},
                   {"task_id", stringSchema("Existing task/subtree to move.", 1, 64)},
                   {"parent_id", nullableID()},
                   {"before_id",
                    stringSchema("Optional sibling before which to insert the moved subtree.", 1, 64)}},
            {"operation", "task_id", "parent_id"});
        // oneOf demands exactly one matching branch. Because the operation words differ,
        // {"operation":"delete","task_id":"t1"} fits the third branch and fails the other three. A
        // new operation needs its own word, or an item could match two branches and be rejected.
        // An empty array is valid.
        return AIJSON(Object{{"type", "array"},
                             {"maxItems", 200},
                             {"items", Object{{"oneOf", AIJSON::Array{create, update, remove, move}}}}});
    }();
    return schema;
}

namespace {
// The push order is the order in which clients see the tools. Each name must also stand in the
// relay list of allowsTool, or toolList leaves the tool out.
AIJSON buildRelayToolCatalog() {
    AIJSON::Array tools;
    {
        AIJSON language = stringSchema("Document language, default the local app's UI language.", 1, 16);
        // stringSchema has no parameter for allowed values, so the enum is added afterwards. It
        // returns an object, so objectValue() is not null here. A value must meet both the enum
        // and the length range: "zh-Hans" has 7 characters and fits 1 to 16.
        language.objectValue()->emplace("enum", AIJSON::stringArray({"en", "zh-Hans", "zh-Hant"}));
        Object properties{
            {"request_id", requestIDProperty()},
            {"name",
             stringSchema("Unique relay name without prefix or .md; no slashes/colon/newlines.", 1, 120)},
            {"goal", stringSchema("Required work goal.", 1, 8192)},
            {"requirements", stringSchema("Persistent work constraints, optional.", 0, 8192)},
            {"language", language},
            {"task_changes", relayTaskChangesSchema()}};
        // The compiler joins adjacent literals with nothing between them, so a piece that ends in
        // mid-sentence needs its own trailing space. Of the arguments, only request_id, name and
        // goal are required.
        tools.push_back(relayToolDescriptor(
            "create_relay",
            "Create an AI relay / AI接力 as readable Markdown in the current year/month directory. Name and "
            "goal are "
            "mandatory; ask if missing, do not invent them. Names are unique across active relays. Optional "
            "initial "
            "tasks use create operations only. Returns all relay fields except usage instructions.",
            AIJSON::objectSchema(std::move(properties), {"request_id", "name", "goal"}), false));
    }
    // No argument is required, so an empty object is a valid call. The query may be an empty
    // string, unlike the one in list_documents, whose minimum length is 1. limit and offset page
    // through the results, at most 100 at a time.
    tools.push_back(relayToolDescriptor(
        "list_relays",
        "Find AI relays by name/title. Results have stable IDs; read_relay before working or updating. Does "
        "not return "
        "other documents or usage instructions.",
        AIJSON::objectSchema(Object{{"query", stringSchema("Optional name/title substring.", 0, 512)},
                                    {"limit", AIJSON::integerSchema(1, 100)},
                                    {"offset", AIJSON::integerSchema(0, 1000000)}},
                             {}),
        true));
    // The starting point of every update: its reply carries the version and read_token that the
    // three update tools require.
    tools.push_back(relayToolDescriptor(
        "read_relay",
        "Read the full current AI relay: goal, requirements, progress, all tasks, human notes and compressed "
        "context. "
        "Read requirements and human notes before work. Returns version and read_token needed for updates. "
        "Human usage "
        "instructions are deliberately excluded.",
        AIJSON::objectSchema(Object{{"relay_id", relayIDProperty()}}, {"relay_id"}), true));
    // The minimum length of 1 rules out an empty goal in the schema itself, while the description
    // carries the wider demand that it must not be blank. The final false marks the tool as not
    // read-only.
    tools.push_back(relayToolDescriptor(
        "update_relay_goal",
        "Replace the AI relay goal only when the user requests it. First read_relay, then pass its exact "
        "version and "
        "read_token. Goal must not be blank. Other fields, including requirements, progress, tasks, human "
        "notes and "
        "context, are preserved. AI Relay increments version and update time automatically. On conflict "
        "reread and "
        "reconsider the requested change. Unsent editor changes block updates.",
        AIJSON::objectSchema(
            Object{
                {"request_id", requestIDProperty()},
                {"relay_id", relayIDProperty()},
                {"expected_version", expectedVersionProperty()},
                {"read_token", readTokenProperty()},
                {"goal", stringSchema("Complete replacement goal requested by the user; must not be blank.",
                                      1, 8192)}},
            {"request_id", "relay_id", "expected_version", "read_token", "goal"}),
        false));
    // Differs from the goal tool in allowing an empty text, which clears the requirements. The
    // member is still required, so clearing is always explicit: "requirements": "" clears, while a
    // call without the member does not fit the schema.
    tools.push_back(relayToolDescriptor(
        "update_relay_requirements",
        "Replace the AI relay requirements only when the user requests it; never silently relax existing "
        "constraints. "
        "First read_relay, then pass its exact version and read_token. An empty string explicitly clears "
        "requirements. "
        "Other fields, including goal, progress, tasks, human notes and context, are preserved. AI Relay "
        "increments "
        "version and update time automatically. On conflict reread and reconsider the requested change. "
        "Unsent editor "
        "changes block updates.",
        AIJSON::objectSchema(
            Object{{"request_id", requestIDProperty()},
                   {"relay_id", relayIDProperty()},
                   {"expected_version", expectedVersionProperty()},
                   {"read_token", readTokenProperty()},
                   {"requirements",
                    stringSchema("Complete replacement requirements requested by the user; empty string "
                                 "clears them.",
                                 0, 8192)}},
            {"request_id", "relay_id", "expected_version", "read_token", "requirements"}),
        false));
    // The three content fields are optional in the schema, and the rule to supply at least one
    // stands in the description. goal and requirements are not listed, so passing them here is
    // invalid. maxLength counts characters but the stated context limit is in UTF-8 bytes: 10000
    // Chinese characters of three bytes each pass the 16384 length yet make 30000 bytes. That is
    // why the byte limit is spelled out in the text.
    tools.push_back(relayToolDescriptor(
        "update_relay",
        "Atomically update an AI relay after reading its latest version. Optional task_changes, "
        "current_progress and "
        "relay_context; supply at least one change. A handoff MUST include both current_progress and a "
        "merged/compressed relay_context. Context replaces the old context (<=16384 UTF-8 bytes), never "
        "blindly append. "
        "Re-read and re-merge after version conflict. This tool cannot change goal/requirements; use "
        "update_relay_goal/update_relay_requirements when the user requests those changes. Human "
        "notes/instructions "
        "cannot be modified. Task IDs are managed by AI Relay in hidden tessaril-ai-task HTML comments; "
        "manual tasks "
        "receive IDs on save. Use task_id returned by read_relay, never invent one. Unsent editor changes "
        "block this "
        "operation.",
        AIJSON::objectSchema(
            Object{{"request_id", requestIDProperty()},
                   {"relay_id", relayIDProperty()},
                   {"expected_version", expectedVersionProperty()},
                   {"read_token", readTokenProperty()},
                   {"current_progress",
                    stringSchema("Latest human-readable progress, blockers and next step; replaces "
                                 "old value.",
                                 0, 8192)},
                   {"relay_context",
                    stringSchema("Merged compressed old+new context, <=16384 UTF-8 bytes. Preserve key "
                                 "decisions and unresolved issues.",
                                 0, 16384)},
                   {"task_changes", relayTaskChangesSchema()}},
            {"request_id", "relay_id", "expected_version", "read_token"}),
        false));
    return AIJSON(std::move(tools));
}
}  // namespace

// C++ initialises a local static exactly once, even when several threads arrive together, and the
// value is not changed afterwards. The reference stays valid until the program ends.
const AIJSON& cachedRelayToolCatalog() {
    static const AIJSON catalog = buildRelayToolCatalog();
    return catalog;
}

// Returns a copy the caller may change or empty; buildToolCatalog moves the elements out of its
// copy.
AIJSON relayToolCatalog() {
    return cachedRelayToolCatalog();
}

// Used for both current_voice and the items of voices, so a voice has the same members in either
// place.
const AIJSON& readingVoiceProperties() {
    static const AIJSON properties = Object{{"voice_id", Object{{"type", "string"}}},
                                            {"name", Object{{"type", "string"}}},
                                            {"selected", Object{{"type", "boolean"}}},
                                            {"available", Object{{"type", "boolean"}}},
                                            {"builtin", Object{{"type", "boolean"}}}};
    return properties;
}

// One output schema covers all ten document tools, so it is the union of their reply members. It
// must be usable while the full catalog is still being built, which its own local static allows.
const AIJSON& documentToolOutputSchema() {
    static const AIJSON schema = [] {
        // "response" reports on the request and "status" on playback, so "accepted" can come with
        // "preparing". A type list containing "null" marks members that may be present without a
        // value; last_opened_at is even required in each document and then has to be sent as null.
        // The tool names under "actions" repeat the literals of the descriptors, so renaming one
        // of those tools means changing its descriptor, this enum and allowsTool together.
        Object properties{
            {"current_voice_id", Object{{"type", "string"}}},
            {"active_voice_id",
             Object{{"type", AIJSON::stringArray({"string", "null"})},
                    {"description",
                     "Voice used by a live session when identifiable, not merely the saved selection."}}},
            {"current_voice", Object{{"type", AIJSON::stringArray({"object", "null"})},
                                     {"properties", readingVoiceProperties()}}},
            {"voices",
             Object{{"type", "array"},
                    {"items", Object{{"type", "object"},
                                     {"required", AIJSON::stringArray({"voice_id", "name", "selected",
                                                                       "available", "builtin"})},
                                     {"properties", readingVoiceProperties()}}}}},
            {"response", Object{{"type", "string"},
                                {"enum", AIJSON::stringArray({"accepted", "completed", "error"})},
                                {"description",
                                 "Request outcome, separate from playback status. accepted does not mean "
                                 "audio is playing."}}},
            {"status", Object{{"type", "string"},
                              {"enum", AIJSON::stringArray({"idle", "preparing", "playing", "paused",
                                                            "stopped", "finished", "failed", "replaced"})}}},
            {"session_id", Object{{"type", "string"}}},
            {"document_id", Object{{"type", "string"}}},
            {"message", Object{{"type", "string"}}},
            {"code", Object{{"type", "string"}}},
            {"page_number",
             Object{{"type", "integer"},
                    {"minimum", 1},
                    {"description", "One-based PDF page number; saved progress is page-level."}}},
            {"page_count", Object{{"type", "integer"},
                                  {"minimum", 1},
                                  {"description", "Total physical pages in the currently open PDF."}}},
            {"documents",
             Object{{"type", "array"},
                    {"items",
                     Object{{"type", "object"},
                            {"required", AIJSON::stringArray({"document_id", "title", "type",
                                                              "last_opened_at", "imported_at"})},
                            {"properties",
                             Object{{"document_id", Object{{"type", "string"}}},
                                    {"title", Object{{"type", "string"}}},
                                    {"type", Object{{"type", "string"}}},
                                    {"last_opened_at",
                                     Object{{"type", AIJSON::stringArray({"integer", "null"})},
                                            {"description",
                                             "Last open time in Unix milliseconds. Not a history of all "
                                             "visits or a last-speech timestamp."}}},
                                    {"imported_at", Object{{"type", "integer"},
                                                           {"description", "Unix milliseconds."}}}}}}}}},
            {"next_offset", Object{{"type", AIJSON::stringArray({"integer", "null"})}}},
            {"timestamp_unit", Object{{"type", "string"}}},
            {"timezone", Object{{"type", "string"}}},
            {"actions",
             Object{
                 {"type", "array"},
                 {"description",
                  "Suggested next calls; they may become invalid as the user changes playback."},
                 {"items",
                  Object{
                      {"type", "object"},
                      {"required", AIJSON::stringArray({"tool", "arguments"})},
                      {"properties",
                       Object{{"tool",
                               Object{{"type", "string"},
                                      {"enum", AIJSON::stringArray(
                                                   {"list_documents", "open_document", "start_reading",
                                                    "get_reading_status", "pause_reading", "resume_reading",
                                                    "stop_reading", "go_to_page", "get_reading_voices",
                                                    "set_reading_voice", "create_relay", "list_relays",
                                                    "read_relay", "update_relay"})}}},
                              {"arguments", Object{{"type", "object"}}},
                              {"retry_after_ms",
                               Object{{"type", "integer"},
                                      {"minimum", 0},
                                      {"description",
                                       "Suggested delay before this next call, in milliseconds; "
                                       "an AI Relay field, not an HTTP header."}}}}}}}}}};
        // Written out instead of using objectSchema, which would add additionalProperties false.
        // Replies may therefore carry members not listed here, while input arguments may not.
        return AIJSON(Object{{"type", "object"},
                             {"required", AIJSON::stringArray({"response", "actions"})},
                             {"properties", std::move(properties)}});
    }();
    return schema;
}

namespace {
// Document tools come first and the relay tools are appended, which gives 10 + 6 = 16 entries.
// Names added here also belong in the documents list of allowsTool.
AIJSON buildToolCatalog() {
    // Built once and copied into the three tools that take a document, so their wording stays the
    // same.
    const AIJSON documentID =
        AIJSON::stringProperty("Stable document_id returned by list_documents. Never use a file path.");
    // Shared by the status, pause, resume and stop tools.
    const AIJSON sessionID =
        AIJSON::stringProperty("Reading session_id returned by start_reading or get_reading_status.");
    AIJSON::Array tools;
    // All arguments are optional. opened_after is inclusive and opened_before exclusive, so two
    // adjoining ranges list a document opened exactly on their boundary once and not twice. The
    // stated defaults are only text in the descriptions; the schema has no "default" member.
    tools.push_back(documentToolDescriptor(
        "list_documents",
        "Find local documents by title, type and last-opened time. Does not read document contents. Dates "
        "use RFC "
        "3339 with an explicit timezone. Results are bounded and sorted deterministically.",
        Object{{"query", AIJSON::stringProperty("Title substring; omit to list documents.")},
               {"type", AIJSON::stringProperty("Document type; PDF is the reading smoke-test target.",
                                               std::vector<std::string>{"pdf", "markdown", "all"})},
               {"sort_by",
                AIJSON::stringProperty("Default: last_opened_at.",
                                       std::vector<std::string>{"last_opened_at", "imported_at", "name"})},
               {"order", AIJSON::stringProperty("Default: desc.", std::vector<std::string>{"asc", "desc"})},
               {"opened_after", AIJSON::stringProperty("Inclusive last-opened timestamp, RFC 3339.")},
               {"opened_before", AIJSON::stringProperty("Exclusive last-opened timestamp, RFC 3339.")},
               {"limit", Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
               {"offset", Object{{"type", "integer"}, {"minimum", 0}, {"maximum", 1000000}}}},
        {}, true));
    // Not read-only, since by its description it opens a document and may start the app. It also
    // links the two tool groups: a relay_id from the relay tools can be passed as document_id.
    tools.push_back(documentToolDescriptor("open_document",
                                           "Open a PDF at its saved page or a Markdown document (including "
                                           "AI relays) through AI Relay. Starts the local "
                                           "app if needed. A relay_id is also its document_id.",
                                           Object{{"document_id", documentID}}, {"document_id"}, false));
    // The catalog is fixed before a document is known, so the maximum of 1000000 is only a general
    // bound. By its description, a page past the end of the actual PDF leads to an error that
    // includes page_count.
    tools.push_back(documentToolDescriptor(
        "go_to_page",
        "Navigate the currently open PDF to a one-based physical page number (not printed page labels). "
        "Requires the "
        "matching document_id returned by open_document or list_documents. Does not open or switch documents "
        "and does "
        "not start reading. Stop active reading first. Waits for the PDF view to confirm navigation; errors "
        "include "
        "the page_count when a page is out of range.",
        Object{{"document_id", documentID},
               {"page_number", Object{{"type", "integer"},
                                      {"minimum", 1},
                                      {"maximum", 1000000},
                                      {"description",
                                       "Physical PDF page number, starting at 1; must not exceed the "
                                       "actual page_count."}}}},
        {"document_id", "page_number"}, false));
    // position may be left out and then means last_saved. An accepted reply is the start of a
    // sequence: the caller follows the suggested get_reading_status action until the status shows
    // what became of the session.
    tools.push_back(documentToolDescriptor(
        "start_reading",
        "Start a NEW PDF reading session. Requires no active session; stop an existing session first. "
        "Returns accepted "
        "while preparing, not proof of playback. Poll the suggested status action. Does not download a "
        "missing voice "
        "model automatically.",
        Object{{"document_id", documentID},
               {"position",
                AIJSON::stringProperty("Default: last_saved (saved page); beginning starts at page 1.",
                                       std::vector<std::string>{"last_saved", "beginning"})}},
        {"document_id"}, false));
    // The one session tool that does not require session_id, because leaving it out asks about the
    // current session. Pause, resume and stop must name theirs.
    tools.push_back(
        documentToolDescriptor("get_reading_status",
                               "Get actual playback status and suggested next actions. Omit session_id to "
                               "inspect the current session. status "
                               "is idle, preparing, playing, paused, stopped, finished, failed or replaced.",
                               Object{{"session_id", sessionID}}, {}, true));
    tools.push_back(documentToolDescriptor(
        "pause_reading", "Pause a playing session. Only valid when actions offers pause_reading.",
        Object{{"session_id", sessionID}}, {"session_id"}, false));
    tools.push_back(documentToolDescriptor(
        "resume_reading",
        "Resume an existing paused session. To start after stopping or app restart, use start_reading.",
        Object{{"session_id", sessionID}}, {"session_id"}, false));
    tools.push_back(documentToolDescriptor(
        "stop_reading", "Stop a live session or cancel its preparation. Only affects the given session.",
        Object{{"session_id", sessionID}}, {"session_id"}, false));
    // With no properties and no extra members allowed, an empty object is the only valid argument.
    tools.push_back(documentToolDescriptor("get_reading_voices",
                                           "List saved local reading voices with names, stable IDs and "
                                           "availability, plus the current selected voice and "
                                           "the active session voice when identifiable. Does not return "
                                           "recordings, reference text or filesystem paths. "
                                           "Read-only; does not start reading or download anything.",
                                           Object{}, {}, true));
    // The voice_id has to come from get_reading_voices. The choice applies to later sessions, so
    // the order for a caller is to stop an active session, set the voice, then start a new one.
    tools.push_back(documentToolDescriptor(
        "set_reading_voice",
        "Select an available local voice for subsequent reading sessions. Use a voice_id from "
        "get_reading_voices. "
        "Fails without changing selection if any reading session is active; query status and stop it first. "
        "Does not "
        "start reading. After switching, start a new session if requested by the user.",
        Object{{"voice_id",
                AIJSON::stringProperty("Stable voice_id returned by get_reading_voices; match the user's "
                                       "requested name to that list.")}},
        {"voice_id"}, false));
    // This is a private copy, so moving its elements out leaves the cached relay catalog intact.
    AIJSON relay = relayToolCatalog();
    for (auto& tool : *relay.arrayValue()) tools.push_back(std::move(tool));
    return AIJSON(std::move(tools));
}
}  // namespace

// Built on the first call, which in turn builds the relay catalog and the output schemas it
// embeds. Later calls return the same object.
const AIJSON& cachedToolCatalog() {
    static const AIJSON catalog = buildToolCatalog();
    return catalog;
}

// A deep copy of the whole catalog; read-only users avoid that cost with cachedToolCatalog.
AIJSON aiToolCatalog() {
    return cachedToolCatalog();
}

AIJSON toolList(AIProfile profile) {
    AIJSON::Array listed;
    // The pointer leads into the cached static, so it stays valid for the loop. With
    // aiToolCatalog() in its place the pointer would dangle, because the temporary copy dies at
    // the end of this initialiser.
    if (const auto* tools = cachedToolCatalog().arrayValue()) {
        for (const auto& tool : *tools) {
            // A missing name reads as null and gives a null pointer, which the next line checks
            // before using it.
            const std::string* name = tool.value("name").stringValue();
            // Catalog order is kept. The relay profile yields six tools and the documents profile
            // ten.
            if (name != nullptr && allowsTool(profile, *name)) listed.push_back(tool);
        }
    }
    return AIJSON(std::move(listed));
}

// Matches names exactly, including case, and returns false for an unknown name. The two lists
// share no name, so a tool belongs to one profile at most.
bool allowsTool(AIProfile profile, std::string_view tool) {
    static constexpr std::string_view relay[] = {"create_relay",      "list_relays",
                                                 "read_relay",        "update_relay",
                                                 "update_relay_goal", "update_relay_requirements"};
    static constexpr std::string_view documents[] = {
        "list_documents", "open_document",  "go_to_page",   "start_reading",      "get_reading_status",
        "pause_reading",  "resume_reading", "stop_reading", "get_reading_voices", "set_reading_voice"};
    // Every profile other than relay takes the documents list, so a profile added to the enum
    // would get the document tools unless it is given a branch here.
    if (profile == AIProfile::relay) {
        for (auto name : relay)
            if (name == tool) return true;
    } else {
        for (auto name : documents)
            if (name == tool) return true;
    }
    return false;
}

AIJSON toolAction(std::string tool, AIJSON::Object arguments, std::optional<std::int64_t> retryAfterMs) {
    Object action{{"tool", std::move(tool)}, {"arguments", AIJSON(std::move(arguments))}};
    // Without a delay the member is left out, which keeps "no suggestion" distinct from a delay of
    // 0. With get_reading_status, a session_id of "s1" and 500, the encoded action is
    // {"arguments":{"session_id":"s1"},"retry_after_ms":500,"tool":"get_reading_status"}.
    if (retryAfterMs) action.emplace("retry_after_ms", *retryAfterMs);
    return AIJSON(std::move(action));
}

// Sets both members that the relay and document output schemas require. "actions" is written even
// when the list is empty, so an error without a suggested next step still fits either schema.
AIJSON toolErrorResponse(std::string code, std::string message, AIJSON::Array actions) {
    return Object{{"response", "error"},
                  {"code", std::move(code)},
                  {"message", std::move(message)},
                  {"actions", AIJSON(std::move(actions))}};
}

}  // namespace tessaril::assistant
