/*
 * Pins down the tool catalog, the tool list of each profile, the exact JSON of selected schemas
 * and responses, and the verdicts of the argument checker. Argument rules are written as tables of
 * tool name, JSON text and expected verdict, which checkAll runs through
 * aiToolArgumentsMatchSchema. The last test bypasses the catalog and gives aiValueMatchesSchema
 * small schemas of its own. Several checks address catalog entries by index, so inserting or
 * moving a tool means updating those indexes together with the expected lists.
 */
#include <gtest/gtest.h>

#include "assistant/wire/AIToolCatalog.hpp"

using namespace tessaril::assistant;

namespace {

AIJSON parse(const std::string& text) {
    auto value = AIJSON::decode(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(AIJSON());
}

// Collects names in list order, which lets a test compare order and content at once. The value
// must be an array whose entries have a string name, since both are dereferenced unchecked.
std::vector<std::string> names(const AIJSON& tools) {
    std::vector<std::string> result;
    for (const auto& tool : *tools.arrayValue()) result.push_back(*tool.value("name").stringValue());
    return result;
}

// Counts pieces, not bytes: three-byte characters repeated 2048 times make 6144 bytes. That
// difference is what the length cases below rely on.
std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(AIToolCatalogTest, CatalogOrderAndProfiles) {
    AIJSON catalog = aiToolCatalog();
    // An assertion that ends the test, because the lines after it index into the list. The ten
    // document tools take indexes 0 to 9 and the six relay tools 10 to 15.
    ASSERT_EQ(catalog.arrayValue()->size(), 16u);
    EXPECT_EQ(names(catalog)[9], "set_reading_voice");
    EXPECT_EQ(names(catalog)[10], "create_relay");
    // Vectors are compared whole, so a missing, extra or reordered tool fails.
    EXPECT_EQ(names(toolList(AIProfile::relay)),
              (std::vector<std::string>{"create_relay", "list_relays", "read_relay", "update_relay_goal",
                                        "update_relay_requirements", "update_relay"}));
    EXPECT_EQ(names(toolList(AIProfile::documents)),
              (std::vector<std::string>{"list_documents", "open_document", "go_to_page", "start_reading",
                                        "get_reading_status", "pause_reading", "resume_reading",
                                        "stop_reading", "get_reading_voices", "set_reading_voice"}));
    for (const auto& tool : *catalog.arrayValue()) {
        // The exact member count catches a field that is added to or dropped from any tool.
        EXPECT_EQ(tool.objectValue()->size(), 5u);
        const AIJSON& annotations = tool.value("annotations");
        EXPECT_EQ(annotations.value("openWorldHint"), AIJSON(false));
        bool relay = allowsTool(AIProfile::relay, *tool.value("name").stringValue());
        // For relay tools the two hints must be opposites: a tool that is not read-only is marked
        // destructive. Document tools carry destructiveHint false whether or not they are
        // read-only.
        if (relay)
            EXPECT_EQ(*annotations.value("destructiveHint").boolValue(),
                      !*annotations.value("readOnlyHint").boolValue());
        else
            EXPECT_EQ(annotations.value("destructiveHint"), AIJSON(false));
    }
    EXPECT_FALSE(allowsTool(AIProfile::relay, "list_documents"));
    // Tool names are matched with their case, so the upper-case spelling is not allowed even in
    // the profile that owns the tool.
    EXPECT_FALSE(allowsTool(AIProfile::documents, "LIST_DOCUMENTS"));
}

TEST(AIToolCatalogTest, ExactSchemas) {
    AIJSON catalog = aiToolCatalog();
    // A tool without arguments still spells out empty properties and required lists. Comparing the
    // sorted encoding makes the check independent of the order in which members were added, yet
    // strict about every member.
    EXPECT_EQ((*catalog.arrayValue())[8].value("inputSchema").sortedJSONString(),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(
        toolErrorResponse("tool_unavailable", "This tool is not available through this connection.")
            .sortedJSONString(),
        R"({"actions":[],"code":"tool_unavailable","message":"This tool is not available through this connection.","response":"error"})");
    // Without a delay the retry_after_ms member is left out altogether rather than written as null
    // or zero; the next check passes 1500 and sees it appear.
    EXPECT_EQ(toolAction("get_reading_status").sortedJSONString(),
              R"({"arguments":{},"tool":"get_reading_status"})");
    EXPECT_EQ(toolAction("x", {}, 1500).sortedJSONString(),
              R"({"arguments":{},"retry_after_ms":1500,"tool":"x"})");
    // The owner pattern is the nine characters ^[^\s@]*$.
    const AIJSON& owner = relayTaskChangesSchema()
                              .value("items")
                              .value("oneOf")
                              .arrayValue()
                              ->at(0)
                              .value("properties")
                              .value("owner");
    // The value itself holds one backslash. The C++ literal here doubles it for the compiler,
    // while the raw literal in the next check doubles it because JSON encoding does.
    EXPECT_EQ(*owner.value("pattern").stringValue(), "^[^\\s@]*$");
    EXPECT_EQ(owner.value("pattern").sortedJSONString(), R"("^[^\\s@]*$")");
    // Index 3 is start_reading. Its schema requires document_id but not position, which matches
    // the accepted case without a position further down.
    AIJSON start = (*catalog.arrayValue())[3];
    EXPECT_EQ(
        start.value("inputSchema").sortedJSONString(),
        R"({"additionalProperties":false,"properties":{"document_id":{"description":"Stable document_id returned by list_documents. Never use a file path.","maxLength":2048,"minLength":1,"type":"string"},"position":{"description":"Default: last_saved (saved page); beginning starts at page 1.","enum":["last_saved","beginning"],"maxLength":2048,"minLength":1,"type":"string"}},"required":["document_id"],"type":"object"})");
    AIJSON actionTools = documentToolOutputSchema()
                             .value("properties")
                             .value("actions")
                             .value("items")
                             .value("properties")
                             .value("tool")
                             .value("enum");
    // The output schema lists 14 tool names for follow-up actions, fewer than the 16 tools in the
    // catalog, so a new tool does not by itself change this number.
    EXPECT_EQ(actionTools.arrayValue()->size(), 14u);
    // The relay context bound is stated in UTF-8 bytes, as it is checked.
    const AIJSON& update = (*catalog.arrayValue())[15];
    // Confirms that index 15 is still update_relay before its texts are compared, so a reordered
    // catalog fails here with a clear cause.
    ASSERT_EQ(update.value("name"), AIJSON("update_relay"));
    EXPECT_NE(update.value("description").stringValue()->find("Context replaces the old context (<=16384 UTF-8 "
                                                              "bytes), never blindly append."),
              std::string::npos);
    EXPECT_EQ(update.value("inputSchema").value("properties").value("relay_context").value("description"),
              AIJSON("Merged compressed old+new context, <=16384 UTF-8 bytes. Preserve key decisions and "
                     "unresolved issues."));
    EXPECT_EQ(documentToolOutputSchema().value("properties").objectValue()->size(), 17u);
}

// One row of a table: arguments is JSON text rather than a built value, so a row also passes
// through the decoder. It is a std::string because many rows are put together from pieces at run
// time.
struct ArgumentCase {
    const char* tool;
    std::string arguments;
    bool accepted;
};

// Runs every row even after a failure, since EXPECT does not return. parse() reports text that is
// not JSON, so a typing error in a row expected to be refused shows up instead of passing as a
// refusal. The failure message is cut to 160 bytes because some rows are tens of thousands of
// bytes long.
void checkAll(const std::vector<ArgumentCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(aiToolArgumentsMatchSchema(c.tool, parse(c.arguments)), c.accepted)
            << c.tool << " " << c.arguments.substr(0, 160);
}

// A fragment without its opening brace that stops right after the colon of expected_version. The
// caller supplies the number and whatever follows: "{" + kUpdate + "1}" is the smallest complete
// object.
const std::string kUpdate = R"("request_id":"r","relay_id":"x","read_token":"t","expected_version":)";

std::string relayContext(const std::string& text) {
    return "{" + kUpdate + "1,\"relay_context\":\"" + text + "\"}";
}
// Takes a complete JSON array, brackets included.
std::string changes(const std::string& list) {
    return "{" + kUpdate + "1,\"task_changes\":" + list + "}";
}
// Commas go before every item but the first, so two items give [c,c] and a count of zero gives an
// empty array.
std::string changeList(const std::string& change, int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + change;
    return list + "]";
}

// Most limits are tried on both sides: a limit of 100 passes and 101 fails, page 1000000 passes
// and 1000001 fails. For query, 2048 three-byte characters pass and 2049 fail, which shows that
// length is counted in characters and not in bytes. Numbers must be whole and really numbers: 2.5,
// "5" and true are all refused as a limit.
TEST(AIToolCatalogTest, DocumentArguments) {
    // Unknown members are refused even where a tool takes no arguments, and a null does not stand
    // in for a required document_id. Arguments that are not an object fail too. An unknown tool
    // name, or a known one in different case, gives false rather than an error, so a false result
    // alone does not tell which part was wrong.
    checkAll(
        {ArgumentCase{"list_documents", "{}", true},
         ArgumentCase{"list_documents", R"({"limit":100})", true},
         ArgumentCase{"list_documents", R"({"limit":0})", false},
         ArgumentCase{"list_documents", R"({"limit":101})", false},
         ArgumentCase{"list_documents", R"({"limit":2.5})", false},
         ArgumentCase{"list_documents", R"({"limit":"5"})", false},
         ArgumentCase{"list_documents", R"({"query":""})", false},
         ArgumentCase{"list_documents", "{\"query\":\"" + repeat("\xE4\xB8\xAD", 2048) + "\"}", true},
         ArgumentCase{"list_documents", "{\"query\":\"" + repeat("a", 2049) + "\"}", false},
         ArgumentCase{"list_documents", "{\"query\":\"" + repeat("\xE4\xB8\xAD", 2049) + "\"}", false},
         ArgumentCase{"list_documents", R"({"type":"PDF"})", false},
         ArgumentCase{"list_documents", R"({"x":1})", false},
         ArgumentCase{"list_documents", R"({"order":"ASC"})", false},
         ArgumentCase{"list_documents", R"({"sort_by":"name","order":"asc","limit":1,"offset":0})", true},
         ArgumentCase{"list_documents", R"({"limit":true})", false},
         ArgumentCase{"list_documents", "[]", false},
         ArgumentCase{"get_reading_voices", "{}", true},
         ArgumentCase{"get_reading_voices", R"({"a":1})", false},
         ArgumentCase{"open_document", R"({"document_id":null})", false},
         ArgumentCase{"open_document", R"({"document_id":"d"})", true},
         ArgumentCase{"open_document", "{}", false},
         ArgumentCase{"go_to_page", R"({"document_id":"d","page_number":1000000})", true},
         ArgumentCase{"go_to_page", R"({"document_id":"d","page_number":1000001})", false},
         ArgumentCase{"start_reading", R"({"document_id":"d","position":"beginning"})", true},
         ArgumentCase{"start_reading", R"({"document_id":"d","position":"end"})", false},
         ArgumentCase{"start_reading", R"({"document_id":"d"})", true},
         ArgumentCase{"get_reading_status", "{}", true},
         ArgumentCase{"pause_reading", "{}", false},
         ArgumentCase{"List_Documents", "{}", false},
         ArgumentCase{"no_such_tool", "{}", false}});
}

// The update tools share request_id, relay_id, read_token and expected_version; the row without
// read_token is refused. expected_version must be a whole number from 1 to 2000000000. An
// update_relay with just those four members is accepted, so both relay_context and task_changes
// are optional, and an empty change list is fine as well. A list may hold 200 changes but not 201.
TEST(AIToolCatalogTest, RelayArguments) {
    // Which members a change may have depends on its operation. A move must name parent_id,
    // although null is allowed, and its before_id may not be empty; a create takes no task_id but
    // may have an empty parent_id or owner; a delete takes no owner. An owner may not contain
    // whitespace or @, and the ideographic space U+3000 counts as whitespace. The literal for that
    // row is split before the letter b because b is a hexadecimal digit and would otherwise be
    // read as part of \x80.
    checkAll(
        {ArgumentCase{"update_relay_goal", "{" + kUpdate + "1,\"goal\":\"g\"}", true},
         ArgumentCase{"update_relay_goal", "{" + kUpdate + "2000000000,\"goal\":\"g\"}", true},
         ArgumentCase{"update_relay_goal", "{" + kUpdate + "0,\"goal\":\"g\"}", false},
         ArgumentCase{"update_relay_goal", "{" + kUpdate + "2000000001,\"goal\":\"g\"}", false},
         ArgumentCase{"update_relay_goal", "{" + kUpdate + "1.5,\"goal\":\"g\"}", false},
         ArgumentCase{"update_relay_goal",
                      R"({"request_id":"r","relay_id":"x","expected_version":1,"goal":"g"})", false},
         ArgumentCase{"update_relay_goal", "{" + kUpdate + "1,\"goal\":\"g\",\"x\":1}", false},
         ArgumentCase{"update_relay", relayContext(repeat("a", 16384)), true},
         ArgumentCase{"update_relay", relayContext(repeat("a", 16385)), false},
         // Lengths count characters (Unicode scalar values), whatever their UTF-8 size: 16384 CJK
         // characters (49152 bytes) or 16384 four-byte emoji fit, one more does not.
         ArgumentCase{"update_relay", relayContext(repeat("\xE4\xB8\xAD", 5462)), true},
         ArgumentCase{"update_relay", relayContext(repeat("\xE4\xB8\xAD", 16384)), true},
         ArgumentCase{"update_relay", relayContext(repeat("\xE4\xB8\xAD", 16385)), false},
         ArgumentCase{"update_relay", relayContext(repeat("\xF0\x9F\x98\x80", 16384)), true},
         ArgumentCase{"update_relay", relayContext(repeat("\xF0\x9F\x98\x80", 16384) + "a"), false},
         ArgumentCase{"update_relay_goal",
                      "{" + kUpdate + "1,\"goal\":\"" + repeat("\xE4\xB8\xAD", 8192) + "\"}", true},
         ArgumentCase{"update_relay_goal",
                      "{" + kUpdate + "1,\"goal\":\"" + repeat("\xE4\xB8\xAD", 8193) + "\"}", false},
         ArgumentCase{"update_relay", relayContext("a\\u0000b"), false},
         ArgumentCase{"update_relay", "{" + kUpdate + "1}", true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"move","task_id":"T1"}])"), false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"move","task_id":"T1","parent_id":null}])"),
                      true},
         ArgumentCase{"update_relay",
                      changes(R"([{"operation":"move","task_id":"T1","parent_id":"P","before_id":"B"}])"),
                      true},
         ArgumentCase{"update_relay",
                      changes(R"([{"operation":"move","task_id":"T1","parent_id":"P","before_id":""}])"),
                      false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","task_id":"T1"}])"),
                      false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","parent_id":""}])"), true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","owner":""}])"), true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","owner":"豆包"}])"), true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","owner":"a b"}])"), false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","owner":"a@b"}])"), false},
         ArgumentCase{"update_relay",
                      changes("[{\"operation\":\"create\",\"text\":\"t\",\"owner\":\"a\xE3\x80\x80"
                              "b\"}]"),
                      false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","completed":"true"}])"),
                      false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"create","text":"t","completed":true}])"),
                      true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"update","task_id":"T1"}])"), true},
         ArgumentCase{"update_relay", changes(R"([{"operation":"delete","task_id":"T1","owner":"x"}])"),
                      false},
         ArgumentCase{"update_relay",
                      changes("[{\"operation\":\"delete\",\"task_id\":\"" + repeat("a", 65) + "\"}]"), false},
         ArgumentCase{"update_relay", changes(R"([{"operation":"rename","task_id":"T1"}])"), false},
         ArgumentCase{"update_relay", changes(changeList(R"({"operation":"delete","task_id":"T1"})", 200)),
                      true},
         ArgumentCase{"update_relay", changes(changeList(R"({"operation":"delete","task_id":"T1"})", 201)),
                      false},
         ArgumentCase{"update_relay", changes("[]"), true},
         ArgumentCase{"create_relay", R"({"request_id":"r","name":"n"})", false},
         ArgumentCase{"create_relay", R"({"request_id":"r","name":"n","goal":"g"})", true},
         ArgumentCase{"create_relay", R"({"request_id":"r","name":"n","goal":"g","language":"fr"})", false},
         ArgumentCase{"create_relay", R"({"request_id":"r","name":"n","goal":"g","language":"zh-hans"})",
                      false},
         ArgumentCase{"create_relay", R"({"request_id":"r","name":"n","goal":"g","language":"zh-Hans"})",
                      true},
         ArgumentCase{"create_relay",
                      "{\"request_id\":\"r\",\"goal\":\"g\",\"name\":\"" + repeat("a", 120) + "\"}", true},
         // 120 CJK characters (360 bytes) fit the "maxLength" of 120; 121 do not.
         ArgumentCase{"create_relay",
                      "{\"request_id\":\"r\",\"goal\":\"g\",\"name\":\"" + repeat("\xE4\xB8\xAD", 120) + "\"}",
                      true},
         ArgumentCase{"create_relay",
                      "{\"request_id\":\"r\",\"goal\":\"g\",\"name\":\"" + repeat("\xE4\xB8\xAD", 121) + "\"}",
                      false},
         ArgumentCase{"create_relay",
                      "{\"request_id\":\"r\",\"goal\":\"g\",\"name\":\"" + repeat("a", 121) + "\"}", false},
         ArgumentCase{"list_relays", "{}", true},
         ArgumentCase{"list_relays", "{\"query\":\"" + repeat("a", 513) + "\"}", false},
         ArgumentCase{"list_relays", R"({"query":""})", true},
         ArgumentCase{"list_relays", "null", false}});
}

