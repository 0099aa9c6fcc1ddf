#!/usr/bin/env python3
"""Cases of scripts/check-wiring, each on a small tree and compile database written to a temporary folder."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("TESSARIL_CHECK_WIRING") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-wiring")

# What Qt's headers give moc's keywords once QT_ANNOTATE_ACCESS_SPECIFIER is defined, without Qt itself.
QT_LIKE = """#pragma once
#include <functional>
#define signals public QT_ANNOTATE_ACCESS_SPECIFIER(qt_signal)
#define slots QT_ANNOTATE_ACCESS_SPECIFIER(qt_slot)
#define emit
template <typename S, typename R> void connect(void*, S, void*, R) {}
template <typename S, typename F> void connect(void*, S, F) {}
"""

HEADER = """#pragma once
#include "ui/QtLike.hpp"
struct Callbacks {
    std::function<void()> onOpen;      // given by an aggregate
    std::function<void()> onClose;     // given by a designated initialiser
    std::function<void()> onSave;      // only ever reset
    void (*log)(const char*) = nullptr;
};
class Body {  // a template constructor's initialiser wires its member
public:
    template <typename F> Body(const F&) : call_([](int) {}) {}
private:
    void (*call_)(int);
};
class Panel {
public:
    explicit Panel(std::function<void()> done) : done_(std::move(done)), spare_(nullptr) {}
    std::function<void(int)> clickHandler;            // wired by the window
    std::function<void(int)> toggleHandler;           // set by a test only
    std::function<bool()> isBusy = [] { return false; };  // a default is not wiring
    std::function<void()> onDrop;                     // only ever cleared
    void setChooser(std::function<int()> chooser) { chooser_ = std::move(chooser); }
    void setFilter(std::function<bool(int)> filter) { filter_ = std::move(filter); }
    void onResize();                                  // a handler nobody calls
    void onScroll();                                  // a handler the window calls
signals:
    void opened(int);
    void closed();
    void moved();
public slots:
    void refresh();
    void forget();
private:
    std::function<void()> done_, spare_;
    std::function<int()> chooser_;
    std::function<bool(int)> filter_;
};
"""

WINDOW = """#include "ui/Panel.hpp"
static void write(const char*) {}
void build(Panel& panel, Callbacks& hooks) {
    panel.clickHandler = [](int) {};
    panel.onDrop = nullptr;
    panel.onDrop = {};
    panel.setChooser([] { return 1; });
    panel.setFilter(nullptr);
    panel.onScroll();
    hooks.onSave = nullptr;
    hooks.log = write;
    Callbacks given{[] {}, {}, nullptr, nullptr};
    Callbacks named{.onClose = [] {}};
    connect(&panel, &Panel::opened, &panel, &Panel::refresh);
    connect(&panel, &Panel::moved, [] {});
    emit panel.closed();
}
"""

PANEL = """#include "ui/Panel.hpp"
void Panel::onResize() {}
void Panel::onScroll() {}
void Panel::refresh() {}
void Panel::forget() {}
"""

A_TEST = """#include "ui/Panel.hpp"
void drive(Panel& panel, Callbacks& hooks) {
    panel.toggleHandler = [](int) {};
    panel.setFilter([](int) { return true; });
    panel.onResize();
    panel.forget();
    hooks.onSave = [] {};
    connect(&panel, &Panel::closed, [] {});
}
"""

EXPECTED = {
    "hook Panel::toggleHandler",
    "hook Panel::isBusy",
    "hook Panel::onDrop",
    "hook Panel::spare_",
    "hook Callbacks::onSave",
    "setter Panel::setFilter",
    "slot Panel::onResize",
    "slot Panel::forget",
    "signal Panel::closed",
}


SEAMS = """#pragma once
class Seams {
public:
    int used() const;
    int lonely() const;                           // nothing calls this
    int peek() const;  // Test seam: the count the tests read
    int over(int) const;  // test seam
    int over() const;                             // the other overload is not marked
    // Test seams: the parts the tests look at.
    int first() const;
    int second(int a,
               int b) const;
    int inlineOne() const {
        // not a marker, only a body
        return 1;
    }
    int third() const;

