/*
 * Parses and renders chat templates written in a subset of the Jinja language. parse() cuts the
 * source into text, output and statement chunks, applies the white-space rules there, and turns
 * the chunks into a tree of nodes that hold expression trees. render() converts the JSON variables
 * to values and walks the tree with a fresh Renderer, leaving the tree unchanged, so one parsed
 * template serves many renders. Failures are thrown as TokenizerError, with separate kinds for
 * syntax, run time and limits. Nesting is counted while parsing, steps and text sizes while
 * rendering, because a template can loop or grow far beyond its own length.
 */
#include "runtime/tokenizer/ChatTemplate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <variant>

#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer {

namespace {

[[noreturn]] void syntaxError(const std::string& message, std::size_t line) {
    throw TokenizerError(TokenizerError::Kind::templateSyntax,
                         "chat template syntax error at line " + std::to_string(line) + ": " + message);
}
// Being noreturn lets a caller end a switch case or a function with a result on this call, with no
// return after it, as lengthOf() and item() do.
[[noreturn]] void runtimeError(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::templateRuntime, "chat template error: " + message);
}
[[noreturn]] void limitError(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::templateLimit, "chat template limit: " + message);
}

// Guard counts expressions and parseUntil counts blocks, each with a counter of its own. A pair of
// parentheses costs two counts, one in primary() and one in expression(), so 49 pairs around a
// name reach 2 + 2 * 49 = 100 and pass, while 50 pairs do not.
constexpr std::size_t kMaxNesting = 100;     // blocks and expressions inside one another
constexpr std::size_t kMaxValueDepth = 200;  // lists and objects inside one another

// ---- values ---------------------------------------------------------------------------------

struct Value;
using ValueList = std::vector<Value>;
using ValueDict = std::vector<std::pair<std::string, Value>>;  // keeps insertion order
struct CallArgs;
using Builtin = std::function<Value(CallArgs&)>;

void checkDepth(std::size_t depth);

// One value of the template language, tagged by kind; only the members that belong to the kind
// mean anything. A copy shares its contents: two copies of a list or object point at one ValueList
// or ValueDict. Lists and plain objects are not changed once they are made, so there the sharing
// does not show. For a namespace it is the point: an attribute set through one copy is seen
// through the others.
struct Value {
    enum class Kind { undefined, none, boolean, integer, number, string, list, dict, nspace, callable };
    Kind kind = Kind::undefined;
    bool b = false;
    std::int64_t i = 0;
    double f = 0;
    std::shared_ptr<const std::string> s;
    std::shared_ptr<ValueList> list;
    std::shared_ptr<ValueDict> dict;  // also the attributes of a namespace
    std::shared_ptr<Builtin> fn;
    std::string undefinedName;  // for error messages
    // Set by makeList and makeDict from their items: a scalar has 0, [1] has 1 and [[1]] has 2.
    // Setting a namespace attribute later does not update it, so the functions that walk values
    // count their own depth as well.
    std::size_t depth = 0;      // lists and objects nested inside this value

    // The name is kept so that a later error can say what was missing. Looking up a missing name
    // is not an error by itself; it becomes one when an operation needs a real value.
    static Value undefined(std::string name = {}) {
        Value v;
        v.undefinedName = std::move(name);
        return v;
    }
    static Value none() {
        Value v;
        v.kind = Kind::none;
        return v;
    }
    static Value boolean(bool x) {
        Value v;
        v.kind = Kind::boolean;
        v.b = x;
        return v;
    }
    static Value integer(std::int64_t x) {
        Value v;
        v.kind = Kind::integer;
        v.i = x;
        return v;
    }
    static Value number(double x) {
        Value v;
        v.kind = Kind::number;
        v.f = x;
        return v;
    }
    static Value string(std::string x) {
        Value v;
        v.kind = Kind::string;
        v.s = std::make_shared<const std::string>(std::move(x));
        return v;
    }
    static Value makeList(ValueList items = {}) {
        Value v;
        v.kind = Kind::list;
        for (const Value& item : items) v.depth = std::max(v.depth, item.depth + 1);
        checkDepth(v.depth);
        v.list = std::make_shared<ValueList>(std::move(items));
        return v;
    }
    // Serves namespaces too, which differ from objects in kind alone. The kind decides whether
    // attributes may be set, whether items() and get() exist and whether an empty one counts as
    // true.
    static Value makeDict(ValueDict items = {}, Kind kind = Kind::dict) {
        Value v;
        v.kind = kind;
        for (const auto& item : items) v.depth = std::max(v.depth, item.second.depth + 1);
        checkDepth(v.depth);
        v.dict = std::make_shared<ValueDict>(std::move(items));
        return v;
    }
    static Value function(Builtin f) {
        Value v;
        v.kind = Kind::callable;
        v.fn = std::make_shared<Builtin>(std::move(f));
        return v;
    }

    bool isUndefined() const { return kind == Kind::undefined; }
    // Booleans count as numbers, as in Python: true + 1 is 2 and true == 1. The test named number
    // in applyTest leaves them out.
    bool isNumber() const { return kind == Kind::integer || kind == Kind::number || kind == Kind::boolean; }
    const std::string& str() const { return *s; }
    double asDouble() const {
        return kind == Kind::number ? f : kind == Kind::integer ? static_cast<double>(i) : (b ? 1.0 : 0.0);
    }
    // A float is cut toward zero, so the int filter turns -2.7 into -2.
    std::int64_t asInteger() const { return kind == Kind::integer ? i : kind == Kind::boolean ? (b ? 1 : 0) : static_cast<std::int64_t>(f); }
};

void checkDepth(std::size_t depth) {
    if (depth > kMaxValueDepth) limitError("values nest too deeply");
}

// A linear search over the pairs. The pointer it returns is into the vector, so it is good only
// until an entry is added.
const Value* dictFind(const ValueDict& dict, std::string_view key) {
    for (const auto& [k, v] : dict) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Replaces the value of a key that is already there, in its old position, and appends otherwise,
// so keys stay unique and keep the order in which they were first set. equal() builds on that:
// with equal sizes it looks up the keys of one side only.
void dictSet(ValueDict& dict, const std::string& key, Value value) {
    for (auto& [k, v] : dict) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    dict.emplace_back(key, std::move(value));
}

const char* kindName(const Value& v) {
    switch (v.kind) {
        case Value::Kind::undefined: return "undefined";
        case Value::Kind::none: return "none";
        case Value::Kind::boolean: return "boolean";
        case Value::Kind::integer: return "integer";
        case Value::Kind::number: return "float";
        case Value::Kind::string: return "string";
        case Value::Kind::list: return "list";
        case Value::Kind::dict: return "mapping";
        case Value::Kind::nspace: return "namespace";
        case Value::Kind::callable: return "function";
    }
    return "value";
}

// Python's rule: zero, none, undefined and empty strings, lists and objects are false. A namespace
// is true even without attributes, and so is a function.
bool truthy(const Value& v) {
    switch (v.kind) {
        case Value::Kind::undefined:
        case Value::Kind::none: return false;
        case Value::Kind::boolean: return v.b;
        case Value::Kind::integer: return v.i != 0;
        case Value::Kind::number: return v.f != 0;
        case Value::Kind::string: return !v.s->empty();
        case Value::Kind::list: return !v.list->empty();
        case Value::Kind::dict: return !v.dict->empty();
        default: return true;
    }
}

std::string formatFloat(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buffer[64];
    // to_chars gives the shortest digits that read back to the same double: 0.1 stays "0.1", but
    // 2.0 comes out as "2". The test below then adds ".0", so that a float still looks like one,
    // and leaves "1e+20" as it is.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void quoteRepr(std::string& out, const std::string& s) {
    // As Python's repr does: it's goes in double quotes and needs no escape, while a text that
    // holds both kinds of quote goes in single quotes with its single quotes escaped.
    const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char quote = useDouble ? '"' : '\'';
    out.push_back(quote);
    for (char c : s) {
        if (c == quote || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    out.push_back(quote);
}

// A string at the top is written as it is, but inside a list or object it is quoted, so the string
// a prints as a and a list of it as ['a'], as Python's str() has it. Undefined prints nothing,
// which is what lets a template output a missing variable.
void appendText(std::string& out, const Value& v, bool repr, std::size_t depth) {
    // The depth is counted here although makeList and makeDict check it, because a namespace can
    // be given itself as an attribute; this count ends that recursion with a limit error.
    if (depth > kMaxValueDepth) limitError("values nest too deeply");
    switch (v.kind) {
        case Value::Kind::undefined: break;
        case Value::Kind::none: out += "None"; break;
        case Value::Kind::boolean: out += v.b ? "True" : "False"; break;
        case Value::Kind::integer: out += std::to_string(v.i); break;
        case Value::Kind::number: out += formatFloat(v.f); break;
        case Value::Kind::string:
            if (repr) quoteRepr(out, *v.s);
            else out += *v.s;
            break;
        case Value::Kind::list: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : *v.list) {
                if (!first) out += ", ";
                first = false;
                appendText(out, item, true, depth + 1);
            }
            out.push_back(']');
            break;
        }
        case Value::Kind::dict:
        case Value::Kind::nspace: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : *v.dict) {
                if (!first) out += ", ";
                first = false;
                quoteRepr(out, key);
                out += ": ";
                appendText(out, item, true, depth + 1);
            }
            out.push_back('}');
            break;
        }
        case Value::Kind::callable: out += "<function>"; break;
    }
}

std::string toText(const Value& v) {
    std::string out;
    appendText(out, v, false, 0);
    return out;
}

void jsonString(std::string& out, const std::string& s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// JSON as Python's json.dumps writes it with ensure_ascii off: ", " and ": " separators, or the
// given indentation, keys in their order.
void appendJson(std::string& out, const Value& v, int indent, std::size_t depth) {
    if (depth > kMaxValueDepth) limitError("values nest too deeply");
    // Called only with indent >= 0. level is the nesting of the line that follows, so items use
    // depth + 1 and the closing bracket uses depth. An indent of 0 gives line breaks without
    // spaces.
    const auto newline = [&](std::size_t level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * level, ' ');
    };
    switch (v.kind) {
        case Value::Kind::undefined:
        case Value::Kind::none: out += "null"; break;
        case Value::Kind::boolean: out += v.b ? "true" : "false"; break;
        case Value::Kind::integer: out += std::to_string(v.i); break;
        case Value::Kind::number:
            if (std::isnan(v.f)) out += "NaN";
            else if (std::isinf(v.f)) out += v.f > 0 ? "Infinity" : "-Infinity";
            else out += formatFloat(v.f);
            break;
        case Value::Kind::string: jsonString(out, *v.s); break;
        case Value::Kind::list: {
            // An empty list is [] even with indentation, as Python writes it; without this case
            // its brackets would stand on two lines.
            if (v.list->empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const Value& item : *v.list) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                appendJson(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out.push_back(']');
            break;
        }
        case Value::Kind::dict:
        case Value::Kind::nspace: {
            if (v.dict->empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : *v.dict) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                jsonString(out, key);
                out += ": ";
                appendJson(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out.push_back('}');
            break;
        }
        case Value::Kind::callable: runtimeError("a function cannot be written as JSON");
    }
}

// Numbers compare across kinds, so 1 == 1.0 and true == 1. Two integers are compared as integers,
// since values above 2^53 could look equal as doubles. Otherwise the kinds must match: undefined
// differs from none, and 1 from '1'. Objects are equal whatever the order of their keys.
bool equal(const Value& a, const Value& b, std::size_t depth = 0) {
    if (depth > kMaxValueDepth) limitError("values nest too deeply");
    if (a.isNumber() && b.isNumber()) {
        if (a.kind == Value::Kind::number || b.kind == Value::Kind::number) return a.asDouble() == b.asDouble();
        return a.asInteger() == b.asInteger();
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::undefined:
        case Value::Kind::none: return true;
        case Value::Kind::string: return *a.s == *b.s;
        case Value::Kind::list:
            if (a.list->size() != b.list->size()) return false;
            for (std::size_t k = 0; k < a.list->size(); ++k) {
                if (!equal((*a.list)[k], (*b.list)[k], depth + 1)) return false;
            }
            return true;
        case Value::Kind::dict:
            if (a.dict->size() != b.dict->size()) return false;
            for (const auto& [key, item] : *a.dict) {
                const Value* other = dictFind(*b.dict, key);
                if (!other || !equal(item, *other, depth + 1)) return false;
            }
            return true;
        // Namespaces and functions are equal only to themselves. The shared pointers are compared,
        // not the contents, so a namespace that holds itself is not walked here.
        default: return a.dict == b.dict && a.fn == b.fn;
    }
}

Value fromJson(const TemplateJson& json, std::size_t depth) {
    // Counted on the way down, so a deeply nested input is refused before the recursion goes
    // further; makeList and makeDict would see the depth only on the way back up.
    if (depth > kMaxValueDepth) limitError("template variables nest too deeply");
    switch (json.type()) {
        case TemplateJson::value_t::null: return Value::none();
        case TemplateJson::value_t::boolean: return Value::boolean(json.get<bool>());
        case TemplateJson::value_t::number_integer: return Value::integer(json.get<std::int64_t>());
        case TemplateJson::value_t::number_unsigned: {
            const auto u = json.get<std::uint64_t>();
            // An unsigned number above 9223372036854775807 does not fit the int64 in Value and
            // becomes a float, which keeps its size but not its last digits.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value::number(static_cast<double>(u));
            return Value::integer(static_cast<std::int64_t>(u));
        }
        case TemplateJson::value_t::number_float: return Value::number(json.get<double>());
        case TemplateJson::value_t::string: return Value::string(json.get<std::string>());
        case TemplateJson::value_t::array: {
            ValueList items;
            items.reserve(json.size());
            for (const auto& item : json) items.push_back(fromJson(item, depth + 1));
            return Value::makeList(std::move(items));
        }
        case TemplateJson::value_t::object: {
            ValueDict items;
            items.reserve(json.size());
            for (const auto& [key, item] : json.items()) items.emplace_back(key, fromJson(item, depth + 1));
            return Value::makeDict(std::move(items));
        }
        default: return Value::none();
    }
}

// Code points of a UTF-8 string, for Python-like length, indexing and slicing.
std::u32string codePoints(const std::string& s) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t n = utf8::sequenceLength(s, pos);
        // A length of 0 means that no valid sequence starts here. The byte then stands for one
        // U+FFFD and the scan moves on by that byte alone, so the loop ends on any input and
        // damaged text still has a length. Text rebuilt with fromCodePoints holds the replacement
        // character in place of the byte.
        if (n == 0) {
            out.push_back(0xFFFD);
            ++pos;
            continue;
        }
        out.push_back(utf8::decodeAt(s, pos, n));
        pos += n;
    }
    return out;
}

