// silent-server: a peer that accepts connections and never answers, for the script tests.
// Prints its port on the first line, then the count of accepted connections whenever it grows.
// Runs until it is killed; its connections close with it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/fake_server.hpp"

int main() {
  ost::test::SilentServer server;
  const std::string url = server.url();
  std::printf("%s\n", url.substr(url.rfind(':') + 1).c_str());
  std::fflush(stdout);
  int shown = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (int n = server.accepted(); n != shown) {
      shown = n;
      std::printf("%d\n", n);
      std::fflush(stdout);
    }
  }
}
