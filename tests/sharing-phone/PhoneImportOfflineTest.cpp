// The parts of the phone import that need no network: request heads, number and address rules, the page
// fill and the move-destination check.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/phone/LocalNetwork.hpp"
#include "sharing/phone/MoveDestinations.hpp"
#include "sharing/phone/PhoneImportHTTP.hpp"
#include "sharing/phone/PhoneImportPage.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

// parseRequestHead answers with a variant that holds either a Request or a Refusal. The first half
// pins which of three refusal texts a bad head gets, the middle reads one accepted head in detail,
// and the end checks how header values are trimmed. Callers send these texts on, so the exact
// strings matter here, not only that a head is refused.
TEST(PhoneImportHTTP, RequestHeadsParseOrAreRefusedWithTheirTexts) {
    using phone_http::Refusal;
    using phone_http::Request;
    // Flattens the variant into one string. get_if gives null when a Request is held, so a head
    // that is wrongly let through reads "accepted" in the failure output instead of ending in an
    // exception.
    auto refusal = [](const std::optional<std::string>& head) {
        auto parsed = phone_http::parseRequestHead(head);
        auto* r = std::get_if<Refusal>(&parsed);
        return r ? r->status + " " + r->text : std::string("accepted");
    };
    // A head that is absent altogether gets the same answer as a malformed request line. The cases
    // below break one part each: the version, the leading slash of the target, a space inside it,
    // a percent sign without two hex digits, and a control character.
    EXPECT_EQ(refusal(std::nullopt), "400 Bad Request 无效的请求。");
    EXPECT_EQ(refusal("GET /x HTTP/1.0"), "400 Bad Request 无效的请求。");
    EXPECT_EQ(refusal("GET x HTTP/1.1"), "400 Bad Request 无效的请求。");
    EXPECT_EQ(refusal("GET /a b HTTP/1.1"), "400 Bad Request 无效的请求。");
    EXPECT_EQ(refusal("GET /%zz HTTP/1.1"), "400 Bad Request 无效的请求。");
    EXPECT_EQ(refusal("GET /\x7f HTTP/1.1"), "400 Bad Request 无效的请求。");
    // From here the request line is good and the header block is at fault: an empty line in the
    // middle of the head, a line that begins with a tab as a continuation, and a line without a
    // colon.
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\n\r\nX: y"), "400 Bad Request 无效的请求头。");
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\n\tfolded"), "400 Bad Request 无效的请求头。");
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\nno colon"), "400 Bad Request 无效的请求头。");
    // Names have a text of their own. An underscore or an empty name is refused, and a repeat is
    // found without regard to case, so "Host" and "hOST" count as the same header even though
    // their values differ.
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\nX_Y: 1"), "400 Bad Request 重复或无效的请求头。");
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\n: 1"), "400 Bad Request 重复或无效的请求头。");
    EXPECT_EQ(refusal("GET / HTTP/1.1\r\nHost: a\r\nhOST: b"), "400 Bad Request 重复或无效的请求头。");

    // One head carries many tolerated forms at once: runs of spaces between the three parts, an
    // escaped letter in the path, a query name given twice, and a last header line with neither a
    // value nor a line end.
    auto parsed = phone_http::parseRequestHead(
        "POST   /s%65nd?token=A%2BB&token=second&flag&x=a+b    HTTP/1.1\r\nX-Batch-Credential:  v:w \t\r\nEmpty:");
    // This has to be an assertion that stops the test, since std::get below throws when the
    // variant holds a Refusal.
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    const auto& request = std::get<Request>(parsed);
    EXPECT_EQ(request.method, "POST");
    // The path is compared after decoding: "%65" is "e", so "/s%65nd" becomes "/send".
    EXPECT_EQ(request.path, "/send");
    // The first of two equal names wins, and "%2B" decodes to a plus sign. A literal plus, as in
    // "x=a+b" on the next line, stays a plus and does not turn into a space.
    EXPECT_EQ(request.firstQueryValue("token"), "A+B");
    EXPECT_EQ(request.firstQueryValue("x"), "a+b");
    // An item without "=" is present but has no value, so the two lookups answer differently. Code
    // that only asks for the value cannot tell such a flag from a name that was never sent.
    EXPECT_TRUE(request.hasQueryItem("flag"));
    EXPECT_EQ(request.firstQueryValue("flag"), std::nullopt);
    // Lookup takes the name in lower case although it was sent in mixed case. Only the first colon
    // separates name from value, so "v:w" keeps its own colon while the blanks and the tab around
    // it go.
    EXPECT_EQ(request.header("x-batch-credential"), "v:w");
    // A header sent without a value yields an empty string, not an absent one.
    EXPECT_EQ(request.header("empty"), "");

    // Values lose tabs and every Unicode space separator at both ends, and keep them inside.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"\xC2\xA0name.jpg\xC2\xA0", "name.jpg"},
        {"\t\xE3\x80\x80" "a b\xE2\x80\xAF ", "a b"},
        {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x81\x9F", "x"},
        {"\xC2\xA0 \t", ""},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // a zero-width space is no separator
        {"\xE4\xB8\x80", "\xE4\xB8\x80"},
    };
    // Trimming has to work on whole characters, not on bytes. The last sample ends in the same
    // byte as one of the separators trimmed above it, so stripping single bytes would cut a letter
    // apart.
    for (const auto& [sent, kept] : values) {
        // The value follows the colon directly, with no blank of the test's own, so that what is
        // trimmed comes from the sample alone.
        auto withValue = phone_http::parseRequestHead("GET / HTTP/1.1\r\nX-File-Name:" + sent);
        ASSERT_TRUE(std::holds_alternative<Request>(withValue)) << sent;
        EXPECT_EQ(std::get<Request>(withValue).header("x-file-name"), kept) << sent;
    }
}

