"""Tests of scripts/third-party-notices on small checkouts made in a temporary folder: the reading of
Debian copyright files, the npm lock files and the model catalog, the written notices, and the check
that fails when a dependency was added without regenerating them."""
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "third-party-notices")


def load_script():
    loader = importlib.machinery.SourceFileLoader("third_party_notices", SCRIPT)
    spec = importlib.util.spec_from_loader("third_party_notices", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


notices = load_script()

DEP5_HEADER = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: x\n\n"

MIT_TEXT = "MIT License\n\nCopyright (c) 2024 Someone\n\nPermission is hereby granted...\n"


def dep5(licence):
    return DEP5_HEADER + f"Files: *\nCopyright: 2020 Someone\nLicense: {licence}\n\nLicense: {licence}\n text\n"


class Checkout:
    """A checkout with deps/apt, deps/npm and the model catalog, plus a doc folder standing in for
    /usr/share/doc and an npm folder standing in for .deps/npm."""

    def __init__(self, folder):
        self.root = os.path.join(folder, "checkout")
        self.doc_dir = os.path.join(folder, "doc")
        self.npm_dir = os.path.join(self.root, ".deps", "npm")
        os.makedirs(os.path.join(self.root, "deps", "apt"))
        os.makedirs(os.path.join(self.root, "deps", "npm"))
        os.makedirs(os.path.join(self.root, "resources"))
        os.makedirs(self.doc_dir)
        self.catalog([{"modelID": "org/model-a", "revision": "abc", "licenseName": "apache-2.0"}])

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def apt_list(self, name, text):
        self.write(os.path.join(self.root, "deps", "apt", name + ".txt"), text)

    def copyright(self, package, text):
        self.write(os.path.join(self.doc_dir, package, "copyright"), text)

    def npm(self, group, packages, description="What it is for", install=True):
        """packages: {name: (version, licence or None, {file name: text})}."""
        lock = {"name": group, "lockfileVersion": 3, "requires": True, "packages": {"": {"name": group}}}
        for name, (version, licence, files) in packages.items():
            entry = {"version": version, "integrity": "sha512-x"}
            if licence:
                entry["license"] = licence
            lock["packages"]["node_modules/" + name] = entry
            if install:
                folder = os.path.join(self.npm_dir, group, "node_modules", name)
                self.write(os.path.join(folder, "package.json"), json.dumps({"name": name, "version": version}))
                for file_name, text in files.items():
                    self.write(os.path.join(folder, file_name), text)
        folder = os.path.join(self.root, "deps", "npm", group)
        self.write(os.path.join(folder, "package-lock.json"), json.dumps(lock))
        self.write(os.path.join(folder, "package.json"), json.dumps({"name": group, "description": description}))

    def catalog(self, entries):
        self.write(os.path.join(self.root, "resources", "ModelDownloadCatalog.json"), json.dumps(entries))

    def run(self, *arguments):
        """Runs the script; returns (exit code, what it printed to stderr)."""
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            code = notices.main(["--root", self.root, "--doc-dir", self.doc_dir, *arguments])
        return code, errors.getvalue()

    def output(self):
        with open(os.path.join(self.root, "THIRD_PARTY.md"), encoding="utf-8") as f:
            return f.read()

    def has_output(self):
        return os.path.exists(os.path.join(self.root, "THIRD_PARTY.md"))


class MainLicenceTest(unittest.TestCase):
    def test_licence_of_the_package_own_work(self):
        rows = [
            ("Files: * wins over the header and earlier paragraphs",
             DEP5_HEADER.replace("\n\n", "\nLicense: Header-1\n\n")
             + "Files: debian/*\nLicense: GPL-2+\n\nFiles: *\nCopyright: x\nLicense: MIT\n", "MIT"),
            ("a Files field that starts with * and names more",
             DEP5_HEADER + "Files: * src/extra/*\nLicense: Apache-2.0\n", "Apache-2.0"),
            ("the header's licence when no paragraph covers *",
             DEP5_HEADER.replace("\n\n", "\nLicense: BSD-3-clause\n\n") + "Files: debian/*\nLicense: GPL-2+\n",
             "BSD-3-clause"),
            ("the first Files paragraph otherwise",
             DEP5_HEADER + "Files: src/*\nLicense: LGPL-2.1+\n\nFiles: debian/*\nLicense: GPL-2+\n", "LGPL-2.1+"),
            ("only the first line of the field, with its spaces tidied",
             DEP5_HEADER + "Files: *\nLicense:  GPL-2+   or   AFL-2.1\n Full text here\n .\n more\n",
             "GPL-2+ or AFL-2.1"),
            ("a multi-line Files field",
             DEP5_HEADER + "Files:\n *\nCopyright: x\nLicense: ISC\n", "ISC"),
            ("blank lines with spaces end paragraphs",
             DEP5_HEADER + "Files: debian/*\nLicense: GPL-2+\n   \nFiles: *\nLicense: Zlib\n", "Zlib"),
            ("no licence at all", DEP5_HEADER + "Files: *\nCopyright: x\n", None),
        ]
        for label, text, expected in rows:
            with self.subTest(label):
                self.assertEqual(notices.main_licence(text), expected)

    def test_machine_readable_detection(self):
        self.assertTrue(notices.is_machine_readable(DEP5_HEADER))
        early_draft_field = "Format-" + "Spec" + "ification"  # the header field of the format's early drafts
        self.assertTrue(notices.is_machine_readable(f"\n{early_draft_field}: http://x\n"))
        self.assertFalse(notices.is_machine_readable("This package was debianized by someone.\nLicense: GPL\n"))


class NoticesTest(unittest.TestCase):
    def setUp(self):
        self.checkout = self.fresh_checkout()

    def fresh_checkout(self):
        """Two Debian packages in two lists, one npm package and one model."""
        temporary = tempfile.TemporaryDirectory()
        self.addCleanup(temporary.cleanup)
        checkout = Checkout(temporary.name)
        checkout.apt_list("base", "# Build tools.\nalpha\nbeta   # trailing comment\n\n")
        checkout.apt_list("extra", "beta\nalpha\n")
        checkout.copyright("alpha", dep5("GPL-2+"))
        checkout.copyright("beta", dep5("Expat"))
        checkout.npm("vec", {"vec-x64": ("0.1.9", "MIT", {"LICENSE": MIT_TEXT, "README.md": "readme"})},
                     description="The vector extension")
        return checkout

    def test_writes_every_dependency_once_with_its_licence(self):
        self.assertEqual(self.checkout.run(), (0, ""))
        text = self.checkout.output()
        self.assertIn("| `alpha` | GPL-2+ | base, extra |", text)
        self.assertIn("| `beta` | Expat | base, extra |", text)
        self.assertEqual(text.count("| `alpha` |"), 1)
        self.assertIn("| `vec-x64` | 0.1.9 | MIT | `deps/npm/vec` | The vector extension |", text)
        self.assertIn("Of vec-x64 0.1.9 (LICENSE):\n\n```text\nMIT License\n", text)
        self.assertNotIn("readme", text)
        self.assertIn("| `org/model-a` | `abc` | apache-2.0 |", text)
        self.assertNotIn("trailing", text)

    def test_check_passes_on_what_was_written_and_writes_nothing(self):
        self.checkout.run()
        before = os.stat(os.path.join(self.checkout.root, "THIRD_PARTY.md")).st_mtime_ns
        self.assertEqual(self.checkout.run("--check"), (0, ""))
        self.assertEqual(os.stat(os.path.join(self.checkout.root, "THIRD_PARTY.md")).st_mtime_ns, before)

    def test_check_fails_when_a_package_was_added_without_regenerating(self):
        self.checkout.run()
        self.checkout.apt_list("extra", "beta\nalpha\ngamma\n")
        self.checkout.copyright("gamma", dep5("BSD-3-clause"))
        code, errors = self.checkout.run("--check")
        self.assertEqual(code, 1)
        self.assertIn("`gamma` has no entry in THIRD_PARTY.md", errors)
        self.assertIn("+| `gamma` | BSD-3-clause | extra |", errors)
        self.assertEqual(self.checkout.run(), (0, ""))
        self.assertEqual(self.checkout.run("--check"), (0, ""))

    def test_check_fails_on_other_drift(self):
        rows = [
            ("a hand edit", lambda c: c.write(os.path.join(c.root, "THIRD_PARTY.md"),
                                               c.output().replace("GPL-2+", "MIT"))),
            ("a changed licence", lambda c: c.copyright("beta", dep5("Apache-2.0"))),
            ("a package moved to another list", lambda c: c.apt_list("extra", "alpha\n")),
            ("a new npm package", lambda c: c.npm("icons", {"icons": ("1.0.0", "ISC", {"LICENSE": "ISC"})})),
            ("a new model", lambda c: c.catalog([{"modelID": "org/model-a", "revision": "abc", "licenseName": "apache-2.0"},
                                                 {"modelID": "org/model-b", "revision": "def", "licenseName": "mit"}])),
            ("a missing file", lambda c: os.remove(os.path.join(c.root, "THIRD_PARTY.md"))),
        ]
        for label, change in rows:
            with self.subTest(label):
                checkout = self.fresh_checkout()
                checkout.run()
                change(checkout)
                code, errors = checkout.run("--check")
                self.assertEqual(code, 1)
                self.assertIn("is out of date; run scripts/third-party-notices", errors)

    def test_dependencies_without_a_usable_entry_fail_and_write_nothing(self):
        rows = [
            ("not installed", lambda c: c.apt_list("extra", "delta\n"), "delta has no"),
            ("free-form copyright file", lambda c: (c.apt_list("extra", "delta\n"),
                                                    c.copyright("delta", "This package was debianized by x.\n")),
             "add delta to FREE_FORM"),
            ("reviewed free-form file rewritten", lambda c: (c.apt_list("extra", "unzip\n"),
                                                             c.copyright("unzip", "Some other text\n")),
             "the copyright file of unzip no longer contains"),
            ("machine-readable file without a licence", lambda c: c.copyright("beta", DEP5_HEADER + "Files: *\n"),
             "names no licence"),
            ("npm package not installed", lambda c: c.npm("later", {"late": ("2.0.0", "MIT", {})}, install=False),
             "late is not installed"),
            ("npm package of another version installed", lambda c: c.write(
                os.path.join(c.npm_dir, "vec", "node_modules", "vec-x64", "package.json"), '{"version": "0.1.8"}'),
             "holds vec-x64 0.1.8, the lock file pins 0.1.9"),
            ("npm package without a licence file", lambda c: c.npm("bare", {"bare": ("1.0.0", "MIT", {})}),
             "bare carries no licence file"),
            ("npm package without a licence field", lambda c: c.npm("nofield", {"nofield": ("1.0.0", None, {"LICENSE": "x"})}),
             "nofield has no licence field"),
            ("model without a licence name", lambda c: c.catalog([{"modelID": "org/model-a", "revision": "abc"}]),
             "org/model-a has no licenseName"),
            ("model with an empty licence name", lambda c: c.catalog([{"modelID": "org/model-a", "licenseName": " "}]),
             "org/model-a has no licenseName"),
        ]
        for label, change, message in rows:
            with self.subTest(label):
                checkout = self.fresh_checkout()
                change(checkout)
                code, errors = checkout.run()
                self.assertEqual(code, 1)
                self.assertIn(message, errors)
                self.assertFalse(checkout.has_output())
                code, errors = checkout.run("--check")
                self.assertEqual(code, 1)
                self.assertIn(message, errors)

    def test_reviewed_entries_are_used(self):
        self.checkout.apt_list("extra", "unzip\n")
        self.checkout.copyright("unzip", "Preamble.\n\nThis is version 2009-Jan-02 of the Info-ZIP\n  license.\n")
        self.checkout.npm("sqlite-vec", {"sqlite-vec-linux-x64": ("0.1.9", "MIT OR Apache", {"README.md": "TODO"})})
        self.assertEqual(self.checkout.run(), (0, ""))
        text = self.checkout.output()
        self.assertIn("| `unzip` | Info-ZIP | extra |", text)
        self.assertIn("### sqlite-vec-linux-x64 0.1.9\n\nThe published package holds only vec0.so", text)

    def test_licence_texts_are_shared_fenced_and_tidied(self):
        apache = "\n\n   Apache License   \r\n```\nend\n\n"
        self.checkout.npm("tools", {
            "one": ("1.0.0", "Apache-2.0", {"LICENSE": apache, "NOTICE": "One\nCopyright Someone\n"}),
            "@scope/two": ("2.0.0", "Apache-2.0", {"LICENSE.txt": apache, "licence-extra.md": "extra"}),
        })
        self.assertEqual(self.checkout.run(), (0, ""))
        text = self.checkout.output()
        self.assertIn("Of @scope/two 2.0.0 (LICENSE.txt), one 1.0.0 (LICENSE):\n\n````text\n   Apache License\n```\nend\n````\n",
                      text)
        self.assertIn("Of one 1.0.0 (NOTICE):", text)
        self.assertIn("Of @scope/two 2.0.0 (licence-extra.md):", text)
        self.assertIn("| `@scope/two` | 2.0.0 | Apache-2.0 | `deps/npm/tools` |", text)

    def test_table_cells_cannot_break_the_table(self):
        self.checkout.copyright("beta", dep5("GPL-2+ | MIT"))
        self.checkout.run()
        self.assertIn("| `beta` | GPL-2+ \\| MIT | base, extra |", self.checkout.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
