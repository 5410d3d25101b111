#pragma once
// The three status lamps (GPU, embedding server, Ollama) and image description.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ost::providers {

struct GpuStatus {
  bool embed = false;   // the embedding server's health reply mentions "cuda"
  bool gpu = false;     // nvidia-smi reported a GPU, or embed
  bool ollama = false;  // the Ollama tag list answered below 400
};
// {"embed":..,"gpu":..,"ollama":..}
nlohmann::json to_json(const GpuStatus& s);

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // -1 when it did not exit normally (killed, or not started)
  std::size_t stdout_bytes = 0;
};
// Runs program (looked up on PATH, no shell) with args, captures standard output and standard
// error, and waits for it to end; after `limit` it is killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit);

GpuStatus probe_gpu_status();

// Describes the image file through the vision model of the Ollama server.
std::string analyze_image(const std::string& path);
std::string image_analyze_body(const std::string& path);

// RFC 4648 base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace ost::providers
