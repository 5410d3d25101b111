#pragma once
#include <filesystem>

namespace ost {

// The folder that holds the running executable, or "." when it cannot be determined.
std::filesystem::path exe_dir();
// `data` and `logs` next to the executable; made (with parents) on every call, errors ignored.
std::filesystem::path data_dir();
std::filesystem::path logs_dir();

}  // namespace ost