TEST(PhoneImportHTTP, DecimalIntegersAddressesAndSecrets) {
    // The whole text must be a number: an optional sign, then digits, with no blanks and no hex
    // prefix. Both ends of the 64-bit range are accepted and one past the maximum gives nothing
    // instead of wrapping. As the minimum has no positive counterpart, a parser that reads the
    // digits first and negates afterwards would miss it.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> numbers = {
        {"0", 0}, {"+12", 12}, {"-3", -3}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt}, {"+", std::nullopt},
        {"0x10", std::nullopt}, {" 1", std::nullopt}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(phone_http::decimalInteger(text), value) << text;

    const std::vector<std::pair<std::string, bool>> addresses = {
        {"192.168.1.7", true}, {"10.0.0.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
        {"172.32.0.1", false}, {"100.64.0.5", false}, {"169.254.1.1", false}, {"127.0.0.1", false},
        {"fe80::1", false}, {"phone.local", false}, {"10..0.0.1", true}, {"10.0.0.1.5", false}};
    for (const auto& [text, isPrivate] : addresses) EXPECT_EQ(isPrivateIPv4Address(text), isPrivate) << text;
    // No local interface carries the served address: never the same subnet.
    EXPECT_FALSE(isSameLocalSubnet("10.255.254.253", "10.255.254.1"));
    // Text that does not parse as an address is answered with false, even though the first address
    // does belong to a local interface.
    EXPECT_FALSE(isSameLocalSubnet("127.0.0.1", "not an address"));
    EXPECT_TRUE(isSameLocalSubnet("127.0.0.1", "127.0.0.2"));

    EXPECT_TRUE(phone_http::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(phone_http::constantTimeEquals("abc", "abd"));
    // "abc" is a prefix of "abcd", so this fails if the comparison stops at the end of the shorter
    // text. Only the results are checked here, not the time taken.
    EXPECT_FALSE(phone_http::constantTimeEquals("abc", "abcd"));
    EXPECT_EQ(phone_http::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Given no value, the policy turns scripts and styles off entirely. The full string is
    // compared, so even a change in the order of the directives shows up here.
    EXPECT_EQ(phone_http::contentSecurityPolicy(std::nullopt),
              "default-src 'none'; script-src 'none'; style-src 'none'; img-src 'self' blob:; media-src blob:; "
              "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

TEST(PhoneImportPage, TheLanguagePlaceholdersAreFilledAndEscaped) {
    test::TempDir sandbox;
    // Declared after the sandbox and therefore destroyed before it, so the environment does not
    // outlive the directory it points to.
    test::ScopedEnvironment environment;
    // This comes before the language is stored, so that the setting is kept under the temporary
    // directory and not among the user's own settings.
    environment.useXdgSandbox(sandbox.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");

    // Escaping is unconditional: an "&amp;" that is already there becomes "&amp;amp;", so text
    // must pass through exactly once. Single quotes are left as they are, which means a value
    // placed in an attribute needs double quotes around it.
    EXPECT_EQ(htmlEscaped(R"(a & b < c > "d" 'e' &amp;)"), "a &amp; b &lt; c &gt; &quot;d&quot; 'e' &amp;amp;");
    const std::string page = localizedPhoneImportPage();
    // The lang attribute carries the full setting, "en-US", while the texts are looked up under
    // the short code "en", as the hint below shows.
    EXPECT_NE(page.find("<html lang=\"en-US\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Tessaril / Send files to Tessaril</title>"), std::string::npos);
    EXPECT_NE(page.find("<p id=\"hint\">" + htmlEscaped(L10n::localizedString("phone.hint", "en")) + " <span id=\"countdown\""),
              std::string::npos);
    // These are the page-wide placeholders, which localizedPhoneImportPage fills itself. One that
    // is left over would be shown to the phone's user as raw text.
    for (const char* placeholder : {"__PHONE_IMPORT_I18N__", "__PHONE_IMPORT_LANG__", "__PHONE_TITLE__", "__PHONE_HINT__",
                                    "__PHONE_CLOSE_PREVIEW__"}) {
        EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
    }
    // The per-request placeholders are left for the server.
    for (const char* placeholder : {"__PHONE_IMPORT_REMAINING_MS__", "__PHONE_IMPORT_MAX_FILES__",
                                    "__PHONE_IMPORT_TOKEN__", "__PHONE_IMPORT_NONCE__"}) {
        EXPECT_NE(page.find(placeholder), std::string::npos) << placeholder;
    }
    // The match keeps iterators into the page string instead of copies, so the page has to outlive
    // it unchanged.
    std::smatch table;
    // The pattern does not cross a line break, so the whole text table must be written on a single
    // line that ends in "});" without the bracket, that is "};".
    ASSERT_TRUE(std::regex_search(page, table, std::regex("var I18N = (\\{[^\\n]*\\});")));
    EXPECT_NE(table[1].str().find(R"("phone.imported.one.0":"1 file imported.")"), std::string::npos);
    // A key from outside the phone texts shows that the table is not limited to names that start
    // with "phone.".
    EXPECT_NE(table[1].str().find(R"("share.brandTagline":)"), std::string::npos);
    // The table sits inside a script element, where a "</script>" within a text would end the
    // element early. No raw "<" may therefore appear in it.
    EXPECT_EQ(table[1].str().find('<'), std::string::npos);
    // No inline handlers or style attributes: everything runs under the nonce policy.
    EXPECT_EQ(page.find(" onclick="), std::string::npos);
    EXPECT_EQ(page.find(" style=\""), std::string::npos);
}

// The page's own text lookup, run in node over a small table: a singular variant is chosen only when all its
// arguments are 1, and a missing or empty entry shows the key itself.
TEST(PhoneImportPage, TheTextLookupPicksSingularVariantsAndFallsBackToTheKey) {
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(sandbox.path());
    const std::string page = localizedPhoneImportPage();
    // The function is cut out of the page as plain text, so its signature has to match this string
    // exactly. Renaming it or its parameters means changing this line too.
    const auto start = page.find("function tr(key, values) {");
    ASSERT_NE(start, std::string::npos);
    // The end is the first closing brace that stands alone at the start of a line; inner braces
    // are indented and do not match. Adding 2 to this position below takes in the line break and
    // the brace.
    const auto end = page.find("\n}\n", start);
    ASSERT_NE(end, std::string::npos);
    const fs::path script = sandbox.path() / "lookup.js";
    {
        // The inner block closes the stream, so the script is completely on disk before node opens
        // it.
        std::ofstream out(script);
        // Each key sets up one case. With [1], "k" picks its variant, finds it empty and shows
        // "k", not "base 1". With [1, 1], "p" matches both variants and takes the one that names
        // both arguments, giving "one of one"; [1, 3] gives "one of 3", and [2, 1] falls back to
        // the base text, "2 of 1".
        out << "var I18N = {\"k\": \"base {0}\", \"k.one.0\": \"\", \"m.one.0\": \"single {0}\", \"e\": \"\","
               " \"p\": \"{0} of {1}\", \"p.one.0\": \"one of {1}\", \"p.one.0.1\": \"one of one\"};\n"
            << page.substr(start, end + 2 - start) << "\n"
            << "console.log(JSON.stringify([tr('k', [1]), tr('k', [2]), tr('m', [1]), tr('m', [2]), tr('e'),"
               " tr('p', [1, 1]), tr('p', [1, 3]), tr('p', [2, 1]), tr('absent', [1])]));\n";
    }
    // popen starts a shell, so it succeeds even where node is not installed. That case shows only
    // in the exit status below.
    std::FILE* node = ::popen(("node " + script.string()).c_str(), "r");
    ASSERT_TRUE(node);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, node)) output += buffer;
    // Closing waits for node to end and returns its status. It comes after the reading loop, so
    // the output is complete by then.
    ASSERT_EQ(::pclose(node), 0) << output;
    EXPECT_EQ(output, R"(["k","base 2","single 1","m","e","one of one","one of 3","2 of 1","absent"])"
                      "\n");
}

// The page's own script, run in node over a small stand-in for the document with the clock in the test's
// hand: the countdown shows whole seconds left, a file picked twice is added once, picks past 256 files or
// past 10 GiB in all are refused and named while later smaller files still come in, and once the time is up
// the picker and the send button stay disabled.
TEST(PhoneImportPage, ThePickerRefusesRepeatsCountAndSizeAndTheCountdownEndsInExpiry) {
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(sandbox.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    std::string page = localizedPhoneImportPage();
    // The page has not passed through the server, so the nonce placeholder is still in the tag and
    // serves to find the script element.
    const auto open = page.find("<script nonce=\"__PHONE_IMPORT_NONCE__\">");
    ASSERT_NE(open, std::string::npos);
    const auto start = page.find('\n', open) + 1;
    const auto end = page.find("</script>", start);
    ASSERT_NE(end, std::string::npos);
    std::string script = page.substr(start, end - start);
    // Fills in by hand two values that are otherwise set per request. The inner loop searches from
    // the start after each replacement and ends because neither value contains a placeholder. 9500
    // ms is no whole number of seconds on purpose, so that rounding shows.
    for (const auto& [placeholder, value] : std::vector<std::pair<std::string, std::string>>{
             {"__PHONE_IMPORT_MAX_FILES__", "256"}, {"__PHONE_IMPORT_REMAINING_MS__", "9500"}})
        for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder))
            script.replace(at, placeholder.size(), value);
    const fs::path harness = sandbox.path() / "picker.js";
    {
        std::ofstream out(harness);
        // The fake browser objects come first because the page's script uses them as soon as it
        // runs. Timers are only collected or dropped, so nothing happens unless the test calls it.
        // getElementById creates an element on first request, which lets the test and the script
        // share one by its id. Reading the state also clears the status line, so each reading
        // reports the latest pick alone.
        out << R"JS(
var now = 1000000, timers = [], elements = {};
Date.now = function () { return now; };
global.setInterval = function (f) { timers.push(f); return timers.length; };
global.setTimeout = function () { return 0; };
URL.createObjectURL = function () { return 'blob:x'; };
URL.revokeObjectURL = function () {};
function El(id) {
  var self = this;
  this.id = id; this.children = []; this.listeners = {}; this.attributes = {}; this.hidden = false; this.disabled = false;
  this.value = ''; this.files = []; this.text = '';
  this.classList = { names: {}, add: function (c) { self.classList.names[c] = true; },
    remove: function (c) { delete self.classList.names[c]; },
    toggle: function (c, on) { if (on) self.classList.names[c] = true; else delete self.classList.names[c]; } };
}
Object.defineProperty(El.prototype, 'textContent', { get: function () { return this.text; },
  set: function (v) { this.text = String(v); this.children = []; } });
Object.defineProperty(El.prototype, 'firstChild', { get: function () { return this.children[0] || null; } });
El.prototype.setAttribute = function (k, v) { this.attributes[k] = String(v); };
El.prototype.addEventListener = function (t, f) { (this.listeners[t] = this.listeners[t] || []).push(f); };
El.prototype.appendChild = function (c) { this.children.push(c); return c; };
El.prototype.insertBefore = function (c) { this.children.unshift(c); return c; };
El.prototype.removeChild = function (c) { this.children.splice(this.children.indexOf(c), 1); };
El.prototype.querySelector = function () { return null; };
El.prototype.click = function () {};
global.document = { getElementById: function (id) { return elements[id] || (elements[id] = new El(id)); },
  createElement: function (tag) { return new El(tag); }, createTextNode: function (t) { return { text: t }; },
  addEventListener: function () {} };
global.window = { addEventListener: function () {} };
global.location = { search: '?token=t' };
)JS" << script << R"JS(
function file(name, size) { return { name: name, size: size, lastModified: 1, type: 'text/plain' }; }
function pick(files) { elements.files.files = files; elements.files.listeners.change[0](); }
function state() {
  var line = document.getElementById('status'), status = line.text;
  line.text = '';
  return { tiles: document.getElementById('gallery').children.length - 1, status: status };
}
var out = {};
out.countdown = elements.countdown.text;
pick([file('a.txt', 1)]);
pick([file('a.txt', 1), file('b.txt', 2)]);
out.twice = state();
console.log(JSON.stringify(out));
)JS";
    }
    // A fresh page for the sizes and the expiry: the same stand-in, another script run.
    const fs::path sizes = sandbox.path() / "sizes.js";
    const fs::path many = sandbox.path() / "many.js";
    {
        // Reads back the file written above, which is complete because its stream was closed with
        // the block.
        const std::string all = [&] {
            std::ifstream in(harness);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // Keeps the fake objects, the page's script and the helper functions, and drops the first
        // scenario. The search takes the first occurrence, so the page's own script must not
        // contain this text.
        const auto cut = all.find("var out = {};");
        // The unnamed stream is closed at the end of this statement; the named one below closes
        // with the block. Both files are finished before node runs them.
        std::ofstream(many) << all.substr(0, cut) << R"JS(
var list = [];
for (var i = 0; i < 300; i++) list.push(file('many-' + i + '.txt', 1));
pick(list);
console.log(JSON.stringify({ many: state() }));
)JS";
        std::ofstream out(sizes);
        // The total runs like this: 10 bytes fit, the file as large as the limit would pass it and
        // is refused, and 20 more fit, which makes 30. A file of the limit less 30 then fills the
        // total exactly, and a single further byte is refused. After that the clock moves on 9500
        // ms and the collected timers are called by hand.
        out << all.substr(0, cut) << R"JS(
var out = {};
var limit = 10 * 1024 * 1024 * 1024;
pick([file('small.txt', 10), file('huge.bin', limit), file('later.txt', 20)]);
out.huge = state();
pick([file('exact.bin', limit - 30)]);
out.exact = state();
pick([file('one.txt', 1)]);
out.past = state();
now += 9500;
timers.forEach(function (f) { f(); });
out.expired = { countdown: elements.countdown.text, picker: elements.files.disabled, send: elements.send.disabled };
pick([file('late.txt', 1)]);
out.late = state();
console.log(JSON.stringify(out));
)JS";
    }
    // Error output is merged into what is returned, so a script exception appears in the failure
    // message. A process that could not be started is reported as status -1.
    const auto run = [](const fs::path& path) {
        std::FILE* node = ::popen(("node " + path.string() + " 2>&1").c_str(), "r");
        std::string output;
        char buffer[4096];
        while (node && std::fgets(buffer, sizeof buffer, node)) output += buffer;
        const int status = node ? ::pclose(node) : -1;
        return std::make_pair(status, output);
    };
    // Builds the expected text with the same table and language setting as the page, so a change
    // of wording does not break the comparisons.
    const auto notAdded = [](const std::string& reason) { return L10n::format("phone.notAdded", {reason}); };

    const auto [firstStatus, firstOutput] = run(harness);
    ASSERT_EQ(firstStatus, 0) << firstOutput;
    // The last argument turns exceptions off. Output that is no JSON gives a discarded value,
    // which the object check on the next line catches and prints.
    const auto first = nlohmann::json::parse(firstOutput, nullptr, false);
    ASSERT_TRUE(first.is_object()) << firstOutput;
    // 9500 ms are left, and the count is rounded down to 9.
    EXPECT_EQ(first["countdown"], L10n::format("phone.expiresIn", {"9"}));
    // The second pick repeats "a.txt" and adds "b.txt": two tiles, and no message about the
    // repeat.
    EXPECT_EQ(first["twice"], (nlohmann::json{{"tiles", 2}, {"status", ""}}));
    const auto [manyStatus, manyOutput] = run(many);
    ASSERT_EQ(manyStatus, 0) << manyOutput;
    const auto picked = nlohmann::json::parse(manyOutput, nullptr, false);
    ASSERT_TRUE(picked.is_object()) << manyOutput;
    // 300 files picked against a limit of 256 leaves 44 refused; both numbers appear in the
    // message.
    EXPECT_EQ(picked["many"], (nlohmann::json{{"tiles", 256}, {"status", notAdded(L10n::format("phone.overCount", {"44", "256"}))}}));

    const auto [secondStatus, secondOutput] = run(sizes);
    ASSERT_EQ(secondStatus, 0) << secondOutput;
    const auto second = nlohmann::json::parse(secondOutput, nullptr, false);
    ASSERT_TRUE(second.is_object()) << secondOutput;
    // The "1" is the number of files refused, not a size.
    const std::string oneOverSize = notAdded(L10n::format("phone.overSize", {"1"}));
    EXPECT_EQ(second["huge"], (nlohmann::json{{"tiles", 2}, {"status", oneOverSize}}));
    EXPECT_EQ(second["exact"], (nlohmann::json{{"tiles", 3}, {"status", ""}}));  // 10 GiB in all still fits
    EXPECT_EQ(second["past"], (nlohmann::json{{"tiles", 3}, {"status", oneOverSize}}));
    EXPECT_EQ(second["expired"], (nlohmann::json{{"countdown", ""}, {"picker", true}, {"send", true}}));
    // A pick after the expiry adds nothing and gives no message either, so the three tiles from
    // before remain.
    EXPECT_EQ(second["late"], (nlohmann::json{{"tiles", 3}, {"status", ""}}));
}