std::string fromCodePoints(const std::u32string& cps) {
    std::string out;
    for (char32_t c : cps) utf8::append(out, c);
    return out;
}

// Strings count code points, so a two-byte é has length 1. Undefined counts as 0, while none, a
// number or a function is an error.
std::size_t lengthOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::string: return codePoints(*v.s).size();
        case Value::Kind::list: return v.list->size();
        case Value::Kind::dict:
        case Value::Kind::nspace: return v.dict->size();
        case Value::Kind::undefined: return 0;
        default: runtimeError(std::string("a ") + kindName(v) + " has no length");
    }
}

// ---- lexer ----------------------------------------------------------------------------------

enum class Tok { name, string, integer, number, op, end };

struct Token {
    Tok type;
    std::string text;
    std::size_t line;
};

// Turns the inside of one tag into tokens and closes them with an end token, which ExprParser
// needs because its peek() falls back on the last token. Words such as if, in and not are plain
// name tokens here; the parser tells them apart by where they stand. line starts as the tag's own
// line, so that errors point into the template.
std::vector<Token> lexExpression(std::string_view src, std::size_t line) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (pos < src.size()) {
        const char c = src[pos];
        if (c == '\n') {
            ++line;
            ++pos;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++pos;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = pos;
            while (end < src.size() && (std::isalnum(static_cast<unsigned char>(src[end])) || src[end] == '_')) ++end;
            tokens.push_back({Tok::name, std::string(src.substr(pos, end - pos)), line});
            pos = end;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = pos;
            bool isFloat = false;
            while (end < src.size() && (std::isdigit(static_cast<unsigned char>(src[end])) || src[end] == '_')) ++end;
            // The point belongs to the number only if a digit follows, so 1.5 is one token, while
            // in 1.x the number ends before the point.
            if (end + 1 < src.size() && src[end] == '.' && std::isdigit(static_cast<unsigned char>(src[end + 1]))) {
                isFloat = true;
                ++end;
                while (end < src.size() && std::isdigit(static_cast<unsigned char>(src[end]))) ++end;
            }
            if (end < src.size() && (src[end] == 'e' || src[end] == 'E')) {
                // The exponent is taken only when digits follow, with or without a sign. Otherwise
                // the number ends before the e, which then starts a name.
                std::size_t e = end + 1;
                if (e < src.size() && (src[e] == '+' || src[e] == '-')) ++e;
                if (e < src.size() && std::isdigit(static_cast<unsigned char>(src[e]))) {
                    isFloat = true;
                    end = e;
                    while (end < src.size() && std::isdigit(static_cast<unsigned char>(src[end]))) ++end;
                }
            }
            std::string text(src.substr(pos, end - pos));
            // Underscores group digits, as in Python: 1_000 becomes 1000. They are dropped here
            // because from_chars in primary() would stop at the first one.
            text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
            tokens.push_back({isFloat ? Tok::number : Tok::integer, text, line});
            pos = end;
            continue;
        }
        if (c == '\'' || c == '"') {
            std::string text;
            std::size_t p = pos + 1;
            bool closed = false;
            while (p < src.size()) {
                const char d = src[p];
                if (d == c) {
                    closed = true;
                    ++p;
                    break;
                }
                if (d == '\n') ++line;
                // An escape takes two characters at once, so an escaped quote cannot end the
                // string. splitTemplate skips escapes the same way, and the two have to agree on
                // where a string ends, or a tag would be cut in the middle of one.
                if (d == '\\' && p + 1 < src.size()) {
                    const char e = src[p + 1];
                    p += 2;
                    switch (e) {
                        case 'n': text.push_back('\n'); break;
                        case 't': text.push_back('\t'); break;
                        case 'r': text.push_back('\r'); break;
                        case '0': text.push_back('\0'); break;
                        case '\\': text.push_back('\\'); break;
                        case '\'': text.push_back('\''); break;
                        case '"': text.push_back('"'); break;
                        case 'x':
                        case 'u':
                        case 'U': {
                            const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                            if (p + digits > src.size()) syntaxError("bad escape in a string", line);
                            std::uint32_t cp = 0;
                            for (std::size_t k = 0; k < digits; ++k) {
                                const char h = src[p + k];
                                int v = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                        : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                                        : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                                                    : -1;
                                if (v < 0) syntaxError("bad escape in a string", line);
                                cp = cp * 16 + static_cast<std::uint32_t>(v);
                            }
                            p += digits;
                            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                            utf8::append(text, cp);
                            break;
                        }
                        default:
                            // An unknown escape keeps its backslash, as in Python: '\d' is two
                            // characters.
                            text.push_back('\\');
                            text.push_back(e);
                    }
                    continue;
                }
                text.push_back(d);
                ++p;
            }
            if (!closed) syntaxError("unterminated string", line);
            tokens.push_back({Tok::string, std::move(text), line});
            pos = p;
            continue;
        }
        // The first match wins, so an operator of two characters must come before the one it
        // starts with. With * ahead of **, 2 ** 3 would be read as two multiplication signs.
        static const char* const ops[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "|", ".",
                                          ",", ":", "(", ")", "[", "]", "{", "}", "<", ">", "="};
        bool matched = false;
        for (const char* op : ops) {
            const std::size_t n = std::char_traits<char>::length(op);
            if (src.compare(pos, n, op) == 0) {
                tokens.push_back({Tok::op, op, line});
                pos += n;
                matched = true;
                break;
            }
        }
        if (!matched) syntaxError(std::string("unexpected character '") + c + "'", line);
    }
    tokens.push_back({Tok::end, "", line});
    return tokens;
}

// ---- syntax tree ----------------------------------------------------------------------------

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One node type for all kinds of expression, with the operands in shared slots. A conditional has
// its condition in a, the value in b and the else value in c. An object literal has keys and
// values in turn in args. Filters, tests and calls have their operand in a and their arguments in
// args and kwargs. A slot that is not used stays null.
struct Expr {
    enum class Kind { literal, name, attr, item, slice, call, filter, test, unary, binary, conditional, list, dict };
    Kind kind;
    std::size_t line = 0;
    Value literal;
    std::string name;  // variable, attribute, filter, test or operator
    ExprPtr a, b, c;   // operands; slice: a = object, b/c/d = start/stop/step
    ExprPtr d;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    bool negated = false;
    std::size_t depth = 1;  // of the tree below and including this node
};

// Separate from kMaxNesting because chains are built in loops, where Guard does not count them:
// 199 filters after a name make a tree 200 deep although the parser itself never nests.
constexpr std::size_t kMaxExpressionDepth = 200;

// Sets the depth of a node from its children; long chains (a + a + ..., x|f|f|...) nest as deeply as
// parentheses do, and evaluation recurses along them.
void deepen(Expr& e) {
    // Has to run after the operands are attached. A node that keeps the depth of 1 it was made
    // with would hide the tree below it from its parents, and the limit would no longer hold.
    std::size_t below = 0;
    for (const ExprPtr* child : {&e.a, &e.b, &e.c, &e.d}) {
        if (*child) below = std::max(below, (*child)->depth);
    }
    for (const auto& arg : e.args) below = std::max(below, arg->depth);
    for (const auto& kw : e.kwargs) below = std::max(below, kw.second->depth);
    e.depth = below + 1;
    if (e.depth > kMaxExpressionDepth) limitError("an expression nests too deeply (line " + std::to_string(e.line) + ")");
}

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

// One statement or one piece of text. The function value of a macro points at its node, so nodes
// must stay where they are while a render runs; the Program owns them and render() only reads
// them.
struct Node {
    enum class Kind { text, output, ifBlock, forBlock, set, setBlock, breakLoop, continueLoop, generation, macro };
    Kind kind;
    std::size_t line = 0;
    std::string text;
    ExprPtr expr;                                   // output, set value, for iterable
    std::vector<std::pair<ExprPtr, NodeList>> branches;  // if / elif
    NodeList body, elseBody;
    std::vector<std::string> targets;  // for targets, or set target (name [, attribute])
    ExprPtr filter;                    // for ... if filter
    std::vector<std::pair<std::string, ExprPtr>> parameters;  // macro parameters and their defaults
};

// ---- template chunks ------------------------------------------------------------------------

struct Chunk {
    enum class Kind { text, output, statement } kind;
    std::string text;
    std::size_t line;
};

