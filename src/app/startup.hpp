#pragma once
#include <map>
#include <string>
#include <string_view>

namespace ost {

inline constexpr const char* kSessionBanner = "========== Session started ==========";

// Start-up steps before the window: data folder, history load, automatic index load, banner.
void prepare_startup();

// If data/auto_index.oidx exists, loads it and prints "[Indexer] Auto-load: {}" to stderr.
void auto_load_index();

// The embedded files of the page, keyed by path: "/index.html", its style sheet and its scripts
// (the list is in src/app/CMakeLists.txt, which generates this function).
using AssetTable = std::map<std::string, std::string_view, std::less<>>;
AssetTable frontend_assets();

}  // namespace ost