TEST(MoveDestinations, OnlyRealFoldersInsideTheInboxThatAreNotTheSelectionQualify) {
    test::TempDir sandbox;
    const fs::path files = sandbox.path() / "files";
    fs::create_directories(files / "inbox/docs/old");
    fs::create_directories(files / "inbox/other");
    std::ofstream(files / "inbox/a.pdf") << "a";
    std::ofstream(files / "inbox/docs/b.pdf") << "b";
    // The link leads to a real folder inside the inbox, which makes the link itself the only
    // reason to turn it down.
    fs::create_directory_symlink(files / "inbox/other", files / "inbox/linked");

    // The first four are real folders. After them come a link, a path that does not exist, a file,
    // and a path with ".." that would lead back to a real folder.
    const std::vector<std::string> candidates = {"inbox", "inbox/docs", "inbox/docs/old", "inbox/other",
                                                 "inbox/linked", "inbox/missing", "inbox/a.pdf", "inbox/../inbox"};
    // The file already lies in "inbox", so moving it there would change nothing and that folder
    // drops out. The result keeps the order of the candidates.
    EXPECT_EQ(validMoveDestinations({"inbox/a.pdf"}, files, candidates),
              (std::vector<std::string>{"inbox/docs", "inbox/docs/old", "inbox/other"}));
    // A folder cannot move into itself or below itself, which rules out "inbox/docs" and
    // "inbox/docs/old"; "inbox" is out as its current parent.
    EXPECT_EQ(validMoveDestinations({"inbox/docs"}, files, candidates), (std::vector<std::string>{"inbox/other"}));
    EXPECT_EQ(validMoveDestinations({"inbox/docs/b.pdf"}, files, {"inbox", "inbox/docs"}),
              (std::vector<std::string>{"inbox"}));
    // One bad entry voids the whole selection instead of being skipped. Covered are an empty list,
    // the inbox itself, a repeat, dot segments, an absolute path, a path outside the inbox, an
    // empty path, a folder chosen together with its own content, a link, and a missing file.
    for (const auto& selection : std::vector<std::vector<std::string>>{
             {}, {"inbox"}, {"inbox/a.pdf", "inbox/a.pdf"}, {"inbox/../x"}, {"/inbox/a.pdf"}, {"inbox/./a.pdf"},
             {"files/a"}, {""}, {"inbox/docs", "inbox/docs/b.pdf"}, {"inbox/linked"}, {"inbox/nothing.pdf"}}) {
        // The label has to treat the empty selection separately, because front() on an empty
        // vector is undefined.
        EXPECT_TRUE(validMoveDestinations(selection, files, candidates).empty())
            << (selection.empty() ? std::string("(empty)") : selection.front());
    }
}

