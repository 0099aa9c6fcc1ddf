// The chat-template renderer: the language subset chat templates use, Jinja's whitespace rules, and the
// sandbox's errors and limits.

#include <gtest/gtest.h>

#include "runtime/tokenizer/ChatTemplate.hpp"

namespace tessaril::tokenizer {
namespace {

// Parses and renders in one step, so an error from either phase reaches the caller. The default
// variables are an empty object, which leaves every name a template does not set itself undefined.
std::string render(const std::string& source, const TemplateJson& variables = TemplateJson::object(),
                   const TemplateLimits& limits = {}) {
    return ChatTemplate::parse(source)->render(variables, limits);
}

// Returns the kind of error a template ends in, whichever phase raised it. An exception of another
// type is not caught and fails the test that called.
TokenizerError::Kind errorKind(const std::string& source, const TemplateJson& variables = TemplateJson::object(),
                               const TemplateLimits& limits = {}) {
    try {
        render(source, variables, limits);
    } catch (const TokenizerError& error) {
        return error.kind();
    }
    // Rendering without an error is itself a failure, recorded here with the source. The value
    // returned next is a kind that no test in this file expects, so the caller's comparison fails
    // too.
    ADD_FAILURE() << "no error for: " << source;
    return TokenizerError::Kind::invalidArgument;
}

TEST(ChatTemplate, LanguageSubset) {
    // The keys of obj are deliberately out of alphabetical order: the tojson and items cases
    // expect b before a, so TemplateJson has to keep insertion order. The spaces around Ada make
    // the name 7 characters long, which the length case checks before trimming.
    const TemplateJson vars = {
        {"messages", TemplateJson::array({{{"role", "system"}, {"content", "S"}},
                                          {{"role", "user"}, {"content", "<tool_response>x</tool_response>"}},
                                          {{"role", "assistant"}, {"content", "<think>\nr\n</think>\n\nanswer"}}})},
        {"name", "  Ada  "},
        {"n", 3},
        {"f", 2.5},
        {"flag", false},
        {"nothing", nullptr},
        {"obj", {{"b", 1}, {"a", "x\"y"}, {"list", {1, 2}}}},
    };
    // Plain C strings are enough because no source or expected text contains a zero byte.
    struct Case {
        const char* source;
        const char* expected;
    };
    // Results follow Python: -7 // 2 rounds down to -4, 2.5 * 2 prints as 5.0, and booleans print
    // as True and False, though tojson writes them in lower case. A set inside a loop is gone
    // after it, while a namespace field survives: idx starts at 3 - 1 = 2 and ends as 1, the index
    // of the user message. The image macro counts the same way, so its second call prints Picture
    // 2. A macro does not see the loop variable of its caller, hence the final False.
    const std::vector<Case> cases = {
        {"{{ 'a' + 'b' ~ n }}", "ab3"},
        {"{{ n * 2 + 1 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ f * 2 }}", "7 3 -4 1 3.5 1024 5.0"},
        {"{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}", "mid"},
        {"{% for m in messages %}{{ loop.index }}/{{ loop.length }}:{{ m.role }}{% if not loop.last %},{% endif %}{% endfor %}",
         "1/3:system,2/3:user,3/3:assistant"},
        {"{% for m in messages[::-1] %}{{ loop.index0 }}{{ loop.first }}{{ m.role[0] }} {% endfor %}", "0Truea 1Falseu 2Falses "},
        {"{{ messages[1:]|length }} {{ messages[-1].role }} {{ 'hello'[1:3] }} {{ 'hello'[::-1] }} {{ [1,2,3,4][::2] }}",
         "2 assistant el olleh [1, 3]"},
        {"{% set ns = namespace(found=false, idx=messages|length - 1) %}{% for m in messages %}{% if m.role == 'user' %}"
         "{% set ns.found = true %}{% set ns.idx = loop.index0 %}{% endif %}{% endfor %}{{ ns.found }} {{ ns.idx }}",
         "True 1"},
        {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},  // loops scope their sets
        {"{{ messages[2].content.split('</think>')[-1].lstrip('\\n') }}|"
         "{{ messages[2].content.split('</think>')[0].rstrip('\\n').split('<think>')[-1].lstrip('\\n') }}",
         "answer|r"},
        {"{{ messages[1].content.startswith('<tool_response>') and messages[1].content.endswith('</tool_response>') }}", "True"},
        {"{{ '</think>' in messages[2].content }} {{ 'zz' not in 'abc' }} {{ 2 in [1, 2] }} {{ 'a' in obj }}", "True True True True"},
        {"{{ name|trim }}|{{ name|length }}|{{ name|upper|trim }}|{{ 'x'|default('d') }}|{{ missing|default('d') }}", "Ada|7|ADA|x|d"},
        {"{{ obj|tojson }}", "{\"b\": 1, \"a\": \"x\\\"y\", \"list\": [1, 2]}"},
        {"{{ obj.list|tojson(indent=2) }}", "[\n  1,\n  2\n]"},
        {"{{ '中文'|tojson }} {{ nothing|tojson }} {{ flag|tojson }}", "\"中文\" null false"},
        {"{{ missing is defined }} {{ n is defined }} {{ obj.nope is defined }} {{ nothing is none }} {{ n is not none }}",
         "False True False True True"},
        {"{{ name is string }} {{ n is string }} {{ n is number }} {{ obj is mapping }} {{ flag is false }} {{ n is odd }}",
         "True False True True True True"},
        {"{{ missing }}|{{ nothing }}|{{ flag }}|{{ obj.list }}", "|None|False|[1, 2]"},
        {"{{ 'yes' if flag else 'no' }} {{ 'yes' if n }}", "no yes"},
        {"{% for k, v in obj|items %}{{ k }}={{ v }};{% endfor %}", "b=1;a=x\"y;list=[1, 2];"},
        {"{% for k, v in obj.items() %}{{ k }} {% endfor %}", "b a list "},
        {"{% for i in range(5) %}{% if i == 1 %}{% continue %}{% endif %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfor %}", "02"},
        {"{% for i in [] %}x{% else %}empty{% endfor %}", "empty"},
        {"{% for i in range(6) if i is even %}{{ i }}{% endfor %}", "024"},
        {"{{ ['a', 'b']|join(', ') }} {{ 'A-B'.lower() }} {{ 'a b'.title() }} {{ 'aXa'.replace('a', 'b') }}", "a, b a-b A B bXb"},
        {"{% set greeting %}hi {{ name|trim }}{% endset %}[{{ greeting }}]", "[hi Ada]"},
        {"{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='role')|list }}", "['user']"},
        {"{{ {'k': [1, 'two', none, true]} }}", "{'k': [1, 'two', None, True]}"},
        {"{# a comment #}{{ 'x' }}", "x"},
        // Macros, as vision-language templates use them to render list contents.
        {"{%- set count = namespace(value=0) %}{%- macro render(content, numbered=false) %}{%- if content is string %}"
         "{{- content }}{%- else %}{%- for item in content %}{%- if item.type == 'image' %}{%- set count.value = count.value + 1 %}"
         "{%- if numbered %}Picture {{ count.value }}: {% endif -%}<img>{%- elif 'text' in item %}{{- item.text }}{%- endif %}"
         "{%- endfor %}{%- endif %}{%- endmacro %}"
         "{{ render('plain') }}|{{ render([{'type': 'image'}, {'type': 'text', 'text': 'hi'}], numbered=true) }}|"
         "{{ render([{'type': 'image'}], true) }}|{{ count.value }}",
         "plain|Picture 1: <img>hi|Picture 2: <img>|2"},
        {"{% macro m() %}{{ i is defined }}{% endmacro %}{% for i in [1] %}{{ m() }}{% endfor %}", "False"},

    };
    // Catching inside the loop turns an unexpected error into a failure for that one template, and
    // the remaining cases still run.
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(render(c.source, vars), c.expected) << c.source;
        } catch (const TokenizerError& error) {
            ADD_FAILURE() << c.source << " threw " << error.what();
        }
    }
}

