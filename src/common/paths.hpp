#pragma once
#include <filesystem>

namespace ost {

// The folder that holds the running executable, or "." when it cannot be determined.
std::filesystem::path exe_dir();
// `data` and `logs` next to the executable; made (with parents) on every call, errors ignored.
std::filesystem::path data_dir();
std::filesystem::path logs_dir();

// Puts `data` and `logs` into root instead of next to the executable, for the rest of the
// process. Only the test programs call it (their main, before any test runs), so that test
// processes running side by side each have folders of their own; the program never does.
void set_state_root(std::filesystem::path root);

}  // namespace ost