std::vector<Chunk> splitTemplate(std::string_view original) {
    // As in Jinja, line breaks of the source become "\n", and one at the very end is not part of the output.
    std::string normalized;
    normalized.reserve(original.size());
    for (std::size_t k = 0; k < original.size(); ++k) {
        if (original[k] == '\r') {
            normalized.push_back('\n');
            if (k + 1 < original.size() && original[k + 1] == '\n') ++k;
        } else {
            normalized.push_back(original[k]);
        }
    }
    if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
    const std::string_view src = normalized;
    // A comment is kept here as a statement entry with comment set, because it trims the text
    // around it by the same rules as a block tag. It is dropped when the chunks are built at the
    // end.
    struct Raw {
        Chunk::Kind kind;
        bool comment;
        std::string text;
        std::size_t line;
        bool trimBefore, trimAfter, keepIndent;
        bool keepNewline = false;  // "+%}": no trim_blocks after this tag
    };
    std::vector<Raw> raws;
    std::size_t pos = 0, line = 1;
    std::string text;
    std::size_t textLine = 1;
    while (pos < src.size()) {
        const bool opener = src[pos] == '{' && pos + 1 < src.size() &&
                            (src[pos + 1] == '{' || src[pos + 1] == '%' || src[pos + 1] == '#');
        if (!opener) {
            if (src[pos] == '\n') ++line;
            text.push_back(src[pos++]);
            continue;
        }
        // A text entry goes in before each tag even when it is empty, and one more after the last
        // tag. Texts and tags thus alternate, and the trimming below finds a text's neighbouring
        // tags at k - 1 and k + 1.
        raws.push_back({Chunk::Kind::text, false, std::move(text), textLine, false, false, false});
        text.clear();
        const char type = src[pos + 1];
        const std::size_t tagLine = line;
        std::size_t p = pos + 2;
        bool trimBefore = false, keepIndent = false;
        if (p < src.size() && src[p] == '-') {
            trimBefore = true;
            ++p;
        } else if (p < src.size() && src[p] == '+') {
            keepIndent = true;
            ++p;
        }
        const char closer = type == '{' ? '}' : type == '%' ? '%' : '#';
        std::size_t end = std::string_view::npos;
        // Quotes are followed so that a closer inside a string does not end the tag: {{ '}}' }} is
        // one tag. In a comment they mean nothing, as a single apostrophe there would otherwise
        // hide the closer.
        char quote = 0;
        for (std::size_t q = p; q + 1 < src.size(); ++q) {
            const char ch = src[q];
            if (ch == '\n') ++line;
            if (type != '#') {
                if (quote) {
                    if (ch == '\\') {
                        ++q;
                        continue;
                    }
                    if (ch == quote) quote = 0;
                    continue;
                }
                if (ch == '\'' || ch == '"') {
                    quote = ch;
                    continue;
                }
            }
            if (ch == closer && src[q + 1] == '}') {
                end = q;
                break;
            }
        }
        if (end == std::string_view::npos) syntaxError("unclosed tag", tagLine);
        std::size_t innerEnd = end;
        bool trimAfter = false, keepNewline = false;
        // The sign next to the closer belongs to the tag and must not reach the lexer, which would
        // read it as an operator: in {{ x -}} the expression is just x.
        if (innerEnd > p && (src[innerEnd - 1] == '-' || src[innerEnd - 1] == '+')) {
            trimAfter = src[innerEnd - 1] == '-';
            keepNewline = src[innerEnd - 1] == '+';
            --innerEnd;
        }
        raws.push_back({type == '{' ? Chunk::Kind::output : Chunk::Kind::statement, type == '#',
                        std::string(src.substr(p, innerEnd - p)), tagLine, trimBefore, trimAfter, keepIndent,
                        keepNewline});
        pos = end + 2;
        textLine = line;
    }
    raws.push_back({Chunk::Kind::text, false, std::move(text), textLine, false, false, false});

    // Whitespace control: "-" trims, block tags drop the newline after them (trim_blocks) and the
    // indentation before them (lstrip_blocks), as chat templates are written to expect.
    for (std::size_t k = 0; k < raws.size(); ++k) {
        Raw& r = raws[k];
        if (r.kind != Chunk::Kind::text) continue;
        // Copied before anything is cut, because the cut at the front may remove the very newline
        // that shows that the next tag starts its line. Between two block tags, a text of a
        // newline and two spaces loses the newline first; the copy still shows the spaces as the
        // indentation of a line.
        const std::string original = r.text;
        if (k > 0) {
            const Raw& before = raws[k - 1];
            if (before.trimAfter) {
                std::size_t n = 0;
                while (n < r.text.size() && std::isspace(static_cast<unsigned char>(r.text[n]))) ++n;
                r.text.erase(0, n);
            } else if (before.kind == Chunk::Kind::statement && !before.keepNewline && !r.text.empty()) {
                // Reached after block tags and comments but not after {{ }}, so a newline that
                // follows an output is kept. One newline goes; of two in a row the second stays.
                if (r.text[0] == '\n') r.text.erase(0, 1);
                else if (r.text.compare(0, 2, "\r\n") == 0) r.text.erase(0, 2);
            }
        }
        if (k + 1 < raws.size()) {
            const Raw& after = raws[k + 1];
            if (after.trimBefore) {
                std::size_t n = r.text.size();
                while (n > 0 && std::isspace(static_cast<unsigned char>(r.text[n - 1]))) --n;
                r.text.resize(n);
            } else if (after.kind == Chunk::Kind::statement && !after.keepIndent) {
                std::size_t m = original.size();
                while (m > 0 && (original[m - 1] == ' ' || original[m - 1] == '\t')) --m;
                // Text made of blanks alone has no newline to look at. It starts a line only if it
                // is the first text of the template; otherwise another tag stands before it on the
                // same line.
                const bool atLineStart = m == 0 ? k == 0 : original[m - 1] == '\n';
                const std::size_t indent = original.size() - m;
                // The cut at the front may have taken these blanks already, as a -%} before them
                // does, so the length is compared before subtracting.
                if (atLineStart) r.text.resize(r.text.size() >= indent ? r.text.size() - indent : 0);
            }
        }
    }
    std::vector<Chunk> chunks;
    for (Raw& r : raws) {
        if (r.comment) continue;
        if (r.kind == Chunk::Kind::text && r.text.empty()) continue;
        chunks.push_back({r.kind, std::move(r.text), r.line});
    }
    return chunks;
}

// ---- parser ---------------------------------------------------------------------------------

class ExprParser {
public:
    // A recursive-descent parser over the tokens of one tag. Its methods call each other from the
    // loosest binding to the tightest: expression, orExpr, andExpr, notExpr, compare, addExpr,
    // concatExpr, mulExpr, powExpr, unary, then postfix and primary. The depth counter belongs to
    // the caller and is held by reference, so it must outlive the parser.
    ExprParser(std::vector<Token> tokens, std::size_t& depth) : tokens_(std::move(tokens)), depth_(depth) {}

    // Looking past the end gives the end token again, so callers may look one token ahead without
    // a check. This needs a token list that is not empty, which lexExpression provides.
    const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    bool atEnd() const { return peek().type == Tok::end; }
    bool isOp(const char* op, std::size_t ahead = 0) const { return peek(ahead).type == Tok::op && peek(ahead).text == op; }
    bool isName(const char* name, std::size_t ahead = 0) const {
        return peek(ahead).type == Tok::name && peek(ahead).text == name;
    }
    Token next() {
        Token t = peek();
        if (pos_ < tokens_.size() - 1) ++pos_;
        return t;
    }
    void expectOp(const char* op) {
        if (!isOp(op)) syntaxError(std::string("expected '") + op + "'", peek().line);
        next();
    }
    std::string expectName() {
        if (peek().type != Tok::name) syntaxError("expected a name", peek().line);
        return next().text;
    }
    void expectEnd() {
        if (!atEnd()) syntaxError("unexpected '" + peek().text + "'", peek().line);
    }

    // Parses "value if condition else other". The condition is read by orExpr, so a second if is
    // not taken as part of it, while the else part is a whole expression: a if p else b if q else
    // c reads as a if p else (b if q else c). Without an else the slot c stays null and evaluates
    // to undefined.
    ExprPtr expression() {
        Guard guard(depth_, peek().line);
        ExprPtr value = orExpr();
        if (isName("if")) {
            next();
            auto e = make(Expr::Kind::conditional);
            e->b = std::move(value);
            e->a = orExpr();
            if (isName("else")) {
                next();
                e->c = expression();
            }
            deepen(*e);
            return e;
        }
        return value;
    }

    // For targets: "a" or "a, b".
    std::vector<std::string> targets() {
        std::vector<std::string> names{expectName()};
        while (isOp(",")) {
            next();
            names.push_back(expectName());
        }
        return names;
    }

    // Public because the for statement needs it: in "for m in messages if m.content" the iterable
    // must stop before the if, which expression() would take for a conditional.
    ExprPtr orExpr() {
        ExprPtr left = andExpr();
        while (isName("or")) {
            next();
            left = binary("or", std::move(left), andExpr());
        }
        return left;
    }

private:
    // Raises the nesting counter for the length of one recursive call and lowers it when the
    // method returns. The methods that recurse along brackets, not and signs hold one, which
    // bounds the parser's own use of the stack.
    struct Guard {
        Guard(std::size_t& depth, std::size_t line) : depth_(depth) {
            if (++depth_ > kMaxNesting) limitError("the template nests too deeply (line " + std::to_string(line) + ")");
        }
        ~Guard() { --depth_; }
        std::size_t& depth_;
    };

    ExprPtr make(Expr::Kind kind) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = peek().line;
        return e;
    }
    ExprPtr binary(const std::string& op, ExprPtr a, ExprPtr b) {
        auto e = make(Expr::Kind::binary);
        e->name = op;
        e->a = std::move(a);
        e->b = std::move(b);
        deepen(*e);
        return e;
    }

    ExprPtr andExpr() {
        ExprPtr left = notExpr();
        while (isName("and")) {
            next();
            left = binary("and", std::move(left), notExpr());
        }
        return left;
    }
    // Binds looser than the comparisons: not a == b is not (a == b), and not a in b is not (a in
    // b). It calls itself for the operand, so not not x is accepted.
    ExprPtr notExpr() {
        if (isName("not")) {
            Guard guard(depth_, peek().line);
            next();
            auto e = make(Expr::Kind::unary);
            e->name = "not";
            e->a = notExpr();
            deepen(*e);
            return e;
        }
        return compare();
    }
    ExprPtr compare() {
        ExprPtr left = addExpr();
        while (true) {
            std::string op;
            if (peek().type == Tok::op && (isOp("==") || isOp("!=") || isOp("<") || isOp("<=") || isOp(">") || isOp(">="))) {
                op = next().text;
            } else if (isName("in")) {
                next();
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                // Two name tokens form one operator. The look ahead is needed because a not
                // without in after it is no comparison and must be left unread.
                next();
                next();
                op = "not in";
            } else {
                return left;
            }
            left = binary(op, std::move(left), addExpr());
        }
    }
    // The ~ operator binds tighter than + and -, as in Jinja. 'a' ~ 1 + 2 reads as ('a' ~ 1) + 2
    // and fails at run time, adding a number to a string, so such a sum needs parentheses.
    ExprPtr addExpr() {
        ExprPtr left = concatExpr();
        while (isOp("+") || isOp("-")) {
            const std::string op = next().text;
            left = binary(op, std::move(left), concatExpr());
        }
        return left;
    }
    ExprPtr concatExpr() {
        ExprPtr left = mulExpr();
        while (isOp("~")) {
            next();
            left = binary("~", std::move(left), mulExpr());
        }
        return left;
    }
    ExprPtr mulExpr() {
        ExprPtr left = powExpr();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = next().text;
            left = binary(op, std::move(left), powExpr());
        }
        return left;
    }
    // Groups to the left and takes signed operands: 2 ** 3 ** 2 is 8 ** 2 = 64, and -2 ** 2 is
    // (-2) ** 2 = 4.
    ExprPtr powExpr() {
        ExprPtr left = unary();
        while (isOp("**")) {
            next();
            left = binary("**", std::move(left), unary());
        }
        return left;
    }
    ExprPtr unary() {
        if (isOp("-") || isOp("+")) {
            Guard guard(depth_, peek().line);
            const std::string op = next().text;
            auto e = make(Expr::Kind::unary);
            e->name = op;
            e->a = unary();
            deepen(*e);
            return filtersAndTests(std::move(e));
        }
        return filtersAndTests(postfix(primary()));
    }

    // A name directly followed by = starts a named argument. The lexer makes == a token of its
    // own, so f(a == b) stays positional. A comma before the closing parenthesis is accepted.
    // Filters and tests read their arguments here as well.
    void callArguments(Expr& call) {
        expectOp("(");
        while (!isOp(")")) {
            if (peek().type == Tok::name && isOp("=", 1)) {
                std::string key = next().text;
                next();
                call.kwargs.emplace_back(std::move(key), expression());
            } else {
                call.args.push_back(expression());
            }
            if (!isOp(",")) break;
            next();
        }
        expectOp(")");
    }

    ExprPtr filtersAndTests(ExprPtr value) {
        while (true) {
            if (isOp("|")) {
                next();
                auto e = make(Expr::Kind::filter);
                e->name = expectName();
                e->a = std::move(value);
                if (isOp("(")) callArguments(*e);
                deepen(*e);
                value = std::move(e);
            } else if (isName("is")) {
                next();
                auto e = make(Expr::Kind::test);
                if (isName("not")) {
                    next();
                    e->negated = true;
                }
                // "none", "true" and "false" are tests as well as literals.
                e->name = expectName();
                e->a = std::move(value);
                // A test may take one argument without parentheses, as in n is divisibleby 3. The
                // words left out of the check carry on the surrounding expression: in x is defined
                // and y, the and must not be read as an argument of defined.
                if (isOp("(")) {
                    callArguments(*e);
                } else if (peek().type == Tok::string || peek().type == Tok::integer || peek().type == Tok::number ||
                           (peek().type == Tok::name && !isName("and") && !isName("or") && !isName("else") &&
                            !isName("if") && !isName("in") && !isName("is") && !isName("not"))) {
                    e->args.push_back(postfix(primary()));
                }
                deepen(*e);
                value = std::move(e);
            } else {
                return value;
            }
        }
    }

    ExprPtr postfix(ExprPtr value) {
        while (true) {
            if (isOp(".")) {
                next();
                auto e = make(Expr::Kind::attr);
                // A number after the point is kept as the attribute's name; attribute() turns it
                // back into an index when the object is a list.
                if (peek().type == Tok::integer) e->name = next().text;
                else e->name = expectName();
                e->a = std::move(value);
                deepen(*e);
                value = std::move(e);
            } else if (isOp("[")) {
                next();
                ExprPtr start, stop, step;
                bool isSlice = false;
                // Each part of start:stop:step may be missing: [1:] leaves stop and step null, [:]
                // all three, and slice() fills in the defaults. A single colon makes it a slice;
                // without one the expression read into start is the subscript.
                if (!isOp(":")) start = expression();
                if (isOp(":")) {
                    isSlice = true;
                    next();
                    if (!isOp(":") && !isOp("]")) stop = expression();
                    if (isOp(":")) {
                        next();
                        if (!isOp("]")) step = expression();
                    }
                }
                expectOp("]");
                if (isSlice) {
                    auto e = make(Expr::Kind::slice);
                    e->a = std::move(value);
                    e->b = std::move(start);
                    e->c = std::move(stop);
                    e->d = std::move(step);
                    deepen(*e);
                    value = std::move(e);
                } else {
                    if (!start) syntaxError("empty subscript", peek().line);
                    auto e = make(Expr::Kind::item);
                    e->a = std::move(value);
                    e->b = std::move(start);
                    deepen(*e);
                    value = std::move(e);
                }
            } else if (isOp("(")) {
                auto e = make(Expr::Kind::call);
                e->a = std::move(value);
                callArguments(*e);
                deepen(*e);
                value = std::move(e);
            } else {
                return value;
            }
        }
    }

    ExprPtr primary() {
        Guard guard(depth_, peek().line);
        const Token t = peek();
        switch (t.type) {
            case Tok::string: {
                next();
                std::string text = t.text;
                while (peek().type == Tok::string) text += next().text;  // adjacent literals join
                auto e = make(Expr::Kind::literal);
                e->literal = Value::string(std::move(text));
                return e;
            }
            case Tok::integer: {
                next();
                auto e = make(Expr::Kind::literal);
                std::int64_t v = 0;
                const auto result = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
                // A literal too large for int64 becomes a float rather than an error:
                // 9223372036854775808 is read as about 9.22e18.
                if (result.ec != std::errc()) e->literal = Value::number(std::strtod(t.text.c_str(), nullptr));
                else e->literal = Value::integer(v);
                return e;
            }
            case Tok::number: {
                next();
                auto e = make(Expr::Kind::literal);
                e->literal = Value::number(std::strtod(t.text.c_str(), nullptr));
                return e;
            }
            case Tok::name: {
                next();
                auto e = make(Expr::Kind::literal);
                if (t.text == "true" || t.text == "True") e->literal = Value::boolean(true);
                else if (t.text == "false" || t.text == "False") e->literal = Value::boolean(false);
                else if (t.text == "none" || t.text == "None") e->literal = Value::none();
                else {
                    // The node was made as a literal before the word was looked at; a word that is
                    // no constant turns it into a variable reference. The constants are matched in
                    // both spellings, true and True, so a variable of such a name cannot be read.
                    e->kind = Expr::Kind::name;
                    e->name = t.text;
                }
                return e;
            }
            case Tok::op: {
                if (t.text == "(") {
                    next();
                    // () is an empty list, (a) is just a, and (a,) is a list of one: it is the
                    // comma that makes the list, and the loop below lets a comma be the last thing
                    // before the parenthesis.
                    if (isOp(")")) {
                        next();
                        return make(Expr::Kind::list);
                    }
                    ExprPtr first = expression();
                    if (isOp(",")) {  // a tuple, kept as a list
                        auto e = make(Expr::Kind::list);
                        e->args.push_back(std::move(first));
                        while (isOp(",")) {
                            next();
                            if (isOp(")")) break;
                            e->args.push_back(expression());
                        }
                        expectOp(")");
                        deepen(*e);
                        return e;
                    }
                    expectOp(")");
                    return first;
                }
                if (t.text == "[") {
                    next();
                    auto e = make(Expr::Kind::list);
                    while (!isOp("]")) {
                        e->args.push_back(expression());
                        if (!isOp(",")) break;
                        next();
                    }
                    expectOp("]");
                    deepen(*e);
                    return e;
                }
                if (t.text == "{") {
                    next();
                    auto e = make(Expr::Kind::dict);
                    while (!isOp("}")) {
                        ExprPtr key = expression();
                        expectOp(":");
                        e->args.push_back(std::move(key));
                        e->args.push_back(expression());
                        if (!isOp(",")) break;
                        next();
                    }
                    expectOp("}");
                    deepen(*e);
                    return e;
                }
                break;
            }
            case Tok::end: syntaxError("unexpected end of expression", t.line);
        }
        syntaxError("unexpected '" + t.text + "'", t.line);
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t& depth_;
};

