# The layers of the tree, lowest first. A source may include headers of its own layer and of the layers below
# it, never of a layer above. Each entry is one layer: the folders (or sub-folders) it holds, separated by
# spaces. A sub-folder listed here (assistant/wire) sits in that layer although its parent sits higher.
# scripts/check-layers reads this list; the tests in tests/layers/ run it over the tree.
set(TESSARIL_LAYERS
  "platform assistant/wire"
  "localization platform/diagnostics"
  "vault"
  "extraction runtime"
  "models"
  "index"
  "markdown thumbnails pdf speech graph"
  "sharing backup assistant"
  "app"
  "ui")

# Programs that stand apart from the layers: "folder:what it may include besides itself" (space separated).
set(TESSARIL_STANDALONE_FOLDERS
  "tts-service:"
  "mcp:assistant/wire")

# The composition root: the app's entry point wires every layer, the interface included.
set(TESSARIL_LAYER_ROOT_FILES app/main.cpp)

# Folders are configured in layer order, then the stand-alone programs.
set(TESSARIL_FOLDERS)
foreach(layer IN LISTS TESSARIL_LAYERS)
  string(REPLACE " " ";" layer_folders "${layer}")
  foreach(folder IN LISTS layer_folders)
    string(REGEX REPLACE "/.*" "" top "${folder}")
    list(APPEND TESSARIL_FOLDERS ${top})
  endforeach()
endforeach()
foreach(entry IN LISTS TESSARIL_STANDALONE_FOLDERS)
  string(REGEX REPLACE ":.*" "" folder "${entry}")
  list(APPEND TESSARIL_FOLDERS ${folder})
endforeach()
list(REMOVE_DUPLICATES TESSARIL_FOLDERS)
