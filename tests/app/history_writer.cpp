// A child process for the crash test of the history file: the program's own start-up step for
// the history, then (with "write") one add_history after another until it is killed. Each entry
// is "entry {n} " and 500 x's, numbered on from the last entry of the file it loaded.
#include <cstdio>
#include <regex>
#include <string>

#include "app/history.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "start" && mode != "write") {
    std::fprintf(stderr, "usage: history_writer start|write\n");
    return 2;
  }
  ost::load_history_file();
  if (mode == "start") return 0;
  long next = 0;
  {
    auto h = ost::get_history();
    std::smatch m;
    if (!h.empty() && std::regex_search(h.back(), m, std::regex("^entry (\\d+) ")))
      next = std::stol(m[1]) + 1;
  }
  for (;;) ost::add_history("entry " + std::to_string(next++) + " " + std::string(500, 'x'));
}
