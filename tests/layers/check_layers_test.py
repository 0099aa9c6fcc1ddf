#!/usr/bin/env python3
"""Cases of scripts/check-layers, each on a small tree written to a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("TESSARIL_CHECK_LAYERS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

LAYERS = """
set(TESSARIL_LAYERS
  "platform assistant/wire"   # the bottom
  "vault"
  "index assistant"
  "app")
set(TESSARIL_STANDALONE_FOLDERS "tts-service:" "mcp:assistant/wire")
set(TESSARIL_LAYER_ROOT_FILES app/main.cpp)
"""


class CheckLayers(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "cmake"))
            with open(os.path.join(root, "cmake", "Layers.cmake"), "w") as f:
                f.write(LAYERS)
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            result = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
            return result.returncode, result.stdout

    def test_downward_and_same_layer_includes_pass(self):
        code, out = self.run_check({
            "platform/Paths.hpp": "",
            "assistant/wire/Json.hpp": '#include "platform/Paths.hpp"\n',
            "vault/Store.hpp": '#include "platform/Paths.hpp"\n#include "assistant/wire/Json.hpp"\n#include <vector>\n',
            "vault/files/Notes.cpp": '#include "vault/Store.hpp"\n#include "Local.hpp"\n',
            "vault/files/Local.hpp": "",
            "index/Query.cpp": '#include "vault/Store.hpp"\n',
            "app/Window.cpp": '#include "index/Query.cpp"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_upward_include_is_refused_with_file_and_line(self):
        code, out = self.run_check({
            "index/Query.hpp": "",
            "vault/Store.cpp": '// store\n#include <string>\n#include "index/Query.hpp"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn('vault/Store.cpp:3: includes "index/Query.hpp"', out)
        self.assertIn('layer "index assistant" is above this file\'s layer "vault"', out)

    def test_a_sub_folder_of_a_lower_layer_may_not_include_its_parent(self):
        code, out = self.run_check({
            "assistant/Server.hpp": "",
            "assistant/wire/Json.cpp": '#include "assistant/Server.hpp"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn("assistant/wire/Json.cpp:1", out)

    def test_relative_include_is_judged_by_the_file_it_names(self):
        code, out = self.run_check({
            "app/Window.hpp": "",
            "vault/Store.cpp": '#include "../app/Window.hpp"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn('vault/Store.cpp:1: includes "../app/Window.hpp"', out)

    def test_standalone_programs_include_only_themselves_and_what_they_are_allowed(self):
        code, out = self.run_check({
            "platform/Paths.hpp": "",
            "assistant/wire/Json.hpp": "",
            "tts-service/engine.h": "",
            "tts-service/engine.c": '#include "engine.h"\n#include "tts-service/engine.h"\n',
            "tts-service/server.c": '#include "platform/Paths.hpp"\n',
            "mcp/main.cpp": '#include "assistant/wire/Json.hpp"\n#include "platform/Paths.hpp"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn("tts-service/server.c:1", out)
        self.assertIn("mcp/main.cpp:2", out)
        self.assertNotIn("mcp/main.cpp:1", out)
        self.assertNotIn("engine.c", out)

    def test_the_composition_root_may_include_any_layer(self):
        code, out = self.run_check({
            "app/main.cpp": '#include "app/Window.hpp"\n',
            "app/Window.hpp": "",
        })
        self.assertEqual((code, out), (0, ""))

    def test_headers_and_unknown_folders_are_ignored(self):
        code, out = self.run_check({
            "vault/Store.cpp": '#include "gtest/gtest.h"\n#include <QWidget>\n',
        })
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
