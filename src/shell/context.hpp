#pragma once
// The fixed configuration the program hands to its window at start-up.
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "app/version.hpp"

namespace ost {

// The window "main": what the window reads of its configuration.
struct WindowConfig {
  std::string label = "main";
  std::string title = std::string("Ostrelle v") + kVersionShort;
  double width = 1200.0, height = 800.0;
  bool centered = true;
  bool resizable = true, closable = true, decorations = true;
};

struct Icon {
  std::string_view rgba;  // 32 x 32, 4 bytes a pixel, rows top to bottom
  int width = 32, height = 32;
};

struct AppContext {
  std::vector<WindowConfig> windows;
  Icon default_icon;
  AssetTable assets;
};

AppContext create_app_context(AssetTable assets);

// Builds the context on a thread with an 8 MiB stack. A failure there writes one line to standard
// error and ends the process with exit code 101.
AppContext build_app_context(AssetTable assets);

}  // namespace ost
