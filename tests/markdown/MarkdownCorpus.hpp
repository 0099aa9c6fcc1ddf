#pragma once

// Sample notes shared by the codec tests.
namespace tessaril::markdown::testing {

// Every block and inline kind of the note format, written the way the serialiser writes it, so that the
// document rebuilt from attributes alone (no source slices) gives the same text back.
inline const char* const kCanonicalCorpus[] = {
    "# Heading one\n## Heading two\n### Three\n#### Four\n##### Five\n###### Six",
    "Plain text with **bold**, *italic*, ~~gone~~, `code`, <u>under</u> and ***both***.",
    "- bullet\n  - nested bullet\n\t- tab nested",
    "1. first\n2. second\n10. tenth",
    "- [ ] open task\n- [x] done task\n    - [ ] deeper task",
    "- [x] relay task <!-- tessaril-ai-task:A1_b-2 -->",
    "> quoted line\n> > deeper quote",
    "```swift\nlet x = 1\n```",
    "````\ncode with ``` inside\n````",
    "```\n\n```",
    "| a | b | c |\n| --- | :---: | ---: |\n| 1 | **2** | 3 |\n|  | x \\| y | `c` |",
    "Reference[^one] and again[^one].\n\n[^one]: The note text.",
    "> [!NOTE] Title\n> body line\n> second **line**",
    "> [!WARNING] Careful\n> text\n<!-- tessaril:appearance background=\"pink\" -->",
    "```mermaid\nflowchart TD\n  A --> B\n```",
    "```mermaid\ngraph LR\n  X --> Y\n```\n<!-- tessaril:appearance background=\"green\" -->",
    "$$\nE = mc^2\n$$",
    "$$\n\\int x\n$$\n<!-- tessaril:appearance background=\"yellow\" -->",
    "Inline $x^2$ and \\(y\\) formulas.",
    "Formulas $a<b>c$ and <u>under $p</u>q$</u>.",
    "![chart](img/chart.png)",
    "[site](notes/site.md) and [spaced](<a b.md>) and [sub](x(1).md)",
    "---",
    "<div>\nhtml block\n</div>",
    "text <span>inline html</span>",
    "[id]: notes/b.md\n\nSee [text](notes/b.md).",
    "---\ntitle: front\n---\nbody",
    "<!-- tessaril:appearance background=\"blue\" -->",
    "line one  \nline two",
    "para\n\nnext para",
    "\\# not a heading\n\n\\- not a list\n\n1\\. not ordered\n\n\\==",
    "Escapes \\* \\_ \\[ \\] \\< \\> \\~ \\` \\\\ stay.",
    "中文段落。\n\n　　第二段，中文。",
};

// Notes as people write them: unchanged blocks come back byte for byte through their source slices.
inline const char* const kWrittenCorpus[] = {
    "| a | b |\n|:-:|--:|\n| 1 | |\n",
    "[id]: notes/b.md\n\nSee [text][id] and [id].",
    "para\n\nnext para\n",
    "one\ntwo\nthree",
    "Title\n=====\n\nSub\n---",
    "* star item\n+ plus item\n3) paren ordered",
    "## Closed heading ##",
    "a\r\nb\r\n",
    "    indented code\n    more\n\nafter",
    "~~~python\nprint('x')\n~~~",
    "```mermaid\nA-->B\n```\n\n<!-- tessaril:appearance background=\"orange\" -->",
    "[^b]: defined first\n\nuse [^a] then [^B]\n\n[^a]: second\n    continued",
    "<autolink:x> <x-note:a1> and <me@example.com>",
    "&amp; &copy; &#169; &#x1F600; &bogus;",
    "| a | b |\n|---|---|---|\n| too | many | cells |",
    "$$x$$",
    "\\[ a + b \\]",
    "- [ ] T0123abcd: legacy form outside a relay",
    "text with trailing spaces   ",
    "",
    "\n\n\n",
};

// Texts the fuzzer found where writing from attributes used to change on a second round trip.
inline const char* const kStabilitySamples[] = {
    "\n\n\n",                     // trailing empty lines
    "a\n   \nb",                    // a line of spaces
    "~~~ a`b\n~~~",                // tilde fence with a backtick in its info string
    "[id]: no\x01x\n\n[t][id]",    // destination with a control character
    "x\n[y\nz",                     // "\[" would start a display formula
    "$$x$$y",                       // "$$" at the start of a paragraph
    "$$x$DF-]B$",                   // a dollar sign next to a formula
    "text\n***",                    // a break under text is no setext underline
    "a\n-|-",                       // a delimiter row would make a table
    "*a+**   ",                     // trailing spaces are no hard break
    "\\",                           // a lone backslash
    "    code\n\n&#32;   not code", // leading indentation
    "# a #",                        // closing hashes
    "- <u></u>",                    // an item that renders empty
    "~~g[^a] then [^B]o~~",         // marks across footnote references
    "***a** b*",                    // emphasis that outlasts strong
    "&amp; &copy;",                 // character references
    "![a *b*](<c d.png>)",          // image alternative text and destination
    "a\r\rb",                      // lone carriage returns
    "*a****D*-c***c* *c*",          // strong that outlasts emphasis: delimiter runs written side by side
    "*a****DFKai-SB*\x01-\x1b""c***\x1b""c*\x01 *c*",
    "| *a****D*-c** | x |\n|---|---|",  // the same in a table cell
    "**a *b** c* d",                // emphasis that outlasts strong
    "~~a **b~~ c**",                // strong that outlasts a strike-through
    "\r\r\r\r",                     // dense lone carriage returns
    "*a\r\r*b\r",
    "- \r\r- x\r\r",
    "# \r\r=\r",
    "a\r=\r\r-",
    "|a|\r|-|\r\r",
    "~$\xEF\xBF\xBD#)\n3.\n#\xEF\xBF\xBD",  // a bare number marker that a hard break would make a list item
    "```\r\r```\r",
    "[^a]: x\r    y\r\r",
    "> [!NOTE]\r> b\r\r",
    "a|b\n* |",                    // a bullet that would be read as a delimiter row
    "\t**a*\r\r*c* e\r",            // lone returns at the end of indented code
    "**'e*___\xef\xbf\xbd________x",  // a delimiter between a letter and a symbol cannot open
    "- c\n a\n- [](m)",             // an item that renders empty reads back as a paragraph
    "$`\x17$``",                   // a backtick in a formula pairs with an escaped one after it
    "* --",                         // a list item of hyphens
    "\xcf\n\t\n***",                // a thematic break under a line of a tab
    "<Di:\\>",                     // a link destination that ends in a backslash
    " \t*\t\v",                     // an empty list item indented with a space and a tab
};

}  // namespace tessaril::markdown::testing