TEST(ChatTemplate, WhitespaceControl) {
    // Block tags swallow the newline after them and the indentation before them; "-" trims all white
    // space on its side; output tags keep what surrounds them.
    EXPECT_EQ(render("{% if true %}\n  a\n{% endif %}\nb"), "  a\nb");
    // The indentation before the opening tag goes because nothing else precedes it on the line.
    // The two spaces after endif stay, since a block tag swallows a newline on that side, not
    // spaces.
    EXPECT_EQ(render("  {% if true %}x{% endif %}  "), "x  ");
    // Dashes reach across line breaks: the text between a and the tag, and between the tag and b,
    // is white space and disappears entirely.
    EXPECT_EQ(render("a  \n  {%- if true -%}  \n  b  {%- endif %}"), "ab");
    // The trimming applies to the template text, never to the value printed: the spaces inside the
    // string ' b ' survive and are the ones in the result.
    EXPECT_EQ(render("a {{- ' b ' -}} c"), "a b c");
    // Unlike a block tag, an output tag does not swallow the newline that follows it.
    EXPECT_EQ(render("x {{ 'y' }}\n{{ 'z' }}"), "x y\nz");
    EXPECT_EQ(render("a {%+ if true %}b{% endif %}"), "a b");
    // A plus sign before the closing keeps the newline that the tag would otherwise swallow.
    EXPECT_EQ(render("{% if true +%}\nb{% endif %}"), "\nb");
    EXPECT_EQ(render("{{ 'a' }}\n"), "a");  // one trailing newline of the source is dropped
    // Of two trailing newlines, just the last one is dropped.
    EXPECT_EQ(render("{{ 'a' }}\n\n"), "a\n");
    // Line breaks have to be converted before the newline rules apply, or the one after the if tag
    // would leave a stray character in front of d.
    EXPECT_EQ(render("a\r\nb\rc{% if true %}\r\nd{% endif %}\r\n"), "a\nb\ncd");  // line breaks become "\n"
    EXPECT_EQ(render("{{ '%}' }}{{ \"}}\" }}"), "%}}}");  // tag ends inside strings do not count
}

