"""What the fault-kind checks (scripts/check-*) share: the program's sources, their text without comments and
strings, allow-lists, and the report.

An allow-list names one exception a line: "<key>  <reason>" (two or more spaces or a tab between), with
"#" comments and blank lines ignored. A line without a reason is refused, and so is an entry the tree no
longer needs, so the list only ever holds real exceptions.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# Folders that hold no program code: tests and benchmarks run the program, they are not part of it.
NOT_PROGRAM = {"tests", "bench", "build", "deps", "cmake", "scripts", "resources", "third_party"}


def default_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source_files(root, include_tests=False):
    """Root-relative paths of the C++ sources, program folders first (sorted), tests/ and bench/ only when asked."""
    skip = set(NOT_PROGRAM)
    if include_tests:
        skip -= {"tests", "bench"}
    paths = []
    for top in sorted(os.listdir(root)):
        if top.startswith(".") or top in skip or not os.path.isdir(os.path.join(root, top)):
            continue
        for directory, subdirectories, files in os.walk(os.path.join(root, top)):
            subdirectories.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    paths.append(os.path.relpath(os.path.join(directory, name), root))
    return paths


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


_TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_only(text):
    """The text with comments blanked and string and character literals emptied; offsets and lines are kept."""
    def blank(match):
        token = match.group(0)
        kept = re.sub(r"[^\n]", " ", token)
        if token.startswith(("//", "/*")):
            return kept
        quote = "'" if token[0] == "'" else '"'
        return quote + kept[1:-1] + quote
    return _TOKEN.sub(blank, text)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def matching(text, start, opening, closing):
    """The offset just past the bracket that closes the one at text[start], or len(text)."""
    depth = 0
    for index in range(start, len(text)):
        character = text[index]
        if character == opening:
            depth += 1
        elif character == closing:
            depth -= 1
            if depth == 0:
                return index + 1
    return len(text)


def read_allow_list(path):
    """{key: reason} of an allow-list file, and the faults of its own lines."""
    entries, faults = {}, []
    if not os.path.exists(path):
        return entries, faults
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = re.split(r"\t+|\s{2,}", line.strip(), maxsplit=1)
            name = os.path.basename(path)
            if len(parts) < 2 or not parts[1].strip():
                faults.append(f"{name}:{number}: \"{parts[0]}\" gives no reason")
                continue
            if parts[0] in entries:
                faults.append(f"{name}:{number}: \"{parts[0]}\" is listed twice")
            entries[parts[0]] = parts[1].strip()
    return entries, faults


def stale_entries(allow_path, entries, used):
    name = os.path.basename(allow_path)
    return [f"{name}: \"{key}\" is allowed but the tree no longer needs it; remove the line"
            for key in sorted(set(entries) - set(used))]


def report(program, faults, what):
    for fault in faults:
        print(fault)
    if faults:
        print(f"{program}: {len(faults)} {what}", file=sys.stderr)
        return 1
    return 0
