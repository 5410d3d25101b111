/*
 * Starts a real HTTPS server on loopback whose certificate is made by the openssl command-line
 * tool at test time. It then checks that `get` refuses to talk to it and reports an error that
 * mentions the certificate. The server runs on its own thread and is stopped and joined before any
 * assertion, so a failing ASSERT cannot leave a joinable thread behind.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "http/client.hpp"
#include "support/temp_dir.hpp"

namespace ost::http {
namespace {

namespace fs = std::filesystem;

// An HTTPS server on loopback with a self-signed certificate, which no system store trusts.
TEST(HttpClientTls, UntrustedCertificateFailsTheSend) {
  const ost::test::TempDir dir("ost-tls");
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  // Port 0 semantics: a free port is picked and returned, so parallel runs do not collide.
  int port = server.bind_to_any_port("127.0.0.1");
  // `listen_after_bind` blocks, so it runs on a second thread.
  std::thread t([&] { server.listen_after_bind(); });

  auto r =
      get("https://127.0.0.1:" + std::to_string(port) + "/", {.connect = std::chrono::seconds(5)});
  // Stopping and joining before the assertions matters: an early ASSERT return with `t` still
  // joinable would end the process.
  server.stop();
  t.join();

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace ost::http