TEST(ChatTemplate, ErrorsAreReportedByKind) {
    using Kind = TokenizerError::Kind;
    EXPECT_EQ(errorKind("{% if true %}never closed"), Kind::templateSyntax);
    // The open quote takes in the closing braces as part of the string, so the tag never ends.
    EXPECT_EQ(errorKind("{{ 'unterminated }}"), Kind::templateSyntax);
    EXPECT_EQ(errorKind("{% include 'other.jinja' %}"), Kind::templateSyntax);  // no file access at all
    EXPECT_EQ(errorKind("{% import 'x' as y %}"), Kind::templateSyntax);
    EXPECT_EQ(errorKind("{{ 1 + }}"), Kind::templateSyntax);
    EXPECT_EQ(errorKind("{% endfor %}"), Kind::templateSyntax);
    // A macro calling itself must stop at a limit of the renderer and not run until the native
    // stack is used up.
    EXPECT_EQ(errorKind("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"), Kind::templateLimit);
    // Too many arguments is a runtime error because it concerns a call; the broken parameter list
    // in the next case is a syntax error in the source.
    EXPECT_EQ(errorKind("{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"), Kind::templateRuntime);
    EXPECT_EQ(errorKind("{% macro m( %}{% endmacro %}"), Kind::templateSyntax);
    EXPECT_EQ(errorKind("{{ raise_exception('Only user and assistant roles are supported') }}"), Kind::templateRuntime);
    // Printing an undefined name gives nothing, but reading an attribute of one is an error, so a
    // mistake in a longer path is not passed over silently.
    EXPECT_EQ(errorKind("{{ missing.attribute }}"), Kind::templateRuntime);
    EXPECT_EQ(errorKind("{{ 1 // 0 }}"), Kind::templateRuntime);
    EXPECT_EQ(errorKind("{{ 'a' - 1 }}"), Kind::templateRuntime);
    EXPECT_EQ(errorKind("{{ x|no_such_filter }}", {{"x", 1}}), Kind::templateRuntime);
    // No function of this name is offered to templates, so the call fails like a call to any
    // unknown name.
    EXPECT_EQ(errorKind("{{ open('/etc/passwd') }}"), Kind::templateRuntime);
    // The left operand is the largest signed 64-bit integer. The sum must be reported as an error,
    // not wrapped to a negative number.
    EXPECT_EQ(errorKind("{{ 9223372036854775807 + 1 }}"), Kind::templateRuntime);
    // The step is 2^62, so the range holds 0 and 2^62; the next value, 2^63, no longer fits a
    // signed 64-bit integer. Counting the elements must therefore avoid computing it.
    EXPECT_EQ(render("{{ range(0, 9223372036854775807, 4611686018427387904)|length }}"), "2");
    try {
        render("{{ raise_exception('Conversation roles must alternate') }}");
    } catch (const TokenizerError& error) {
        // The template's own message has to reach the caller. It is searched for inside what() so
        // that the renderer may add context around it.
        EXPECT_NE(std::string(error.what()).find("Conversation roles must alternate"), std::string::npos);
    }
}

