/*
 * Reports which local AI services are up and describes images through the Ollama server.
 * probe_gpu_status runs nvidia-smi through run_process, then asks the embedding server's health
 * page and Ollama's tag list, each under short limits. An embedding server whose health reply
 * mentions cuda also lights the GPU lamp. run_process spawns a program without a shell, drains its
 * output pipes under a deadline and reaps it. analyze_image reads a file, base64-encodes it and
 * sends it to a fixed vision model with a fixed prompt.
 */
#include "providers/lamps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "common/files.hpp"
#include "http/client.hpp"
#include "http/services.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace ost::providers {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The status is asked for on the thread that delivers page calls, so nothing of it may wait
// without end: nvidia-smi is given 10 s, each request 2 s before its body and 2 s for it.
constexpr std::chrono::milliseconds kNvidiaSmiLimit{10'000};
constexpr http::Limits kStatusLimits{
    .connect = {}, .receive_body = std::chrono::seconds(2), .headers = std::chrono::seconds(2)};

constexpr const char* kImageModel = "gemma3:4b";
constexpr const char* kImagePrompt =
    "Describe this image in detail. If it contains text, transcribe it. Respond in Korean if "
    "possible.";

// Owns both ends of a pipe and closes whichever are still open at scope exit; close_end marks an
// end -1 so it is never closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

json to_json(const GpuStatus& s) {
  return json{{"embed", s.embed}, {"gpu", s.gpu}, {"ollama", s.ollama}};
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
  ProcessResult result;
  Pipe out, err;
  // O_CLOEXEC keeps these ends out of the child. Only the write ends duplicated onto descriptors 1
  // and 2 survive, since dup2 clears the flag on the copy. If pipe creation fails, started stays
  // false.
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a child that reads input gets end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  result.started = true;
  // The parent's copies of the write ends must be closed. Otherwise the read ends never reach end
  // of file, and the loop would run until the deadline.
  out.close_end(1);
  err.close_end(1);

  // Drain both pipes until both are closed or the limit runs out.
  auto deadline = Clock::now() + limit;
  bool killed = false;
  std::array<char, 4096> buf;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    // The wait is the time left; an end already closed has fd -1, which poll ignores.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        // Only the byte count of standard output is kept. Standard error is read and dropped, so
        // the child cannot fill that pipe and stall.
        if (i == 0) result.stdout_bytes += static_cast<std::size_t>(got);
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out : err).close_end(0);
      }
    }
  }
  int status = 0;
  // Reaps the child in every case, including after SIGKILL, and retries when a signal interrupts
  // the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed child, or one ended by a signal, leaves exit_code at -1.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

GpuStatus probe_gpu_status() {
  GpuStatus s;
  auto smi =
      run_process("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, kNvidiaSmiLimit);
  // Exit code 0 with at least 3 bytes of output counts as a GPU; a failed start, a non-zero exit
  // or shorter output does not.
  s.gpu = smi.started && smi.exit_code == 0 && smi.stdout_bytes >= 3;

  if (auto reply = http::get(http::embed_base() + "/health", kStatusLimits)) {
    if (auto text = http::read_text(*reply)) s.embed = text->find("cuda") != std::string::npos;
  }
  // An embedding server reporting cuda sets the GPU lamp even when nvidia-smi is absent.
  if (s.embed) s.gpu = true;

  s.ollama = http::get(http::ollama_base() + "/api/tags", kStatusLimits).has_value();
  return s;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in whole groups of three bytes at a time.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::string out;
  // Four output characters per started group of three input bytes, e.g. 7 bytes reserve 12.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // Holds one chunk's output plus the terminating NUL that EVP_EncodeBlock writes.
  std::string block(4 * (kChunk / 3) + 1, '\0');
  // Every chunk but the last is a multiple of 3 bytes, so padding can appear only at the very end
  // and the pieces join into one encoding.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view part = bytes.substr(at, kChunk);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                            reinterpret_cast<const unsigned char*>(part.data()),
                            static_cast<int>(part.size()));
    // n counts the characters written, not the NUL.
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string analyze_image(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fmt::format("Cannot read image: {}", bytes.error());
  json body{{"images", json::array({base64_encode(*bytes)})},
            {"model", kImageModel},
            {"prompt", kImagePrompt},
            {"stream", false}};
  auto reply = http::post_json(http::ollama_base() + "/api/generate", body);
  if (!reply) return fmt::format("Ollama error: {}. Is gemma3:4b installed?", reply.error());
  // An unreadable body becomes null and, like a reply without a string "response", yields "No
  // response".
  auto parsed = http::read_json(*reply).value_or(nullptr);
  if (parsed.is_object())
    if (auto r = parsed.find("response"); r != parsed.end() && r->is_string())
      return r->get<std::string>();
  return "No response";
}

std::string image_analyze_body(const std::string& path) { return analyze_image(path); }

}  // namespace ost::providers
