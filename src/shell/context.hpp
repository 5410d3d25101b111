#pragma once
// The fixed configuration the program hands to its window at start-up.
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"

namespace ost {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Ostrelle v2.0";
  double width = 1200.0, height = 800.0;
  bool centered = true;
  bool visible = true, focused = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, decorations = true, fullscreen = false, maximized = false;
  bool file_drop = true;
};

struct PackageInfo {
  std::string name = "Ostrelle";
  int major = 0, minor = 1, patch = 0;
  std::string description = "Ostrelle v2.0 - AI Native Word Processor";
  std::string package_name = "ostr-app";
};

struct Icon {
  std::string_view rgba;  // 32 x 32, 4 bytes a pixel, rows top to bottom
  int width = 32, height = 32;
};

struct AppContext {
  std::string product_name = "Ostrelle";
  std::string version = "0.1.0";
  std::string identifier = "com.brellik.ostrelle";
  bool global_api_object = true;
  std::vector<WindowConfig> windows;
  PackageInfo package;
  Icon default_icon;
  AssetTable assets;
  // The window labels that may use the shell's own functions, and the permission set they get.
  std::vector<std::pair<std::string, std::string>> capabilities;
};

AppContext create_app_context(AssetTable assets);

// Builds the context on a thread with an 8 MiB stack. A failure there writes one line to standard
// error and ends the process with exit code 101.
AppContext build_app_context(AssetTable assets);

}  // namespace ost
