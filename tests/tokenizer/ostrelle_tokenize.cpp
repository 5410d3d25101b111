// ostrelle-tokenize: encodes standard input to a JSON array of ids, or decodes a JSON array of ids
// to a JSON string, with a tokenizer.json file.
//   ostrelle-tokenize encode FILE [--no-special]
//   ostrelle-tokenize decode FILE [--keep-special]
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tokenizer/tokenizer.hpp"

namespace {

int usage() {
  std::cerr << "usage: ostrelle-tokenize encode FILE [--no-special]\n"
               "       ostrelle-tokenize decode FILE [--keep-special]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one optional flag may follow the command and file; any other argument count prints
  // usage and exits with 1.
  if (argc < 3 || argc > 4) return usage();
  std::string cmd = argv[1];
  std::string flag = argc == 4 ? argv[3] : "";
  // The nested conditional picks the allowed flag for each command: encode accepts only
  // "--no-special", decode only "--keep-special", and any other command is rejected.
  if (cmd == "encode"   ? !(flag.empty() || flag == "--no-special")
      : cmd == "decode" ? !(flag.empty() || flag == "--keep-special")
                        : true) {
    return usage();
  }
  auto tok = ost::tokenizer_load(argv[2]);
  if (!tok) {
    std::cerr << "ostrelle-tokenize: " << tok.error() << "\n";
    return 1;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (cmd == "encode") {
    // Special tokens are added only when no flag was given, so "--no-special" turns them off.
    auto ids = ost::tokenizer_encode(**tok, input, flag.empty());
    if (!ids) {
      std::cerr << "ostrelle-tokenize: " << ids.error() << "\n";
      return 1;
    }
    std::cout << nlohmann::json(*ids).dump() << "\n";
    return 0;
  }
  std::vector<std::uint32_t> ids;
  try {
    auto j = nlohmann::json::parse(input);
    if (!j.is_array()) throw std::runtime_error("input is not a JSON array");
    for (auto& v : j) {
      // Checking the range before get<uint32_t> keeps 4294967296 from wrapping to 0, and negative
      // numbers fail is_number_unsigned.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) {
        throw std::runtime_error("ids must be non-negative 32-bit integers");
      }
      ids.push_back(v.get<std::uint32_t>());
    }
  } catch (const std::exception& e) {
    std::cerr << "ostrelle-tokenize: bad ids: " << e.what() << "\n";
    return 1;
  }
  // Special tokens are skipped unless "--keep-special" was given.
  auto text = ost::tokenizer_decode(**tok, ids, flag.empty());
  if (!text) {
    std::cerr << "ostrelle-tokenize: " << text.error() << "\n";
    return 1;
  }
  // The replace handler substitutes U+FFFD for invalid UTF-8 in the decoded text instead of
  // throwing during dump.
  std::cout << nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << "\n";
  return 0;
}