// Builds the node tree from the chunks. parseUntil and statement call each other: a block
// statement parses its body with parseUntil, which hands back control at a closing tag it was told
// to stop at. The name of that tag is left in pendingTag_ and its parser in current_, and the
// caller fetches both before it parses another body.
class TemplateParser {
public:
    explicit TemplateParser(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

    // With no stop tags the template is read to its end. An endif without an if is then handed to
    // statement(), which refuses it as an unsupported tag.
    NodeList parseAll() {
        NodeList nodes = parseUntil({});
        if (pos_ < chunks_.size()) syntaxError("unexpected '" + pendingTag_ + "'", chunks_[pos_].line);
        return nodes;
    }

private:
    // Parses nodes until a statement whose tag is in `stops`; leaves that statement's parser in current_.
    NodeList parseUntil(const std::vector<std::string>& stops) {
        if (++depth_ > kMaxNesting) limitError("the template nests blocks too deeply");
        NodeList nodes;
        while (pos_ < chunks_.size()) {
            const Chunk& chunk = chunks_[pos_];
            if (chunk.kind == Chunk::Kind::text) {
                auto node = std::make_unique<Node>();
                node->kind = Node::Kind::text;
                node->text = chunk.text;
                node->line = chunk.line;
                nodes.push_back(std::move(node));
                ++pos_;
                continue;
            }
            if (chunk.kind == Chunk::Kind::output) {
                ExprParser p(lexExpression(chunk.text, chunk.line), exprDepth_);
                auto node = std::make_unique<Node>();
                node->kind = Node::Kind::output;
                node->line = chunk.line;
                node->expr = p.expression();
                p.expectEnd();
                nodes.push_back(std::move(node));
                ++pos_;
                continue;
            }
            current_ = std::make_unique<ExprParser>(lexExpression(chunk.text, chunk.line), exprDepth_);
            if (current_->peek().type != Tok::name) syntaxError("a tag without a name", chunk.line);
            const std::string tag = current_->peek().text;
            if (std::find(stops.begin(), stops.end(), tag) != stops.end()) {
                pendingTag_ = tag;
                --depth_;
                return nodes;
            }
            // The tag's name is consumed and its chunk passed before statement() runs, because a
            // block statement goes on from pos_ to read its body.
            current_->next();
            ++pos_;
            nodes.push_back(statement(tag, chunk.line));
        }
        // The chunks ran out while a block was open. The last entry of stops is the tag that
        // closes the block, so an open if reports a missing endif and not a missing elif.
        if (!stops.empty()) syntaxError("missing '" + stops.back() + "'", chunks_.empty() ? 1 : chunks_.back().line);
        --depth_;
        return nodes;
    }

    // The statement parser for the stop tag that parseUntil found; moves past it.
    std::unique_ptr<ExprParser> takeStop() {
        // Moves past the tag's chunk and then past its name, so the caller sees what follows the
        // name: the condition after elif, nothing after endif.
        ++pos_;
        current_->next();
        return std::move(current_);
    }

    std::unique_ptr<Node> statement(const std::string& tag, std::size_t line) {
        auto node = std::make_unique<Node>();
        node->line = line;
        // Good only until the first parseUntil below, which puts a new parser into current_ and
        // destroys this one. Each branch reads all it needs from p before it parses a body and
        // works with takeStop() afterwards.
        ExprParser& p = *current_;
        if (tag == "if") {
            node->kind = Node::Kind::ifBlock;
            ExprPtr condition = p.expression();
            p.expectEnd();
            while (true) {
                // Each turn stores one condition with its body. An elif leaves its condition for
                // the next turn, an else reads one last body up to endif, and endif ends the loop.
                NodeList body = parseUntil({"elif", "else", "endif"});
                node->branches.emplace_back(std::move(condition), std::move(body));
                const std::string stop = pendingTag_;
                auto sp = takeStop();
                if (stop == "elif") {
                    condition = sp->expression();
                    sp->expectEnd();
                    continue;
                }
                sp->expectEnd();
                if (stop == "else") {
                    node->elseBody = parseUntil({"endif"});
                    takeStop()->expectEnd();
                }
                break;
            }
            return node;
        }
        if (tag == "for") {
            node->kind = Node::Kind::forBlock;
            node->targets = p.targets();
            if (!p.isName("in")) syntaxError("expected 'in'", line);
            p.next();
            node->expr = p.orExpr();  // "if" after the iterable filters items
            if (p.isName("if")) {
                p.next();
                node->filter = p.expression();
            }
            if (p.isName("recursive")) syntaxError("recursive loops are not supported", line);
            p.expectEnd();
            node->body = parseUntil({"else", "endfor"});
            const std::string stop = pendingTag_;
            takeStop()->expectEnd();
            // The else body of a for is rendered when there is nothing to loop over, and not, as
            // in Python, after a loop that ended without break.
            if (stop == "else") {
                node->elseBody = parseUntil({"endfor"});
                takeStop()->expectEnd();
            }
            return node;
        }
        if (tag == "set") {
            std::string name = p.expectName();
            node->targets.push_back(name);
            if (p.isOp(".")) {
                p.next();
                // A second target marks the form ns.attr = value; assign() tells the two forms
                // apart by the number of targets.
                node->targets.push_back(p.expectName());
            }
            // With = the value stands in the tag itself; without it the rendered text up to endset
            // becomes the value.
            if (p.isOp("=")) {
                p.next();
                node->kind = Node::Kind::set;
                node->expr = p.expression();
                p.expectEnd();
                return node;
            }
            p.expectEnd();
            if (node->targets.size() != 1) syntaxError("a block set takes a plain name", line);
            node->kind = Node::Kind::setBlock;
            node->body = parseUntil({"endset"});
            takeStop()->expectEnd();
            return node;
        }
        // Whether a loop surrounds the tag is checked when rendering reaches it, not here.
        if (tag == "break" || tag == "continue") {
            p.expectEnd();
            node->kind = tag == "break" ? Node::Kind::breakLoop : Node::Kind::continueLoop;
            return node;
        }
        if (tag == "macro") {
            node->kind = Node::Kind::macro;
            node->targets.push_back(p.expectName());
            p.expectOp("(");
            while (!p.isOp(")")) {
                std::string name = p.expectName();
                // Stays null for a parameter without a default; a call that leaves such a
                // parameter out gets undefined for it and no error.
                ExprPtr fallback;
                if (p.isOp("=")) {
                    p.next();
                    fallback = p.expression();
                }
                node->parameters.emplace_back(std::move(name), std::move(fallback));
                if (!p.isOp(",")) break;
                p.next();
            }
            p.expectOp(")");
            p.expectEnd();
            node->body = parseUntil({"endmacro"});
            takeStop()->expectEnd();
            return node;
        }
        if (tag == "generation") {
            p.expectEnd();
            node->kind = Node::Kind::generation;
            node->body = parseUntil({"endgeneration"});
            takeStop()->expectEnd();
            return node;
        }
        syntaxError("unsupported tag '" + tag + "'", line);
    }

    std::vector<Chunk> chunks_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t exprDepth_ = 0;
    std::unique_ptr<ExprParser> current_;
    std::string pendingTag_;
};

}  // namespace

// Defined outside the unnamed namespace because it is a nested type of ChatTemplate. The nodes do
// not change after parse() has filled them.
struct ChatTemplate::Program {
    NodeList nodes;
};

namespace {

// ---- evaluation -----------------------------------------------------------------------------

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // Looks at the position first and then at the name, so replace('a', new='b') finds both of its
    // arguments. The pointer is into these vectors and is good only as long as they are.
    const Value* get(std::size_t index, const char* name) const {
        if (index < positional.size()) return &positional[index];
        for (const auto& [k, v] : named) {
            if (k == name) return &v;
        }
        return nullptr;
    }
};

// What a run of nodes reports to its caller. Anything but normal skips the remaining nodes and
// travels up through ifs and set blocks to the nearest loop.
enum class Flow { normal, breakLoop, continueLoop };

// Walks the tree for one render and appends to out_. scopes_ is a stack of variable maps with the
// globals at the front. A loop pushes a map and an if does not, so a set inside an if is still
// visible after it, while one inside a loop goes when the loop ends. limits_ and out_ are
// references and must outlive the object.
class Renderer {
public:
    Renderer(const TemplateLimits& limits, std::string& out) : limits_(limits), out_(out) {
        scopes_.emplace_back();
    }