TEST(ChatTemplate, SandboxLimits) {
    using Kind = TokenizerError::Kind;
    // Budgets small enough to be reached quickly. Fields not set here keep their defaults.
    TemplateLimits small;
    small.maxSteps = 10'000;
    small.maxOutputBytes = 1'000;
    // Endless work stops at the step budget.
    EXPECT_EQ(errorKind("{% for i in range(100000) %}{% endfor %}", TemplateJson::object(), small), Kind::templateLimit);
    // No single range is longer than 100, but together the loops make 100 * 100 * 100 = 1,000,000
    // passes. The step count therefore has to run across the whole render and not restart with
    // each loop.
    EXPECT_EQ(errorKind("{% for i in range(100) %}{% for j in range(100) %}{% for k in range(100) %}{% endfor %}"
                        "{% endfor %}{% endfor %}", TemplateJson::object(), small),
              Kind::templateLimit);
    // Output and string values stop at the output budget.
    EXPECT_EQ(errorKind("{% for i in range(600) %}ab{% endfor %}", TemplateJson::object(), small), Kind::templateLimit);
    // The result would take 10^12 bytes, so the size has to be checked before the string is built.
    EXPECT_EQ(errorKind("{{ 'x' * 1000000000000 }}", TemplateJson::object(), small), Kind::templateLimit);
    // Nothing is printed here. The budget must also cover strings that are merely held in
    // variables.
    EXPECT_EQ(errorKind("{% set s = 'abcdefghij' %}{% for i in range(10) %}{% set s = s + s %}{% endfor %}", TemplateJson::object(), small),
              Kind::templateLimit);
    // The block captures 600 * 2 = 1200 bytes into a variable, so captured text counts against the
    // 1,000 bytes as printed text does.
    EXPECT_EQ(errorKind("{% set s %}{% for i in range(600) %}ab{% endfor %}{% endset %}", TemplateJson::object(), small), Kind::templateLimit);
    // Values built to nest without end stop before they exhaust the stack.
    EXPECT_EQ(errorKind("{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}"
                        "{{ ns.x|tojson }}"),
              Kind::templateLimit);
    // Sources that nest too deeply are refused while parsing.
    EXPECT_EQ(errorKind(std::string("{{ ") + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}"), Kind::templateLimit);
    // A chain of operators needs no brackets to become deep: each + takes everything to its left
    // as its operand, so a tree for it can be 20,000 levels high. Filters, tried next, wrap their
    // input in the same way.
    std::string longChain = "{{ 1";
    for (int i = 0; i < 20000; ++i) longChain += " + 1";
    EXPECT_EQ(errorKind(longChain + " }}"), Kind::templateLimit);
    std::string longFilters = "{{ 'x'";
    for (int i = 0; i < 20000; ++i) longFilters += "|trim";
    EXPECT_EQ(errorKind(longFilters + " }}"), Kind::templateLimit);
    // Ordinary lengths must still pass: 150 additions of 1 to 0 give 150.
    std::string fineChain = "{{ 0";
    for (int i = 0; i < 150; ++i) fineChain += " + 1";
    EXPECT_EQ(render(fineChain + " }}"), "150");
    // Nested blocks are a separate way to go deep, through statements and not expressions.
    std::string deepIfs;
    for (int i = 0; i < 500; ++i) deepIfs += "{% if true %}";
    for (int i = 0; i < 500; ++i) deepIfs += "{% endif %}";
    EXPECT_EQ(errorKind(deepIfs), Kind::templateLimit);
    // Within its budget the same template renders.
    TemplateLimits roomy;
    // The output is 600 * 2 = 1200 bytes, which the lowered budget of 1,000 refused above and the
    // default one allows.
    EXPECT_EQ(render("{% for i in range(600) %}ab{% endfor %}", TemplateJson::object(), roomy).size(), 1200u);
}

}  // namespace
}  // namespace tessaril::tokenizer