// These schemas show the limits of the checker: it handles a part of JSON Schema and answers false
// for what it does not handle, so a schema written for the catalog has to stay within that part.
TEST(AIToolCatalogTest, GeneralCheckTypeRules) {
    EXPECT_TRUE(aiValueMatchesSchema(AIJSON(), parse(R"({"type":["string","null"]})")));
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON(), parse(R"({"type":"string"})")));
    // A list of two types is taken with null in second place, as in the first check. In the
    // reverse order even a plain string is refused.
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON("x"), parse(R"({"type":["null","string"]})")));
    // The type "number" is not accepted for 1.5; numeric arguments in the tables above are whole
    // numbers.
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON(1.5), parse(R"({"type":"number"})")));
    // Without an items schema there is nothing to match an element against, so an array with
    // content is refused while the empty one passes.
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON::array({1}), parse(R"({"type":"array"})")));
    EXPECT_TRUE(aiValueMatchesSchema(AIJSON::array(), parse(R"({"type":"array"})")));
    // Exactly one alternative of oneOf may match. Here both do, so the value is refused.
    EXPECT_FALSE(
        aiValueMatchesSchema(AIJSON(1), parse(R"({"oneOf":[{"type":"integer"},{"type":"integer"}]})")));
    // The schema itself is malformed here, a bare string instead of an object. That gives false,
    // as does a required list holding a number in the next check.
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON(1), parse(R"("integer")")));
    EXPECT_FALSE(
        aiValueMatchesSchema(AIJSON::object(), parse(R"({"type":"object","required":[1],"properties":{}})")));
    // An opening parenthesis alone is not a valid regular expression. The check must answer false
    // and not let an exception from the pattern reach the caller.
    EXPECT_FALSE(aiValueMatchesSchema(AIJSON("a"), parse(R"({"type":"string","pattern":"("})")));
}

}  // namespace