    void defineGlobal(const std::string& name, Value value) { scopes_.front()[name] = std::move(value); }

    Flow run(const NodeList& nodes) {
        for (const auto& node : nodes) {
            const Flow flow = execute(*node);
            if (flow != Flow::normal) return flow;
        }
        return Flow::normal;
    }

private:
    void step() {
        // Nodes, expressions and loop items all count, so the limit bounds the time nested loops
        // can take and not just the size of the template.
        if (++steps_ > limits_.maxSteps) limitError("the template ran too many steps");
    }
    void checkSize(std::size_t bytes) const {
        // Bounds one text, not the sum of all: while a set block or a macro renders, out_ holds a
        // text of its own and the count starts again from zero.
        if (bytes > limits_.maxOutputBytes) limitError("the template produced too much text");
    }
    void write(const std::string& text) {
        checkSize(out_.size() + text.size());
        out_ += text;
    }
    Value makeString(std::string text) const {
        checkSize(text.size());
        return Value::string(std::move(text));
    }

    // Searches from the innermost scope outwards, so a loop variable hides a global of the same
    // name until the loop ends. A missing name gives undefined, which prints nothing and can be
    // tested with is defined.
    Value lookup(const std::string& name) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            const auto found = it->find(name);
            if (found != it->end()) return found->second;
        }
        return Value::undefined(name);
    }

    Flow execute(const Node& node) {
        step();
        switch (node.kind) {
            case Node::Kind::text: write(node.text); return Flow::normal;
            case Node::Kind::output: write(toText(eval(*node.expr))); return Flow::normal;
            case Node::Kind::ifBlock:
                for (const auto& [condition, body] : node.branches) {
                    if (truthy(eval(*condition))) return run(body);
                }
                return run(node.elseBody);
            case Node::Kind::forBlock: return loop(node);
            case Node::Kind::set: {
                Value value = eval(*node.expr);
                assign(node, std::move(value));
                return Flow::normal;
            }
            case Node::Kind::setBlock: {
                // The body renders into a text of its own, under the same output limit.
                std::string captured;
                // captured is empty here, so from now on write() fills a fresh text. The catch
                // swaps back before it passes an error on, so that out_ holds the outer text
                // again.
                std::swap(captured, out_);
                Flow flow;
                try {
                    flow = run(node.body);
                } catch (...) {
                    std::swap(captured, out_);
                    throw;
                }
                std::swap(captured, out_);
                scopes_.back()[node.targets[0]] = Value::string(std::move(captured));
                return flow;
            }
            case Node::Kind::breakLoop:
                if (loopDepth_ == 0) runtimeError("break outside a loop");
                return Flow::breakLoop;
            case Node::Kind::continueLoop:
                if (loopDepth_ == 0) runtimeError("continue outside a loop");
                return Flow::continueLoop;
            case Node::Kind::generation: return run(node.body);
            case Node::Kind::macro: {
                // The function keeps bare pointers to the node and to this renderer. Both last
                // until the render is over, and render() hands out nothing but text, so no macro
                // is called after they are gone.
                const Node* macro = &node;
                Renderer* self = this;
                scopes_.back()[node.targets[0]] = Value::function([self, macro](CallArgs& args) { return self->callMacro(*macro, args); });
                return Flow::normal;
            }
        }
        return Flow::normal;
    }

    // A macro renders its body into a text of its own. It sees the template's top-level variables and its
    // parameters, not the variables of the place it is called from.
    Value callMacro(const Node& macro, CallArgs& args) {
        // A macro call recurses on the C++ stack through eval and run, and the step limit alone
        // would still allow a very deep recursion.
        if (macroDepth_ >= kMaxMacroDepth) limitError("macros call each other too deeply");
        if (args.positional.size() > macro.parameters.size()) runtimeError("too many arguments for macro '" + macro.targets[0] + "'");
        std::map<std::string, Value> parameters;
        for (std::size_t k = 0; k < macro.parameters.size(); ++k) {
            const std::string& name = macro.parameters[k].first;
            const ExprPtr& fallback = macro.parameters[k].second;
            // The position comes first, then the name, then the default. A default is evaluated
            // anew for each call that needs it, and before the scopes are exchanged below, so it
            // reads the caller's variables.
            if (k < args.positional.size()) {
                parameters[name] = args.positional[k];
                continue;
            }
            const auto named = std::find_if(args.named.begin(), args.named.end(), [&](const auto& a) { return a.first == name; });
            if (named != args.named.end()) parameters[name] = named->second;
            else parameters[name] = fallback ? eval(*fallback) : Value::undefined(name);
        }
        std::vector<std::map<std::string, Value>> saved;
        saved.swap(scopes_);
        scopes_.push_back(saved.front());  // a copy of the globals; namespaces inside are shared
        scopes_.push_back(std::move(parameters));
        std::string text;
        std::swap(text, out_);
        const std::size_t savedLoopDepth = loopDepth_;
        // A break in the body must not act on a loop around the call; with the count at 0 it is
        // reported as standing outside a loop. That is why the result of run() can be ignored
        // below.
        loopDepth_ = 0;
        ++macroDepth_;
        struct Restore {
            Renderer& r;
            std::vector<std::map<std::string, Value>>& saved;
            std::string& text;
            std::size_t loopDepth;
            // Runs on errors too. The inner braces end its life before the return below, so by
            // then the swap has moved the macro's output into text and the caller's text back into
            // out_.
            ~Restore() {
                r.scopes_.swap(saved);
                std::swap(text, r.out_);
                r.loopDepth_ = loopDepth;
                --r.macroDepth_;
            }
        };
        {
            Restore restore{*this, saved, text, savedLoopDepth};
            run(macro.body);
        }
        return makeString(std::move(text));
    }

    void assign(const Node& node, Value value) {
        if (node.targets.size() == 1) {
            // A plain set writes to the innermost scope and leaves an outer variable of the same
            // name as it was.
            scopes_.back()[node.targets[0]] = std::move(value);
            return;
        }
        Value target = lookup(node.targets[0]);
        if (target.kind != Value::Kind::nspace) {
            runtimeError("cannot set an attribute of '" + node.targets[0] + "', which is not a namespace");
        }
        // target is a copy but shares its dict with the variable, so the change shows in each
        // scope that reaches the namespace. This is how a template carries a value out of a loop
        // or a macro.
        dictSet(*target.dict, node.targets[1], std::move(value));
    }

    // Returns a copy of the items, so a loop runs over what was there when it began. An object
    // gives its keys, a string one string for each code point, and undefined nothing at all; none,
    // numbers and namespaces are errors.
    std::vector<Value> iterate(const Value& v) {
        switch (v.kind) {
            case Value::Kind::list: return *v.list;
            case Value::Kind::dict: {
                std::vector<Value> keys;
                for (const auto& [k, item] : *v.dict) keys.push_back(Value::string(k));
                return keys;
            }
            case Value::Kind::string: {
                std::vector<Value> chars;
                for (char32_t c : codePoints(*v.s)) {
                    std::string one;
                    utf8::append(one, c);
                    chars.push_back(Value::string(std::move(one)));
                }
                return chars;
            }
            case Value::Kind::undefined: return {};
            default: runtimeError(std::string("cannot iterate over a ") + kindName(v));
        }
    }

    Flow loop(const Node& node) {
        // Evaluated before the loop's scope exists, so "for x in x" reads the outer x.
        const Value iterable = eval(*node.expr);
        std::vector<Value> items = iterate(iterable);
        scopes_.emplace_back();
        ++loopDepth_;
        // Takes back the scope and the loop count on each way out: the normal end, a break, the
        // case without items and an error.
        struct Exit {
            Renderer& r;
            ~Exit() {
                r.scopes_.pop_back();
                --r.loopDepth_;
            }
        } exit{*this};
        const auto bind = [&](const Value& item) {
            auto& scope = scopes_.back();
            if (node.targets.size() == 1) {
                scope[node.targets[0]] = item;
                return;
            }
            // With several names each item must be a list of exactly that many values. The pairs
            // from items() fit "for k, v in d.items()".
            if (item.kind != Value::Kind::list || item.list->size() != node.targets.size()) {
                runtimeError("cannot unpack a loop item into " + std::to_string(node.targets.size()) + " names");
            }
            for (std::size_t k = 0; k < node.targets.size(); ++k) scope[node.targets[k]] = (*item.list)[k];
        };
        if (node.filter) {
            // The filter runs over all items before the body is rendered, so the loop variables
            // count the kept items alone: of 1, 2, 3, 4 filtered by x is even, loop.length is 2.
            // Inside the filter the name loop does not yet mean this loop.
            std::vector<Value> kept;
            for (const Value& item : items) {
                step();
                bind(item);
                if (truthy(eval(*node.filter))) kept.push_back(item);
            }
            items = std::move(kept);
        }
        if (items.empty()) return run(node.elseBody);
        const std::int64_t length = static_cast<std::int64_t>(items.size());
        for (std::int64_t k = 0; k < length; ++k) {
            step();
            bind(items[k]);
            // Built anew for each item. For the first of three items index is 1, index0 is 0,
            // revindex is 3 and revindex0 is 2. previtem and nextitem are undefined at the two
            // ends, so a template can test them with is defined.
            ValueDict info{{"index", Value::integer(k + 1)},
                           {"index0", Value::integer(k)},
                           {"revindex", Value::integer(length - k)},
                           {"revindex0", Value::integer(length - k - 1)},
                           {"first", Value::boolean(k == 0)},
                           {"last", Value::boolean(k == length - 1)},
                           {"length", Value::integer(length)},
                           {"previtem", k > 0 ? items[k - 1] : Value::undefined("previtem")},
                           {"nextitem", k + 1 < length ? items[k + 1] : Value::undefined("nextitem")}};
            scopes_.back()["loop"] = Value::makeDict(std::move(info));
            const Flow flow = run(node.body);
            // A continue needs no code: run() has already left the body early, and the loop goes
            // on with the next item. Both flows end here, so an outer loop does not see them.
            if (flow == Flow::breakLoop) break;
        }
        return Flow::normal;
    }

    // ---- expressions ----

    Value eval(const Expr& e) {
        step();
        switch (e.kind) {
            case Expr::Kind::literal: return e.literal;
            case Expr::Kind::name: return lookup(e.name);
            case Expr::Kind::attr: return attribute(eval(*e.a), e.name);
            case Expr::Kind::item: return item(eval(*e.a), eval(*e.b));
            case Expr::Kind::slice: return slice(e);
            case Expr::Kind::call: return call(e);
            case Expr::Kind::filter: return filter(e);
            case Expr::Kind::test: {
                const bool result = test(e);
                return Value::boolean(e.negated ? !result : result);
            }
            case Expr::Kind::unary: {
                const Value v = eval(*e.a);
                if (e.name == "not") return Value::boolean(!truthy(v));
                if (!v.isNumber()) runtimeError(std::string("cannot negate a ") + kindName(v));
                if (e.name == "+") return v;
                if (v.kind == Value::Kind::number) return Value::number(-v.f);
                return Value::integer(-v.asInteger());
            }
            case Expr::Kind::binary: return binary(e);
            case Expr::Kind::conditional:
                // Only the chosen side is evaluated, so x.y if x is defined else '' does not fail
                // on a missing x. A conditional without an else gives undefined.
                if (truthy(eval(*e.a))) return eval(*e.b);
                return e.c ? eval(*e.c) : Value::undefined();
            case Expr::Kind::list: {
                ValueList items;
                for (const auto& arg : e.args) items.push_back(eval(*arg));
                return Value::makeList(std::move(items));
            }
            case Expr::Kind::dict: {
                ValueDict items;
                // args holds key, value, key, value. A repeated key replaces the earlier value and
                // keeps its place.
                for (std::size_t k = 0; k + 1 < e.args.size(); k += 2) {
                    const Value key = eval(*e.args[k]);
                    if (key.kind != Value::Kind::string) runtimeError("object keys must be strings");
                    dictSet(items, key.str(), eval(*e.args[k + 1]));
                }
                return Value::makeDict(std::move(items));
            }
        }
        return Value::undefined();
    }

    // Handles object.name. A missing key gives undefined, but asking an undefined value for an
    // attribute is an error: with b missing from a, a.b is undefined and a.b.c fails, except under
    // is defined, which takes another path.
    Value attribute(const Value& object, const std::string& name) {
        switch (object.kind) {
            case Value::Kind::undefined:
                runtimeError("'" + (object.undefinedName.empty() ? std::string("value") : object.undefinedName) +
                             "' is undefined, so it has no attribute '" + name + "'");
            case Value::Kind::dict: {
                // These four names are methods even when the object has a key of that name. To
                // read such a key a template writes d['items'], which goes through item() and
                // looks at the keys first.
                if (name == "items" || name == "keys" || name == "values" || name == "get") return method(object, name);
                if (const Value* found = dictFind(*object.dict, name)) return *found;
                return Value::undefined(name);
            }
            case Value::Kind::nspace: {
                if (const Value* found = dictFind(*object.dict, name)) return *found;
                return Value::undefined(name);
            }
            case Value::Kind::string: return method(object, name);
            case Value::Kind::list: {
                // Numeric attributes index lists, as in Jinja ("items.0").
                std::int64_t index = 0;
                const auto result = std::from_chars(name.data(), name.data() + name.size(), index);
                // The whole name must read as a number. Any other name, such as append, gives
                // undefined, and calling that is an error.
                if (result.ec == std::errc() && result.ptr == name.data() + name.size()) {
                    return item(object, Value::integer(index));
                }
                return Value::undefined(name);
            }
            default: return Value::undefined(name);
        }
    }

    // Handles object[key]. A negative index counts from the end: on a list of three, -1 becomes 2,
    // while -4 becomes -1, which is still out of range and gives undefined rather than an error.
    // Strings are indexed by code point, so the whole string is decoded for each access.
    Value item(const Value& object, const Value& key) {
        switch (object.kind) {
            case Value::Kind::undefined:
                runtimeError("'" + (object.undefinedName.empty() ? std::string("value") : object.undefinedName) +
                             "' is undefined and cannot be indexed");
            case Value::Kind::list:
            case Value::Kind::string: {
                if (key.kind != Value::Kind::integer && key.kind != Value::Kind::boolean) {
                    if (object.kind == Value::Kind::list) return Value::undefined();
                    runtimeError("string indices must be integers");
                }
                if (object.kind == Value::Kind::list) {
                    const auto size = static_cast<std::int64_t>(object.list->size());
                    std::int64_t index = key.asInteger();
                    if (index < 0) index += size;
                    if (index < 0 || index >= size) return Value::undefined();
                    return (*object.list)[static_cast<std::size_t>(index)];
                }
                const std::u32string cps = codePoints(object.str());
                const auto size = static_cast<std::int64_t>(cps.size());
                std::int64_t index = key.asInteger();
                if (index < 0) index += size;
                if (index < 0 || index >= size) return Value::undefined();
                std::string one;
                utf8::append(one, cps[static_cast<std::size_t>(index)]);
                return Value::string(std::move(one));
            }
            case Value::Kind::dict:
            case Value::Kind::nspace: {
                if (key.kind != Value::Kind::string) return Value::undefined();
                if (const Value* found = dictFind(*object.dict, key.str())) return *found;
                if (object.kind == Value::Kind::dict) return attribute(object, key.str());
                return Value::undefined(key.str());
            }
            default: return Value::undefined();
        }
    }

    Value slice(const Expr& e) {
        const Value object = eval(*e.a);
        // A missing bound and none both mean the default. Which default that is depends on the
        // direction, so it is chosen later, when the step is known.
        const auto bound = [&](const ExprPtr& x) -> std::optional<std::int64_t> {
            if (!x) return std::nullopt;
            const Value v = eval(*x);
            if (v.kind == Value::Kind::none) return std::nullopt;
            if (v.kind != Value::Kind::integer && v.kind != Value::Kind::boolean) runtimeError("slice bounds must be integers");
            return v.asInteger();
        };
        const auto start = bound(e.b), stop = bound(e.c), stepValue = bound(e.d);
        const std::int64_t stride = stepValue.value_or(1);
        if (stride == 0) runtimeError("slice step cannot be zero");
        std::vector<std::size_t> picks;
        // For a size of 5, [-3:] gives from = 2 and to = 5 and picks 2, 3, 4; [::-1] gives from =
        // 4 and to = -1 and picks 4 down to 0. Bounds beyond the ends are cut to the ends, so the
        // picks are positions that exist.
        const auto pick = [&](std::int64_t size) {
            // Python's slice rules.
            const auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback, bool isStart) {
                if (!v) return fallback;
                std::int64_t x = *v;
                if (x < 0) x += size;
                if (stride > 0) return std::clamp<std::int64_t>(x, 0, size);
                (void)isStart;
                return std::clamp<std::int64_t>(x, -1, size - 1);
            };
            const std::int64_t from = clamp(start, stride > 0 ? 0 : size - 1, true);
            // The default of -1 means one before the first item and bypasses the wrapping in
            // clamp. Written out in the template as [:-1:-1], the -1 would become size - 1 and
            // nothing would be picked.
            const std::int64_t to = clamp(stop, stride > 0 ? size : -1, false);
            for (std::int64_t k = from; stride > 0 ? k < to : k > to; k += stride) {
                step();
                picks.push_back(static_cast<std::size_t>(k));
            }
        };
        if (object.kind == Value::Kind::list) {
            pick(static_cast<std::int64_t>(object.list->size()));
            ValueList items;
            items.reserve(picks.size());
            for (std::size_t k : picks) items.push_back((*object.list)[k]);
            return Value::makeList(std::move(items));
        }
        if (object.kind == Value::Kind::string) {
            const std::u32string cps = codePoints(object.str());
            pick(static_cast<std::int64_t>(cps.size()));
            std::u32string out;
            for (std::size_t k : picks) out.push_back(cps[k]);
            return Value::string(fromCodePoints(out));
        }
        runtimeError(std::string("cannot slice a ") + kindName(object));
    }

    CallArgs arguments(const Expr& e) {
        CallArgs args;
        for (const auto& arg : e.args) args.positional.push_back(eval(*arg));
        for (const auto& [name, arg] : e.kwargs) args.named.emplace_back(name, eval(*arg));
        return args;
    }

    Value call(const Expr& e) {
        const Value callee = eval(*e.a);
        // The built-in functions are tried only when no variable has the name, so a macro or
        // variable called range takes the place of the built-in one.
        if (callee.kind == Value::Kind::undefined && e.a->kind == Expr::Kind::name) {
            return callGlobal(e.a->name, e);
        }
        if (callee.kind != Value::Kind::callable) {
            runtimeError(std::string("a ") + kindName(callee) + " cannot be called");
        }
        CallArgs args = arguments(e);
        return (*callee.fn)(args);
    }

    Value callGlobal(const std::string& name, const Expr& e) {
        CallArgs args = arguments(e);
        // The template's own way to refuse its input. It comes out as a templateRuntime error that
        // carries the template's message.
        if (name == "raise_exception") {
            const Value* message = args.get(0, "message");
            runtimeError(message ? toText(*message) : std::string("raise_exception was called"));
        }
        // Later arguments win: the objects are merged in order and the named values are set over
        // them. The attributes form a new dict, so setting one on the namespace leaves the source
        // objects as they were.
        if (name == "namespace" || name == "dict") {
            ValueDict attributes;
            for (const Value& v : args.positional) {
                if (v.kind != Value::Kind::dict) runtimeError(name + "() takes objects and named values");
                for (const auto& [k, item] : *v.dict) dictSet(attributes, k, item);
            }
            for (auto& [k, v] : args.named) dictSet(attributes, k, v);
            return Value::makeDict(std::move(attributes), name == "namespace" ? Value::Kind::nspace : Value::Kind::dict);
        }
        if (name == "range") {
            std::int64_t from = 0, to = 0, stride = 1;
            const auto integer = [&](std::size_t k) {
                const Value& v = args.positional[k];
                if (v.kind != Value::Kind::integer && v.kind != Value::Kind::boolean) runtimeError("range() takes integers");
                return v.asInteger();
            };
            if (args.positional.size() == 1) {
                to = integer(0);
            } else if (args.positional.size() == 2 || args.positional.size() == 3) {
                from = integer(0);
                to = integer(1);
                if (args.positional.size() == 3) stride = integer(2);
            } else {
                runtimeError("range() takes one to three integers");
            }
            if (stride == 0) runtimeError("range() step cannot be zero");
            ValueList items;
            // range(2, 10, 3) gives 2, 5, 8 and range(3, 0, -1) gives 3, 2, 1. The list is built
            // in full, and counting a step per item stops a huge range before it fills memory. The
            // overflow check ends the loop where k can go no further; a plain += there would be
            // undefined behaviour.
            for (std::int64_t k = from; stride > 0 ? k < to : k > to;) {
                step();
                items.push_back(Value::integer(k));
                if (__builtin_add_overflow(k, stride, &k)) break;
            }
            return Value::makeList(std::move(items));
        }
        runtimeError("'" + name + "' is undefined");
    }

    static std::string stripChars(const std::string& s, const std::string* chars, bool left, bool right) {
        // Without chars this follows Python's idea of white space, Unicode spaces included. With
        // chars each of its code points is stripped by itself, in any order, and not the text as a
        // whole: 'xyaxy' with 'yx' gives 'a'.
        const auto strip = [&](char32_t c) {
            if (!chars) return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 ||
                               c == 0xA0 || c == 0x3000 || c == 0x2028 || c == 0x2029 || (c >= 0x2000 && c <= 0x200A) ||
                               c == 0x1680 || c == 0x202F || c == 0x205F || (c >= 0x1C && c <= 0x1F);
            return codePoints(*chars).find(c) != std::u32string::npos;
        };
        const std::u32string cps = codePoints(s);
        std::size_t begin = 0, end = cps.size();
        if (left) while (begin < end && strip(cps[begin])) ++begin;
        if (right) while (end > begin && strip(cps[end - 1])) --end;
        return fromCodePoints(cps.substr(begin, end - begin));
    }

    // The pointer refers into args, which must outlive its use. none and undefined count as not
    // given, so split(none) acts like split().
    const std::string* optionalString(CallArgs& args, std::size_t index, const char* name) {
        const Value* v = args.get(index, name);
        if (!v || v->kind == Value::Kind::none || v->kind == Value::Kind::undefined) return nullptr;
        if (v->kind != Value::Kind::string) runtimeError(std::string(name) + " must be a string");
        return &v->str();
    }

    const std::string& requiredString(CallArgs& args, std::size_t index, const char* name) {
        const std::string* s = optionalString(args, index, name);
        if (!s) runtimeError(std::string("missing argument ") + name);
        return *s;
    }

    Value splitString(const std::string& s, const std::string* separator, std::int64_t maxSplit) {
        ValueList parts;
        if (!separator) {
            // Python's split(): runs of white space, no empty parts.
            std::size_t pos = 0;
            while (pos < s.size()) {
                while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
                if (pos >= s.size()) break;
                if (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit) {
                    std::size_t end = s.size();
                    while (end > pos && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
                    parts.push_back(Value::string(s.substr(pos, end - pos)));
                    break;
                }
                std::size_t end = pos;
                while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
                step();
                parts.push_back(Value::string(s.substr(pos, end - pos)));
                pos = end;
            }
            return Value::makeList(std::move(parts));
        }
        if (separator->empty()) runtimeError("empty separator");
        std::size_t last = 0;
        // 'a,b,c' with maxSplit 1 gives 'a' and 'b,c': the loop stops at one part and the rest is
        // added after it. The rest is added even when it is empty, so 'a,' gives 'a' and ''. A
        // negative maxSplit means no limit.
        for (std::size_t pos = s.find(*separator); pos != std::string::npos; pos = s.find(*separator, last)) {
            if (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit) break;
            step();
            parts.push_back(Value::string(s.substr(last, pos - last)));
            last = pos + separator->size();
        }
        parts.push_back(Value::string(s.substr(last)));
        return Value::makeList(std::move(parts));
    }

    std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, std::int64_t count) {
        std::string out;
        std::size_t last = 0;
        std::int64_t done = 0;
        // An empty from would be found again and again without last moving on, so the text is
        // returned as it is.
        if (from.empty()) return s;
        for (std::size_t pos = s.find(from); pos != std::string::npos && (count < 0 || done < count);
             pos = s.find(from, last)) {
            out.append(s, last, pos - last);
            out += to;
            // Checked after each replacement, so a long text is stopped soon after it passes the
            // limit and not only when it is complete.
            checkSize(out.size());
            last = pos + from.size();
            ++done;
        }
        out.append(s, last, std::string::npos);
        checkSize(out.size());
        return out;
    }

    static std::string caseMap(const std::string& s, bool upper) {
        std::string out = s;
        // Works byte by byte, and the cast to unsigned char is needed because toupper on a
        // negative char is undefined. In the C locale the bytes of letters outside ASCII stay as
        // they are.
        for (char& c : out) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    static std::string titleCase(const std::string& s) {
        std::string out = s;
        bool startOfWord = true;
        for (char& c : out) {
            const auto u = static_cast<unsigned char>(c);
            if (std::isalpha(u)) {
                c = static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
                startOfWord = false;
            } else {
                // A digit, a blank or a punctuation mark lets a new word start, so "it's 2nd"
                // becomes "It'S 2Nd", as with Python's title(). A byte of 0x80 or more is taken as
                // part of a word, so the letter after it is made lower case.
                startOfWord = u < 0x80;
            }
        }
        return out;
    }

    // Methods of strings and objects, bound to their object.
    Value method(const Value& object, const std::string& name) {
        // The functions returned below hold their own copy of the object or its text, so they stay
        // good after the expression that gave them. self is a bare pointer, good while the render
        // runs. A string attribute that is no method gives undefined.
        Renderer* self = this;
        if (object.kind == Value::Kind::dict) {
            if (name == "items" || name == "keys" || name == "values") {
                return Value::function([object, name](CallArgs&) {
                    ValueList out;
                    for (const auto& [k, v] : *object.dict) {
                        if (name == "items") out.push_back(Value::makeList({Value::string(k), v}));
                        else if (name == "keys") out.push_back(Value::string(k));
                        else out.push_back(v);
                    }
                    return Value::makeList(std::move(out));
                });
            }
            return Value::function([object, self](CallArgs& args) {
                const std::string& key = self->requiredString(args, 0, "key");
                if (const Value* found = dictFind(*object.dict, key)) return *found;
                const Value* fallback = args.get(1, "default");
                return fallback ? *fallback : Value::none();
            });
        }
        const std::string s = object.str();
        if (name == "startswith" || name == "endswith") {
            return Value::function([s, name, self](CallArgs& args) {
                const Value* arg = args.get(0, "prefix");
                if (!arg) runtimeError(name + "() takes an argument");
                std::vector<std::string> candidates;
                if (arg->kind == Value::Kind::string) candidates.push_back(arg->str());
                else if (arg->kind == Value::Kind::list) {
                    for (const Value& v : *arg->list) {
                        if (v.kind != Value::Kind::string) runtimeError(name + "() takes strings");
                        candidates.push_back(v.str());
                    }
                } else {
                    runtimeError(name + "() takes a string");
                }
                (void)self;
                for (const std::string& c : candidates) {
                    // compare(0, n, c) cuts n to the length of the text, so a text shorter than
                    // the prefix simply differs. For the suffix the sizes must be tested first, as
                    // s.size() - c.size() would wrap around.
                    const bool hit = name == "startswith" ? s.compare(0, c.size(), c) == 0
                                                          : (s.size() >= c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0);
                    if (hit) return Value::boolean(true);
                }
                return Value::boolean(false);
            });
        }
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            return Value::function([s, name, self](CallArgs& args) {
                const std::string* chars = self->optionalString(args, 0, "chars");
                return Value::string(stripChars(s, chars, name != "rstrip", name != "lstrip"));
            });
        }
        if (name == "split") {
            return Value::function([s, self](CallArgs& args) {
                const std::string* separator = self->optionalString(args, 0, "sep");
                const Value* max = args.get(1, "maxsplit");
                return self->splitString(s, separator, max && max->kind == Value::Kind::integer ? max->i : -1);
            });
        }
        if (name == "upper" || name == "lower") {
            return Value::function([s, name](CallArgs&) { return Value::string(caseMap(s, name == "upper")); });
        }
        if (name == "title") return Value::function([s](CallArgs&) { return Value::string(titleCase(s)); });
        if (name == "capitalize") {
            return Value::function([s](CallArgs&) {
                std::string out = caseMap(s, false);
                if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
                return Value::string(std::move(out));
            });
        }
        if (name == "replace") {
            return Value::function([s, self](CallArgs& args) {
                const std::string& from = self->requiredString(args, 0, "old");
                const std::string& to = self->requiredString(args, 1, "new");
                const Value* count = args.get(2, "count");
                return self->makeString(self->replaceAll(s, from, to, count && count->kind == Value::Kind::integer ? count->i : -1));
            });
        }
        if (name == "find") {
            return Value::function([s, self](CallArgs& args) {
                const std::string& needle = self->requiredString(args, 0, "sub");
                const std::size_t pos = s.find(needle);
                if (pos == std::string::npos) return Value::integer(-1);
                // find works in bytes but templates index by code point, so the characters before
                // the match are counted: in 'héllo' the first l is at byte 3 and the result is 2.
                return Value::integer(static_cast<std::int64_t>(codePoints(s.substr(0, pos)).size()));
            });
        }
        if (name == "join") {
            return Value::function([s, self](CallArgs& args) {
                const Value* items = args.get(0, "iterable");
                if (!items) runtimeError("join() takes a list");
                std::string out;
                bool first = true;
                // Takes whatever iterate() takes, and items that are not strings are turned into
                // text, where Python would refuse them.
                for (const Value& v : self->iterate(*items)) {
                    if (!first) out += s;
                    first = false;
                    out += toText(v);
                    self->checkSize(out.size());
                }
                return Value::string(std::move(out));
            });
        }
        return Value::undefined(name);
    }

    Value filter(const Expr& e) {
        // The operand is evaluated before the filter's name is looked at, so default does not
        // catch an error inside it: a.b|default('x') works when b is missing from a, but a missing
        // a still fails in attribute().
        Value value = eval(*e.a);
        CallArgs args = arguments(e);
        const std::string& name = e.name;
        if (name == "length" || name == "count") return Value::integer(static_cast<std::int64_t>(lengthOf(value)));
        if (name == "tojson") {
            const Value* indentValue = args.get(0, "indent");
            int indent = -1;
            // An indent of 40 becomes 16 and one of -3 becomes 0, which keeps the padding small.
            // The -1 left when no integer is given selects the one-line form.
            if (indentValue && indentValue->kind == Value::Kind::integer) indent = static_cast<int>(std::clamp<std::int64_t>(indentValue->i, 0, 16));
            std::string out;
            appendJson(out, value, indent, 0);
            return makeString(std::move(out));
        }
        if (name == "trim") {
            if (value.kind != Value::Kind::string) value = Value::string(toText(value));
            return Value::string(stripChars(value.str(), optionalString(args, 0, "chars"), true, true));
        }
        if (name == "string") return value.kind == Value::Kind::string ? value : makeString(toText(value));
        if (name == "upper" || name == "lower") return Value::string(caseMap(toText(value), name == "upper"));
        if (name == "title") return Value::string(titleCase(toText(value)));
        if (name == "capitalize") {
            std::string out = caseMap(toText(value), false);
            if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
            return Value::string(std::move(out));
        }
        if (name == "default" || name == "d") {
            const Value* fallback = args.get(0, "default_value");
            const Value* boolean = args.get(1, "boolean");
            // By itself default replaces undefined only; default('x', true) also replaces values
            // that count as false, such as none, '' and 0.
            const bool useFallback = value.isUndefined() || (boolean && truthy(*boolean) && !truthy(value));
            return useFallback ? (fallback ? *fallback : Value::string("")) : value;
        }
        if (name == "safe" || name == "e" || name == "escape") return value;
        if (name == "join") {
            const std::string* separator = optionalString(args, 0, "d");
            std::string out;
            bool first = true;
            for (const Value& v : iterate(value)) {
                if (!first && separator) out += *separator;
                first = false;
                out += toText(v);
                checkSize(out.size());
            }
            return Value::string(std::move(out));
        }
        if (name == "first" || name == "last") {
            const std::vector<Value> items = iterate(value);
            // Undefined rather than an error, so messages|first|default('x') works on an empty
            // list.
            if (items.empty()) return Value::undefined();
            return name == "first" ? items.front() : items.back();
        }
        if (name == "list") return Value::makeList(iterate(value));
        if (name == "reverse") {
            if (value.kind == Value::Kind::string) {
                std::u32string cps = codePoints(value.str());
                std::reverse(cps.begin(), cps.end());
                return Value::string(fromCodePoints(cps));
            }
            std::vector<Value> items = iterate(value);
            std::reverse(items.begin(), items.end());
            return Value::makeList(std::move(items));
        }
        if (name == "items") {
            if (value.kind == Value::Kind::undefined) return Value::makeList();
            if (value.kind != Value::Kind::dict) runtimeError("items needs an object");
            ValueList out;
            for (const auto& [k, v] : *value.dict) out.push_back(Value::makeList({Value::string(k), v}));
            return Value::makeList(std::move(out));
        }
        if (name == "int") {
            if (value.kind == Value::Kind::string) {
                std::int64_t v = 0;
                // from_chars accepts no leading white space, so it is stripped first. '3.7' gives
                // 3, because reading stops at the point; a text that starts with no number, or
                // with one too large for int64, gives 0.
                const std::string text = stripChars(value.str(), nullptr, true, true);
                const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                return Value::integer(r.ec == std::errc() ? v : 0);
            }
            return Value::integer(value.isNumber() ? value.asInteger() : 0);
        }
        if (name == "float") {
            if (value.kind == Value::Kind::string) return Value::number(std::strtod(value.str().c_str(), nullptr));
            return Value::number(value.isNumber() ? value.asDouble() : 0.0);
        }
        if (name == "abs") {
            if (value.kind == Value::Kind::number) return Value::number(std::fabs(value.f));
            if (value.isNumber()) {
                const std::int64_t x = value.asInteger();
                // -9223372036854775808 has no positive counterpart in int64, so it is refused
                // before the sign is changed.
                if (x == std::numeric_limits<std::int64_t>::min()) runtimeError("integer overflow");
                return Value::integer(x < 0 ? -x : x);
            }
            runtimeError("abs needs a number");
        }
        if (name == "replace") {
            const std::string& from = requiredString(args, 0, "old");
            const std::string& to = requiredString(args, 1, "new");
            return makeString(replaceAll(toText(value), from, to, -1));
        }
        if (name == "map" || name == "selectattr" || name == "rejectattr") {
            return attributeFilter(name, value, args);
        }
        runtimeError("unknown filter '" + name + "'");
    }

    Value attributeFilter(const std::string& name, const Value& value, CallArgs& args) {
        ValueList out;
        if (name == "map") {
            // Position 99 lies far beyond the arguments a template would write, so in practice the
            // named form map(attribute='role') is the one accepted.
            const Value* attr = args.get(99, "attribute");
            if (!attr || attr->kind != Value::Kind::string) runtimeError("map needs attribute=");
            for (const Value& v : iterate(value)) {
                step();
                out.push_back(v.kind == Value::Kind::dict || v.kind == Value::Kind::nspace ? attribute(v, attr->str()) : Value::undefined());
            }
            return Value::makeList(std::move(out));
        }
        const std::string& attr = requiredString(args, 0, "attribute");
        const std::string* testName = optionalString(args, 1, "test");
        for (const Value& v : iterate(value)) {
            step();
            // Items that are not objects have no attributes and yield undefined here, so a mixed
            // list is not an error by itself.
            const Value field = v.kind == Value::Kind::dict || v.kind == Value::Kind::nspace ? attribute(v, attr) : Value::undefined();
            bool ok;
            if (testName) {
                // Positions 0 and 1 are the attribute and the test, and the rest goes to the test,
                // as 'user' does in selectattr('role', 'equalto', 'user'). Taking the minimum with
                // the size keeps the iterator inside the vector when fewer are given, for instance
                // with test= by name.
                std::vector<Value> testArgs(args.positional.begin() + std::min<std::size_t>(2, args.positional.size()), args.positional.end());
                ok = applyTest(*testName, field, testArgs);
            } else {
                ok = truthy(field);
            }
            // One comparison serves both filters: selectattr keeps the items whose test is true,
            // rejectattr those whose test is false.
            if (ok == (name == "selectattr")) out.push_back(v);
        }
        return Value::makeList(std::move(out));
    }

    bool test(const Expr& e) {
        if (e.name == "defined" || e.name == "undefined") {
            // A missing variable or attribute is not an error here.
            const Value v = evalForDefined(*e.a);
            return e.name == "defined" ? !v.isUndefined() : v.isUndefined();
        }
        const Value value = eval(*e.a);
        std::vector<Value> args;
        for (const auto& arg : e.args) args.push_back(eval(*arg));
        return applyTest(e.name, value, args);
    }

    // Like eval, but stops at the first undefined link of a chain: a.b.c is defined is false when
    // a or b is missing, where eval would throw in attribute(). A subscript is still evaluated in
    // the normal way, so with x present, x[y.z] is defined fails on a missing y.
    Value evalForDefined(const Expr& e) {
        if (e.kind == Expr::Kind::attr) {
            const Value object = evalForDefined(*e.a);
            if (object.isUndefined()) return object;
            return attribute(object, e.name);
        }
        if (e.kind == Expr::Kind::item) {
            const Value object = evalForDefined(*e.a);
            if (object.isUndefined()) return object;
            return item(object, eval(*e.b));
        }
        return eval(e);
    }

    // Shared by the is operator and by selectattr and rejectattr. For the filters, defined and
    // undefined are decided here on a value already evaluated; for is, test() has dealt with them
    // before.
    bool applyTest(const std::string& name, const Value& value, const std::vector<Value>& args) {
        const auto arg = [&](std::size_t k) -> const Value& {
            if (k >= args.size()) runtimeError("test '" + name + "' needs an argument");
            return args[k];
        };
        if (name == "defined") return !value.isUndefined();
        if (name == "undefined") return value.isUndefined();
        if (name == "none") return value.kind == Value::Kind::none;
        if (name == "string") return value.kind == Value::Kind::string;
        // Leaves booleans out, unlike isNumber(), so true is number gives false.
        if (name == "number") return value.kind == Value::Kind::integer || value.kind == Value::Kind::number;
        if (name == "integer") return value.kind == Value::Kind::integer;
        if (name == "float") return value.kind == Value::Kind::number;
        if (name == "boolean") return value.kind == Value::Kind::boolean;
        if (name == "true") return value.kind == Value::Kind::boolean && value.b;
        if (name == "false") return value.kind == Value::Kind::boolean && !value.b;
        if (name == "mapping") return value.kind == Value::Kind::dict;
        if (name == "sequence") return value.kind == Value::Kind::list || value.kind == Value::Kind::string || value.kind == Value::Kind::dict;
        if (name == "iterable") return value.kind == Value::Kind::list || value.kind == Value::Kind::string || value.kind == Value::Kind::dict;
        if (name == "callable") return value.kind == Value::Kind::callable;
        if (name == "odd" || name == "even") {
            if (value.kind != Value::Kind::integer) runtimeError("odd and even test integers");
            // Compared with 0 and not with 1, because -3 % 2 is -1 in C++.
            return (value.i % 2 != 0) == (name == "odd");
        }
        if (name == "divisibleby") {
            const Value& d = arg(0);
            if (value.kind != Value::Kind::integer || d.kind != Value::Kind::integer || d.i == 0) runtimeError("divisibleby needs integers");
            return value.i % d.i == 0;
        }
        if (name == "eq" || name == "equalto" || name == "==") return equal(value, arg(0));
        if (name == "ne" || name == "!=") return !equal(value, arg(0));
        if (name == "lt" || name == "lessthan") return compare(value, arg(0)) < 0;
        if (name == "gt" || name == "greaterthan") return compare(value, arg(0)) > 0;
        if (name == "le") return compare(value, arg(0)) <= 0;
        if (name == "ge") return compare(value, arg(0)) >= 0;
        // The operands swap: the tested value is what is looked for, and the argument is the
        // container.
        if (name == "in") return contains(arg(0), value);
        runtimeError("unknown test '" + name + "'");
    }

    // Returns -1, 0 or 1. Strings are ordered by their bytes, which for UTF-8 is the order of code
    // points, so 'Z' comes before 'a'. A string against a number is an error here, although
    // equal() just calls the two different.
    static int compare(const Value& a, const Value& b) {
        if (a.isNumber() && b.isNumber()) {
            const double x = a.asDouble(), y = b.asDouble();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) return a.str().compare(b.str()) < 0 ? -1 : a.str() == b.str() ? 0 : 1;
        runtimeError(std::string("cannot compare a ") + kindName(a) + " with a " + kindName(b));
    }

    bool contains(const Value& container, const Value& needle) {
        switch (container.kind) {
            case Value::Kind::string:
                if (needle.kind != Value::Kind::string) runtimeError("'in <string>' needs a string on the left");
                return container.str().find(needle.str()) != std::string::npos;
            case Value::Kind::list:
                // Items are matched with equal(), so 1 in [1.0] is true. Each one counts as a
                // step, since searching a long list inside a loop can take much time.
                for (const Value& v : *container.list) {
                    step();
                    if (equal(v, needle)) return true;
                }
                return false;
            case Value::Kind::dict:
            case Value::Kind::nspace:
                // Looks at the keys and not at the values; a needle that is no string is simply
                // not found.
                return needle.kind == Value::Kind::string && dictFind(*container.dict, needle.str()) != nullptr;
            case Value::Kind::undefined: runtimeError("'in' on an undefined value");
            default: runtimeError(std::string("'in' on a ") + kindName(container));
        }
    }

    Value binary(const Expr& e) {
        const std::string& op = e.name;
        // and and or return one of their operands, not a boolean, and skip the right side when the
        // left one decides. name or 'user' gives 'user' for an empty name, and m and m.role does
        // not touch m.role when m is missing.
        if (op == "and") {
            Value left = eval(*e.a);
            return truthy(left) ? eval(*e.b) : left;
        }
        if (op == "or") {
            Value left = eval(*e.a);
            return truthy(left) ? left : eval(*e.b);
        }
        const Value a = eval(*e.a);
        const Value b = eval(*e.b);
        // Equality and ~ come before the check for undefined below, because they accept it: x ==
        // 'a' is false for a missing x, and ~ joins it as empty text.
        if (op == "==") return Value::boolean(equal(a, b));
        if (op == "!=") return Value::boolean(!equal(a, b));
        if (op == "<") return Value::boolean(compare(a, b) < 0);
        if (op == "<=") return Value::boolean(compare(a, b) <= 0);
        if (op == ">") return Value::boolean(compare(a, b) > 0);
        if (op == ">=") return Value::boolean(compare(a, b) >= 0);
        if (op == "in") return Value::boolean(contains(b, a));
        if (op == "not in") return Value::boolean(!contains(b, a));
        if (op == "~") return makeString(toText(a) + toText(b));
        if (a.isUndefined() || b.isUndefined()) {
            runtimeError("'" + (a.isUndefined() ? a.undefinedName : b.undefinedName) + "' is undefined");
        }
        if (op == "+") {
            if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
                checkSize(a.str().size() + b.str().size());
                return Value::string(a.str() + b.str());
            }
            if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
                // Copying the items is not counted in steps, so a list that doubles on each turn
                // of a loop is stopped by its size here.
                if (a.list->size() + b.list->size() > limits_.maxSteps) limitError("a list grew too large");
                ValueList items = *a.list;
                items.insert(items.end(), b.list->begin(), b.list->end());
                return Value::makeList(std::move(items));
            }
        }
        if (op == "*" && (a.kind == Value::Kind::string || b.kind == Value::Kind::string)) {
            const Value& text = a.kind == Value::Kind::string ? a : b;
            const Value& count = a.kind == Value::Kind::string ? b : a;
            if (count.kind != Value::Kind::integer) runtimeError("a string can only be repeated an integer number of times");
            // A negative count gives an empty text, as in Python.
            const std::int64_t n = std::max<std::int64_t>(0, count.i);
            // Divides where a multiplication could overflow. With a limit of 100 bytes and a text
            // of 30, 100 / 30 is 3, so three copies (90 bytes) pass and four (120 bytes) do not.
            if (n > 0 && text.str().size() > 0 && static_cast<std::uint64_t>(n) > limits_.maxOutputBytes / text.str().size()) {
                limitError("the template produced too much text");
            }
            std::string out;
            for (std::int64_t k = 0; k < n; ++k) out += text.str();
            return Value::string(std::move(out));
        }
        if (!a.isNumber() || !b.isNumber()) {
            runtimeError(std::string("unsupported operand types for ") + op + ": " + kindName(a) + " and " + kindName(b));
        }
        const bool integral = a.kind != Value::Kind::number && b.kind != Value::Kind::number;
        // The result is a float even for two integers: 7 / 2 is 3.5 and 4 / 2 is 2.0, which prints
        // with its point. // keeps integers.
        if (op == "/") {
            if (b.asDouble() == 0) runtimeError("division by zero");
            return Value::number(a.asDouble() / b.asDouble());
        }
        if (integral) {
            // Apart from ** with a negative exponent, two integers give an integer, and an
            // overflow is an error and not a silent change to a float.
            const std::int64_t x = a.asInteger(), y = b.asInteger();
            std::int64_t r = 0;
            if (op == "+") {
                if (__builtin_add_overflow(x, y, &r)) runtimeError("integer overflow");
                return Value::integer(r);
            }
            if (op == "-") {
                if (__builtin_sub_overflow(x, y, &r)) runtimeError("integer overflow");
                return Value::integer(r);
            }
            if (op == "*") {
                if (__builtin_mul_overflow(x, y, &r)) runtimeError("integer overflow");
                return Value::integer(r);
            }
            if (op == "//" || op == "%") {
                if (y == 0) runtimeError("division by zero");
                // -9223372036854775808 // -1 would be one more than int64 holds, and the division
                // itself is undefined in C++.
                if (x == std::numeric_limits<std::int64_t>::min() && y == -1) runtimeError("integer overflow");
                std::int64_t q = x / y, m = x % y;
                // C++ rounds toward zero, the template language rounds down. -7 // 2 starts as q =
                // -3 and m = -1; m and y differ in sign, so q becomes -4 and m becomes 1, and q *
                // y + m is still -7.
                if (m != 0 && ((m < 0) != (y < 0))) {
                    --q;
                    m += y;
                }
                return Value::integer(op == "//" ? q : m);
            }
            if (op == "**") {
                if (y < 0) return Value::number(std::pow(static_cast<double>(x), static_cast<double>(y)));
                std::int64_t result = 1;
                // Multiplies y times at one step each, so 2 ** 62 costs 62 steps and 1 **
                // 1000000000 is stopped by a smaller step limit, since it would not overflow. A
                // negative exponent has been sent to floats above: 2 ** -1 is 0.5.
                for (std::int64_t k = 0; k < y; ++k) {
                    step();
                    if (__builtin_mul_overflow(result, x, &result)) runtimeError("integer overflow");
                }
                return Value::integer(result);
            }
        }
        const double x = a.asDouble(), y = b.asDouble();
        if (op == "+") return Value::number(x + y);
        if (op == "-") return Value::number(x - y);
        if (op == "*") return Value::number(x * y);
        if (op == "**") return Value::number(std::pow(x, y));
        if (op == "//" || op == "%") {
            if (y == 0) runtimeError("division by zero");
            // The remainder follows from the floor and so takes the sign of y: -7.5 % 2 has q = -4
            // and gives -7.5 + 8 = 0.5.
            const double q = std::floor(x / y);
            return Value::number(op == "//" ? q : x - q * y);
        }
        runtimeError("unknown operator " + op);
    }

    const TemplateLimits& limits_;
    std::string& out_;
    std::uint64_t steps_ = 0;
    // Counts the loops open in the current body; callMacro sets it to 0 for the length of a call.
    std::size_t loopDepth_ = 0;
    std::vector<std::map<std::string, Value>> scopes_;
    std::size_t macroDepth_ = 0;
    static constexpr std::size_t kMaxMacroDepth = 32;
};

}  // namespace