TEST(MoveDestinations, AVaultBelowALinkedFolderStillMovesAndAFolderMayEndInASlash) {
    test::TempDir sandbox;
    fs::create_directories(sandbox.path() / "real/files/inbox/docs");
    fs::create_directories(sandbox.path() / "real/files/inbox/other");
    std::ofstream(sandbox.path() / "real/files/inbox/a.pdf") << "a";
    fs::create_directory_symlink(sandbox.path() / "real/files/inbox/other", sandbox.path() / "real/files/inbox/linked");
    fs::create_directory_symlink(sandbox.path() / "real", sandbox.path() / "home");
    // The vault is reached through the link "home". Links above the vault must not count against
    // it; only those below it do.
    const fs::path files = sandbox.path() / "home/files";

    // Candidates come back exactly as given, a trailing "/" included; the current folder stays out in any
    // spelling, and links inside the vault are still no destinations.
    EXPECT_EQ(validMoveDestinations({"inbox/a.pdf"}, files, {"inbox/docs", "inbox/docs/", "inbox/", "inbox", "inbox/linked"}),
              (std::vector<std::string>{"inbox/docs", "inbox/docs/"}));
    // The selected folder ends in a slash here, yet it still rules out "inbox/docs" without one,
    // and "inbox/" is still recognised as its parent.
    EXPECT_EQ(validMoveDestinations({"inbox/docs/"}, files, {"inbox/docs", "inbox/other/", "inbox/"}),
              (std::vector<std::string>{"inbox/other/"}));
    // A link is refused as the thing to move as well, not only as a destination.
    EXPECT_TRUE(validMoveDestinations({"inbox/linked"}, files, {"inbox/docs"}).empty());
}
