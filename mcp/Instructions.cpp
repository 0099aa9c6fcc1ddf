/*
 * Builds the base instruction text an assistant receives when it connects. Two fixed tables of
 * English lines hold all the wording, one for each kind of service; baseInstructions picks a table
 * and joined turns it into one string. TessarilMCP::instructions calls this during the initialize
 * exchange and appends the sentences about the connected client, so nothing here depends on the
 * client or the interface language. The tables are advice to the reader at the other end, and no
 * code in this unit enforces them.
 */
#include "mcp/Instructions.hpp"

namespace tessaril::mcp {
namespace {

// A comma ends a line of the final text, while literals that follow each other without a comma are
// merged into one line. The first three literals below are therefore a single line, and the space
// at the end of each piece is what keeps the words apart. A forgotten comma still compiles and
// silently glues two lines together. Tool names and fields such as document_id are plain words
// here, so renaming one elsewhere means editing this text too.
const char* const kDocumentLines[] = {
    "This service is AI Document Assistant (AI文档助手), provided by the private local Tessaril app. Use it "
    "to find/open documents, navigate PDF pages and control reading aloud. It does not manage AI relay "
    "tasks. Present it as AI文档助手 in Chinese and AI Document Assistant in English.",
    "AI Document Assistant provides the user's private local document and reading tools. Discover documents "
    "with list_documents,",
    "use returned document_id values, and never invent IDs. start_reading creates a new PDF reading session;",
    "position=last_saved means the saved PDF page, not an exact word. resume_reading only resumes a paused",
    "live session. response=accepted means queued, NOT audible playback. Query get_reading_status until",
    "status=playing or a terminal/error state, following actions[].retry_after_ms (milliseconds).",
    "actions contains suggested tools and arguments; the app revalidates all commands. session_id identifies",
    "a reading session, not an MCP connection. Ask when several documents match. Only metadata is returned;",
    "do not claim to have read the PDF's contents. Tool errors include code, message and actions.",
    "go_to_page navigates only the currently open PDF. Its page_number is one-based physical PDF page",
    "order, not a printed page label. Use the document_id from open_document. Stop active reading first.",
    "get_reading_voices returns the current selection and available local voices. Use its voice_id values;",
    "do not invent IDs or assume a voice used yesterday is still selected. Ask if a requested voice is "
    "ambiguous",
    "or unavailable. set_reading_voice changes the saved selection used by subsequent reading sessions,",
    "not the audio of an existing session. If reading is active, query status, stop that session, then "
    "switch.",
    "If the user wants reading to continue, start a new session from the saved page and confirm actual "
    "playback.",
    "Voice switching never imports a recording or downloads a model, and never returns reference audio or "
    "paths.",
};

// The limits in this text are prose and have to be kept in step by hand. The context limit appears
// twice in different units, as 16384 bytes and as 16 KiB (16 * 1024 = 16384), so both places
// change together. The owner names have to agree with taskOwnerName in TessarilMCP.cpp, whose
// result is added after this text as the owner to match. The Chinese names are sent as they stand
// in the literals, so the source has to stay UTF-8.
const char* const kRelayLines[] = {
    "This service is AI Relay (AI接力), provided by the private local Tessaril app.",
    "AI接力, AI Relay, AI_Relay and the legacy name Tessaril all refer to this service.",
    "When the user asks to use AI接力 or AI Relay, use these tools; do not require them",
    "to spell or pronounce Tessaril. Present the service as AI接力 in Chinese and AI Relay in English.",
    "AI relay / AI接力 / AI 接力: use create_relay, list_relays, read_relay, update_relay, "
    "update_relay_goal, update_relay_requirements.",
    "Before working, read the relay and respect goal, requirements and human_notes. Human notes may",
    "contain corrections or unconfirmed information: ask when contradictory, do not silently discard.",
    "Before a handoff update, read again, merge old relay_context with your new work, and compress the "
    "combined",
    "context to <=16384 UTF-8 bytes. Preserve critical facts, decisions, blockers, sources and next steps.",
    "Replace current_progress and relay_context; do not append a transcript. Never invent completed work.",
    "Pass expected_version and read_token exactly as returned by read_relay. On conflict reread and merge;",
    "do not merely substitute a newer version on stale content. Use one atomic update for task changes",
    "plus progress/context. Give every mutation a unique request_id; reuse it only for an identical retry.",
    "Tasks use stable task_id, explicit completed=true/false, optional parent/owner.",
    "When the user assigns a task to someone (e.g. \"交给豆包\" or \"assign to Codex\"), set owner to that",
    "name and text to the task content only. Tessaril renders it as @Name task, without a dot separator.",
    "owner is a single name token without @ or spaces; it can name an AI assistant or a person.",
    "ChatGPT and Codex are aliases for the same Tessaril assignment group (canonical owner Codex).",
    "Doubao and 豆包 are aliases (canonical owner 豆包). Normalize aliases when selecting assigned tasks.",
    "These are Tessaril assignment conventions, not a claim that products or connections are identical.",
    "Prefer Codex, 豆包, WorkBuddy, DeepSeek or Claude for known assistants. Claude Code, ClaudeCode and "
    "Claude Desktop are aliases of the same owner Claude.",
    "When asked to continue an owner's tasks, read the whole relay, respect all shared constraints,",
    "and select that owner's incomplete tasks. Ask if your assigned identity is unclear; do not",
    "guess between two chats of the same assistant. An owner is an assignment, not authentication,",
    "a verified connection, or automatic dispatch. Only mark work completed when actually done.",
    "UI-created relays include two example tasks (Example/示例/範例). Treat these as placeholders;",
    "ask the user to adopt or replace them before executing unrelated sample work.",
    "A delete removes the whole subtree. A move specifies its new parent_id (null for root) and optional "
    "before_id sibling.",
    "Change goal or requirements only when requested by the user, using update_relay_goal or",
    "update_relay_requirements after reading the latest relay. Never silently relax constraints.",
    "Human notes and usage instructions cannot be changed by AI tools.",
    "Context <=16 KiB, entire Markdown <=128 KiB, <=200 tasks. Long artifacts belong in separate files.",
    "Usage instructions are for humans and are excluded from relay reads. Do not read other chat history",
    "or claim automatic access to another assistant. Name search may be ambiguous: ask instead of guessing.",
};

// Takes the array by reference so that N is deduced from it: a line can be added to a table
// without updating a count, and a bare pointer would not compile.
template <std::size_t N>
std::string joined(const char* const (&lines)[N]) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        // The newline goes before every line but the first, so {"a", "b"} gives "a\nb" with
        // nothing after it. TessarilMCP::instructions relies on this and starts its own addition
        // with a newline.
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

// Every profile other than relay gets the document text. TessarilMCP::instructions tests for
// documents instead and treats the rest as relay, so a new profile needs a decision in both
// places.
std::string baseInstructions(assistant::AIProfile profile) {
    return profile == assistant::AIProfile::relay ? joined(kRelayLines) : joined(kDocumentLines);
}

}  // namespace tessaril::mcp