ChatTemplate::ChatTemplate(std::unique_ptr<Program> program) : program_(std::move(program)) {}
// Defaulted here, where Program is complete, because unique_ptr needs the whole type to delete it.
ChatTemplate::~ChatTemplate() = default;

// The size is checked before the source is read. Errors from the splitter, the lexer and the
// parser pass through as exceptions, so the caller gets either a fully parsed template or none.
std::shared_ptr<const ChatTemplate> ChatTemplate::parse(std::string_view source, std::size_t maxSourceBytes) {
    if (source.size() > maxSourceBytes) limitError("the template is too large");
    auto program = std::make_unique<Program>();
    TemplateParser parser(splitTemplate(source));
    program->nodes = parser.parseAll();
    return std::shared_ptr<const ChatTemplate>(new ChatTemplate(std::move(program)));
}

// Each call makes its own Renderer and only reads the nodes, so one render leaves nothing behind
// for the next. When an error is thrown, the text rendered so far is lost with out and the caller
// gets no partial result.
std::string ChatTemplate::render(const TemplateJson& variables, const TemplateLimits& limits) const {
    if (!variables.is_object()) throw TokenizerError(TokenizerError::Kind::invalidArgument, "template variables must be an object");
    std::string out;
    Renderer renderer(limits, out);
    // The variables go into the front scope before the nodes run; macros see them there through
    // their copy of that scope. A variable named like a built-in function hides it, since call()
    // looks variables up first.
    for (const auto& [name, value] : variables.items()) renderer.defineGlobal(name, fromJson(value, 0));
    renderer.run(program_->nodes);
    return out;
}

}  // namespace tessaril::tokenizer
