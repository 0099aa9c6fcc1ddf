#!/usr/bin/env python3
"""Cases of the fault-kind checks (scripts/check-default-buttons, check-self-capture, check-environment,
check-connect-context, check-replaced-callbacks, check-walk-errors, check-hand-json, check-plain-text),
each on a small tree written to a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.environ.get("TESSARIL_SCRIPTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def run_check(script, files):
    """(exit code, output) of a check over a tree holding files (path -> text) and an empty README."""
    with tempfile.TemporaryDirectory() as root:
        files = {"README.md": "", **files}
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, os.path.join(SCRIPTS, script), "--root", root],
                                capture_output=True, text=True)
        return result.returncode, result.stdout


class DefaultButtons(unittest.TestCase):
    POPOVER = 'void f() {\n  auto* popup = new QFrame(this, Qt::Popup);\n  apply->setDefault(true);\n}\n'

    def test_cases(self):
        allow = "scripts/check-default-buttons.allow"
        cases = [
            ("an unlisted popover", {"ui/Pop.cpp": self.POPOVER}, 1, "ui/Pop.cpp:3: setDefault(true) outside"),
            ("auto-default counts too", {"ui/Pop.cpp": "void f() { b.setAutoDefault(true); }"}, 1, "setAutoDefault"),
            ("a listed dialog", {"ui/D.cpp": "QDialog d; void f() { ok->setDefault(true); }",
                                 allow: "dialog:ui/D.cpp  a dialog\n"}, 0, ""),
            ("a listed dialog that makes none", {"ui/D.cpp": "void f() { ok->setDefault(true); }",
                                                 allow: "dialog:ui/D.cpp  a dialog\n"}, 1, "makes no QDialog"),
            ("a routed popover", {"ui/Pop.cpp": self.POPOVER + "connect(field, &QLineEdit::returnPressed, b, x);",
                                  allow: "routed:ui/Pop.cpp  the field clicks it\n"}, 0, ""),
            ("a routed popover without a route", {"ui/Pop.cpp": self.POPOVER,
                                                  allow: "routed:ui/Pop.cpp  the field clicks it\n"}, 1, "no Return"),
            ("an entry without a reason", {"ui/Pop.cpp": self.POPOVER + "// Key_Return",
                                           allow: "routed:ui/Pop.cpp\n"}, 1, "gives no reason"),
            ("an entry the tree no longer needs", {"ui/Pop.cpp": "", allow: "routed:ui/Pop.cpp  gone\n"}, 1, "no longer"),
            ("false, comments, QLocale and tests are not looked at",
             {"ui/A.cpp": "// b->setDefault(true);\nvoid f() { b->setDefault(false); QLocale::setDefault(l); }",
              "tests/ui/T.cpp": self.POPOVER}, 0, ""),
        ]
        for what, files, code, text in cases:
            with self.subTest(what):
                got_code, out = run_check("check-default-buttons", files)
                self.assertEqual(got_code, code, out)
                self.assertIn(text, out)


class PlainText(unittest.TestCase):
    def test_cases(self):
        allow = "scripts/check-plain-text.allow"
        field = "QString name() const { return field_->toPlainText(); }\n"
        cases = [
            ("an unlisted read", {"ui/Rename.cpp": "// a field\n" + field}, 1, "ui/Rename.cpp:2: toPlainText()"),
            ("a document read counts too", {"ui/N.cpp": "void f() { save(doc.toPlainText ( )); }"}, 1, "ui/N.cpp:1"),
            ("a listed file", {"ui/Copy.cpp": field, allow: "ui/Copy.cpp  copied to the clipboard only\n"}, 0, ""),
            ("an entry without a reason", {"ui/Copy.cpp": field, allow: "ui/Copy.cpp\n"}, 1, "gives no reason"),
            ("an entry the tree no longer needs", {"ui/Copy.cpp": "", allow: "ui/Copy.cpp  gone\n"}, 1, "no longer"),
            ("comments, strings of other names and tests are not looked at",
             {"ui/A.cpp": "// x.toPlainText()\nvoid f() { typedText(*doc); toPlainTextLength(); }",
              "tests/ui/T.cpp": field}, 0, ""),
        ]
        for what, files, code, text in cases:
            with self.subTest(what):
                got_code, out = run_check("check-plain-text", files)
                self.assertEqual(got_code, code, out)
                self.assertIn(text, out)


class SelfCapture(unittest.TestCase):
    def test_cases(self):
        make = "void f() {\n  auto step = std::make_shared<std::function<void()>>();\n"
        cases = [
            ("a plain self-capture", make + "  *step = [this, step] { run(); };\n}\n", 1, "x.cpp:3: "),
            ("an init-capture copy", make + "  *step = [self = step] { (*self)(); };\n}\n", 1, "owns itself"),
            ("a moved copy", make + "  *step = [s = std::move(step)] { (*s)(); };\n}\n", 1, "owns itself"),
            ("a default copy that uses it", make + "  *step = [=] { after([step] { (*step)(); }); };\n}\n", 1, "x.cpp:3"),
            ("a declared shared_ptr", "std::shared_ptr<std::function<void(int)>> poll = make();\n"
                                      "void g() { *poll = [poll](int) {}; }\n", 1, "x.cpp:2"),
            ("a weak capture", make + "  *step = [weak = std::weak_ptr<std::function<void()>>(step)] {\n"
                                      "    if (auto self = weak.lock()) after([self] { (*self)(); });\n  };\n}\n", 0, ""),
            ("a default copy that does not use it", make + "  *step = [=] { other.step(); };\n}\n", 0, ""),
            ("a comment is not code", make + "  // *step = [step] {};\n}\n", 0, ""),
        ]
        for what, text, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-self-capture", {"app/x.cpp": text})
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)

    def test_an_allowed_cycle_passes_and_a_stale_entry_fails(self):
        allow = "scripts/check-self-capture.allow"
        cycle = "auto step = std::make_shared<std::function<void()>>();\nvoid f() { *step = [step] {}; }\n"
        self.assertEqual(run_check("check-self-capture", {"app/x.cpp": cycle, allow: "app/x.cpp:step  cleared\n"})[0], 0)
        code, out = run_check("check-self-capture", {"app/x.cpp": "", allow: "app/x.cpp:step  cleared\n"})
        self.assertEqual(code, 1)
        self.assertIn("no longer needs", out)


class Environment(unittest.TestCase):
    ALLOW = "scripts/check-environment.allow"

    def test_cases(self):
        ALLOW = self.ALLOW
        cases = [
            ("an unlisted hook", {"app/a.cpp": 'bool f() { return std::getenv("TESSARIL_FAKE_CLOCK"); }'},
             1, 'app/a.cpp:1: reads "TESSARIL_FAKE_CLOCK"'),
            ("qgetenv and the Qt readers", {"ui/a.cpp": 'auto a = qgetenv("A_B"); auto c = qEnvironmentVariableIsSet("C_D");'},
             1, '"C_D"'),
            ("a listed system variable", {"app/a.cpp": 'auto h = getenv("HOME");', ALLOW: "HOME  system: the home\n"}, 0, ""),
            ("a reader's callers and its list", {
                "app/a.cpp": 'const char* fromEnv(const char* name) {\n  return getenv(name);\n}\n'
                             'void g() { fromEnv("XDG_DATA_HOME"); }\n'
                             'void h() {\n  for (const char* v : {"LC_ALL", "LANG"}) getenv(v);\n}\n',
                ALLOW: "reader:app/a.cpp:fromEnv  XDG folders\nXDG_DATA_HOME  system: XDG\nLC_ALL  system: l\n"},
             1, 'reads variables it is given, which check-environment.allow does not list: "reader:app/a.cpp:h"'),
            ("a README setting README does not name", {"app/a.cpp": 'getenv("TESSARIL_X");',
                                                       ALLOW: "TESSARIL_X  readme: a setting\n"}, 1, "does not name it"),
            ("a README setting README names", {"app/a.cpp": 'getenv("TESSARIL_X");', "README.md": "`TESSARIL_X` sets",
                                               ALLOW: "TESSARIL_X  readme: a setting\n"}, 0, ""),
            ("an entry without a kind", {"app/a.cpp": 'getenv("X_Y");', ALLOW: "X_Y  because\n"}, 1, "has no kind"),
            ("tests and benchmarks may read anything", {"tests/a.cpp": 'getenv("T_T");', "bench/b.cpp": 'getenv("B_B");'},
             0, ""),
        ]
        for what, files, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-environment", files)
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)
        # The reader's list is read name by name: the unlisted one fails, the listed one passes.
        code, out = run_check("check-environment", cases[3][1])
        self.assertIn('app/a.cpp:6: reads "LANG"', out)
        self.assertNotIn('"LC_ALL"', out)
        self.assertNotIn('"XDG_DATA_HOME"', out)


class ConnectContext(unittest.TestCase):
    ALLOW = "scripts/check-connect-context.allow"

    def test_cases(self):
        cases = [
            ("locals by reference", {"tests/a/T.cpp": "void t() {\n  int n = 0;\n  QObject::connect(&s, &S::changed, [&] { ++n; });\n}\n"},
             1, "tests/a/T.cpp:3: connect to a lambda without a context object (&s, &S::changed)"),
            ("a member connect in program code", {"ui/V.cpp": "void V::f() { connect(model_, &M::reset, [this] { redo(); }); }"},
             1, "ui/V.cpp:1:"),
            ("with a context", {"ui/V.cpp": "void V::f() { connect(model_, &M::reset, this, [this] { redo(); }); }"}, 0, ""),
            ("a slot, not a lambda", {"ui/V.cpp": "void V::f() { connect(model_, &M::reset, this, &V::redo); }"}, 0, ""),
            ("a listed one", {"ui/V.cpp": "void f() { QObject::connect(o, &QObject::destroyed, [] { flag = 0; }); }",
                              ConnectContext.ALLOW: "ui/V.cpp o,&QObject::destroyed  captures nothing\n"}, 0, ""),
            ("an entry without a reason", {"ui/V.cpp": "", ConnectContext.ALLOW: "ui/V.cpp o,&QObject::destroyed\n"}, 1, "not \""),
            ("a stale entry", {"ui/V.cpp": "", ConnectContext.ALLOW: "ui/V.cpp o,&QObject::destroyed  gone\n"}, 1, "no longer needs"),
            ("benchmarks are not looked at", {"bench/B.cpp": "void b() { QObject::connect(&t, &QTimer::timeout, [&] {}); }"},
             0, ""),
        ]
        for what, files, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-connect-context", {self.ALLOW: "", **files})
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)


class ReplacedCallbacks(unittest.TestCase):
    ALLOW = "scripts/check-replaced-callbacks.allow"
    HEADER = ('#include <functional>\nclass A {\n public:\n  void setOnFrame(std::function<void()> f);\n'
              '  void step();\n private:\n  std::function<void()> onFrame_;\n  std::function<QColor()> colour_;\n};\n')
    SETTER = '#include "ui/a/A.hpp"\nvoid A::setOnFrame(std::function<void()> f) { onFrame_ = std::move(f); }\n'

    def test_cases(self):
        header, setter = self.HEADER, self.SETTER
        value = ('#include <functional>\nclass A {\n public:\n  struct Configuration {\n    std::function<void()> onStop;\n'
                 '    struct Offer {\n      std::function<void()> onTake;\n    };\n    std::optional<Offer> offer;\n  };\n'
                 ' private:\n  Configuration configuration_;\n  QTimer timer_;\n};\n')
        value_setter = '#include "ui/a/A.hpp"\nvoid A::set(Configuration c) { configuration_ = std::move(c); }\n'
        cases = [
            ("a replaceable callback called in place",
             {"ui/a/A.hpp": header, "ui/a/A.cpp": setter + "void A::step() {\n  if (onFrame_) onFrame_();\n}\n"},
             1, 'ui/a/A.cpp:4: "onFrame_" is called in place'),
            ("reset by a stop in another source of the class",
             {"ui/a/A.hpp": header.replace("void step();", "void step() { onFrame_(); }"),
              "ui/a/AStop.cpp": '#include "ui/a/A.hpp"\nvoid A::stop() { onFrame_ = {}; }\n'}, 1, "ui/a/A.hpp:5:"),
            ("taken out with exchange counts as a replacement",
             {"ui/a/A.hpp": header, "ui/a/A.cpp": '#include "ui/a/A.hpp"\nvoid A::f() { auto g = std::exchange(onFrame_, '
              'nullptr); }\nvoid A::step() { onFrame_(); }\n'}, 1, "ui/a/A.cpp:3:"),
            ("a copy is called", {"ui/a/A.hpp": header, "ui/a/A.cpp": setter +
                                  "void A::step() {\n  if (const auto frame = onFrame_) frame();\n}\n"}, 0, ""),
            ("set only by the constructor",
             {"ui/a/A.hpp": header, "ui/a/A.cpp": '#include "ui/a/A.hpp"\nA::A(std::function<void()> f)\n    : '
              'onFrame_(std::move(f)) {}\nvoid A::step() { onFrame_(); }\n'}, 0, ""),
            ("a value provider is asked, not told",
             {"ui/a/A.hpp": header, "ui/a/A.cpp": '#include "ui/a/A.hpp"\nvoid A::set(F c) { colour_ = c; }\n'
              'QColor A::c() { return colour_(); }\n'}, 0, ""),
            ("a same-named member of a source that does not include the class",
             {"ui/a/A.hpp": header, "ui/a/A.cpp": '#include "ui/a/A.hpp"\nvoid A::step() { onFrame_(); }\n',
              "ui/a/B.cpp": "void B::f() { onFrame_ = nullptr; }\n"}, 0, ""),
            ("a listed member", {"ui/a/A.hpp": header, "ui/a/A.cpp": setter + "void A::step() { onFrame_(); }\n",
                                 ReplacedCallbacks.ALLOW: "ui/a/A.hpp:onFrame_  set once, the frame sets nothing\n"},
             0, ""),
            ("a stale entry", {"ui/a/A.hpp": header, ReplacedCallbacks.ALLOW: "ui/a/A.hpp:onFrame_  gone\n"},
             1, "no longer needs"),
            ("tests are not looked at",
             {"tests/a/A.hpp": header, "tests/a/A.cpp": setter.replace("ui/a", "tests/a") + "void A::step() { onFrame_(); }\n"},
             0, ""),
            ("a field of a member value that is replaced", {"ui/a/A.hpp": value, "ui/a/A.cpp": value_setter +
             "void A::stop() {\n  if (configuration_.onStop) configuration_.onStop();\n}\n"}, 1,
             'ui/a/A.cpp:4: "configuration_.onStop" is called in place'),
            ("a field of a nested value", {"ui/a/A.hpp": value, "ui/a/A.cpp": value_setter +
             "void A::stop() { configuration_.offer->onTake(); }\n"}, 1, "ui/a/A.cpp:3:"),
            ("a copy of a member value's field is called", {"ui/a/A.hpp": value, "ui/a/A.cpp": value_setter +
             "void A::stop() {\n  if (const auto stop = configuration_.onStop) stop();\n}\n"}, 0, ""),
            ("a same-named method of another member", {"ui/a/A.hpp": value, "ui/a/A.cpp": value_setter +
             "void A::f() { timer_ = {}; timer_.onStop(); }\n"}, 0, ""),
        ]
        for what, files, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-replaced-callbacks", files)
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)


class WalkErrors(unittest.TestCase):
    def test_cases(self):
        head = "std::vector<fs::path> list(const fs::path& folder) {\n  std::error_code error;\n  fs::directory_iterator it(folder, error);\n"
        cases = [
            ("a test inside the loop only",
             head + "  for (; it != fs::directory_iterator(); it.increment(error)) {\n    if (error) throw Failure();\n"
                    "    out.push_back(it->path());\n  }\n  return out;\n}\n", 1,
             'vault/x.cpp:5: "error" is tested inside a walk stepped with increment(error)'),
            ("a break inside a recursive walk",
             "void f() {\n  for (auto it = walk; it != end; it.increment(ec)) {\n    if (ec) break;\n  }\n}\n", 1, "vault/x.cpp:3:"),
            ("tested after the loop as well",
             head + "  for (; it != fs::directory_iterator(); it.increment(error)) {\n    if (error) throw Failure();\n  }\n"
                    "  if (error) throw Failure();\n  return out;\n}\n", 0, ""),
            ("stopped on in the condition", head + "  for (; !error && it != end; it.increment(error)) out.push_back(*it);\n"
                                             "  return out;\n}\n", 0, ""),
            ("a different error tested inside",
             head + "  for (; it != end; it.increment(error)) {\n    std::error_code kind;\n    if (kind) continue;\n  }\n}\n", 0, ""),
            ("a comment is not code", head + "  // for (; it != end; it.increment(error)) { if (error) return; }\n}\n", 0, ""),
        ]
        for what, text, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-walk-errors", {"vault/x.cpp": text})
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)
        # Tests and benchmarks are not looked at.
        self.assertEqual(run_check("check-walk-errors", {"tests/x.cpp": cases[0][1]})[0], 0)


class HandJSON(unittest.TestCase):
    ALLOW = "scripts/check-hand-json.allow"

    def test_cases(self):
        cases = [
            ("an id spliced into a member's string",
             {"tts/e.cpp": 'std::string f(const std::string& id) {\n  return "{\\"task_id\\":\\"" + id + "\\"}";\n}\n'},
             1, "tts/e.cpp:2: text spliced raw into a JSON string"),
            ("a raw literal and a cast", {"sharing/b.cpp": 'auto t = std::string(R"({"status":")") + status + "\\"}";'},
             1, "sharing/b.cpp:1:"),
            ("an array element after white space", {"app/a.cpp": 'auto t = "[ \\"" + name + "\\" ]";'}, 1, "app/a.cpp:1:"),
            ("a quoted value spliced", {"tts/c.cpp": 'auto m = "{\\"op\\":" + jsonString(operation) + "}";'}, 0, ""),
            ("a number spliced", {"tts/c.cpp": 'auto m = "{\\"status\\":" + std::to_string(status) + "}";'}, 0, ""),
            ("a quoted name in a message", {"models/h.cpp": 'refuse("the path \\"" + path + "\\" is listed twice");'}, 0, ""),
            ("a diagram's node label", {"ui/m.cpp": 'auto s = QStringLiteral("A[\\"") + label + QStringLiteral("\\"]");'},
             0, ""),
            ("a literal that is not spliced", {"app/a.cpp": 'auto t = "{\\"status\\":\\"";'}, 0, ""),
            ("a comment is not code", {"app/a.cpp": '// "{\\"id\\":\\"" + id\n'}, 0, ""),
            ("a listed file", {"backup/k.cpp": 'auto t = "{\\"key\\" : \\"" + base58(k) + "\\"}";',
                               HandJSON.ALLOW: "backup/k.cpp  base58 text only\n"}, 0, ""),
            ("a stale entry", {"backup/k.cpp": "", HandJSON.ALLOW: "backup/k.cpp  base58 text only\n"}, 1, "no longer needs"),
        ]
        for what, files, code, expected in cases:
            with self.subTest(what):
                got_code, out = run_check("check-hand-json", files)
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