    int afterBlank() const;
    // test seam
    template <typename T>
    T typed() const { return T(); }
    int spanning(int a,
                 int b) const;  // test seam, on the declaration's last line
    // test seam
protected:
public:
    int afterSpecifier() const;
    int body() const {
        return 2;  // test seam inside a body marks nothing
    }
};
struct Inner {
    // test seam
    int inner() const;
};
int afterInner();
// test seam
int freeSeam();
"""

SEAMS_USER = """#include "ui/Seams.hpp"
int useSeams(const Seams& s) { return s.used(); }
"""

SEAMS_FAILING = {"function Seams::lonely", "function Seams::over", "function Seams::afterBlank",
                 "function Seams::afterSpecifier", "function Seams::body", "function afterInner"}
SEAMS_MARKED = {"Seams::peek", "Seams::first", "Seams::second", "Seams::inlineOne", "Seams::third",
                "Seams::typed", "Seams::spanning", "Inner::inner", "freeSeam"}


class CheckWiring(unittest.TestCase):
    def run_check(self, files, allow="", extra=()):
        with tempfile.TemporaryDirectory() as root:
            database = []
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
                if path.endswith(".cpp"):
                    database.append({"directory": os.path.join(root, "build"), "file": os.path.join(root, path),
                                     "command": f"c++ -I{root} -O2 -Wall -std=c++20 -c {path} -o x.o"})
            os.makedirs(os.path.join(root, "build"))
            with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
                json.dump(database, f)
            allow_path = os.path.join(root, "wiring.allow")
            with open(allow_path, "w") as f:
                f.write(allow)
            result = subprocess.run([sys.executable, SCRIPT, "--root", root, "--allow", allow_path, "--jobs", "2",
                                     *extra, os.path.join(root, "build")], capture_output=True, text=True)
            return result.returncode, result.stdout

    def tree(self, **extra):
        files = {"ui/QtLike.hpp": QT_LIKE, "ui/Panel.hpp": HEADER, "ui/Window.cpp": WINDOW, "ui/Panel.cpp": PANEL,
                 "tests/ui/PanelTest.cpp": A_TEST}
        files.update(extra)
        return files

    @staticmethod
    def reported(out):
        names = set()
        for line in out.splitlines():
            parts = line.split(": ")
            if len(parts) >= 3 and parts[1].split(" ")[0] in ("hook", "setter", "signal", "slot", "function"):
                names.add(parts[1])
        return names

    def test_lists_exactly_what_no_program_source_wires(self):
        code, out = self.run_check(self.tree())
        self.assertEqual(code, 1, out)
        self.assertEqual(self.reported(out), EXPECTED, out)
        self.assertIn("ui/Panel.hpp:19: hook Panel::toggleHandler: std::function member", out)

    def test_a_listed_seam_passes_and_a_listing_without_reason_or_a_stale_one_fails(self):
        allow = "".join(f"{name}  kept for the case\n" for name in sorted(EXPECTED))
        code, out = self.run_check(self.tree(), allow)
        self.assertEqual((code, out), (0, ""))
        code, out = self.run_check(self.tree(), allow + "hook Panel::clickHandler  wired, so stale\n")
        self.assertEqual(code, 1)
        self.assertIn("'hook Panel::clickHandler' is wired now or gone", out)
        code, out = self.run_check(self.tree(), allow + "hook Panel::extra\n")
        self.assertEqual(code, 1)
        self.assertIn("needs a kind, a name and a reason", out)

    def test_a_new_unwired_hook_fails_a_tree_that_passed(self):
        allow = "".join(f"{name}  kept for the case\n" for name in sorted(EXPECTED))
        header = HEADER.replace("    std::function<void()> onDrop;",
                                "    std::function<void()> onDrop;\n    std::function<void()> onHover;")
        code, out = self.run_check(self.tree(**{"ui/Panel.hpp": header}), allow)
        self.assertEqual(code, 1)
        self.assertEqual(self.reported(out), {"hook Panel::onHover"}, out)

    def test_fuzz_and_bench_folders_do_not_wire_and_a_source_that_does_not_parse_fails(self):
        allow = "".join(f"{name}  kept for the case\n" for name in sorted(EXPECTED - {"hook Panel::toggleHandler"}))
        code, out = self.run_check(self.tree(**{"ui/fuzz/Fuzz.cpp": A_TEST, "bench/PanelBench.cpp": A_TEST}), allow)
        self.assertEqual(code, 1)
        self.assertEqual(self.reported(out), {"hook Panel::toggleHandler"}, out)
        code, out = self.run_check(self.tree(**{"ui/Broken.cpp": '#include "ui/Missing.hpp"\n'}), allow)
        self.assertEqual(code, 1)
        self.assertIn("ui/Broken.cpp", out)

    def test_an_unreached_public_function_fails_unless_marked_as_a_test_seam(self):
        allow = "".join(f"{name}  kept for the case\n" for name in sorted(EXPECTED))
        code, out = self.run_check(self.tree(**{"ui/Seams.hpp": SEAMS, "ui/SeamsUser.cpp": SEAMS_USER}), allow)
        self.assertEqual(code, 1, out)
        self.assertEqual(self.reported(out), SEAMS_FAILING, out)
        self.assertIn("ui/Seams.hpp:5: function Seams::lonely: public function that no program source calls", out)
        self.assertIn("ui/Seams.hpp:37: function afterInner:", out)

    def test_the_report_lists_and_counts_the_marked_seams_and_the_allow_file_takes_functions(self):
        allow = "".join(f"{name}  kept for the case\n" for name in sorted(EXPECTED | SEAMS_FAILING))
        files = self.tree(**{"ui/Seams.hpp": SEAMS, "ui/SeamsUser.cpp": SEAMS_USER, "tests/ui/SeamsTest.cpp":
                             '#include "ui/Seams.hpp"\nint peekAt(const Seams& s) { return s.peek(); }\n'})
        code, out = self.run_check(files, allow, extra=["--report"])
        self.assertEqual(code, 0, out)
        listed = out.split("test seams (", 1)[1].splitlines()[1:-1]
        self.assertEqual({line.split(": ")[1].split(" (")[0] for line in listed}, SEAMS_MARKED, out)
        self.assertIn("ui/Seams.hpp:6: Seams::peek (named in tests)", out)
        self.assertIn("ui/Seams.hpp:39: freeSeam (named nowhere)", out)
        self.assertIn(f"-- functions: {len(SEAMS_MARKED)} test seams, 0 failing", out)
        code, out = self.run_check(files, allow + "function Seams::used  reached, so stale\n")
        self.assertEqual(code, 1)
        self.assertIn("'function Seams::used' is wired now or gone", out)


if __name__ == "__main__":
    unittest.main()
