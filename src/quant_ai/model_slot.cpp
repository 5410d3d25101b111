/*
 * Builds QuantModel values from a GGUF file and the tokenizer file beside it, and keeps at most
 * one of them in QUANT, a guarded optional whose lock is taken by every reader and writer.
 * load_gguf_model does all the file work without touching the slot. load_quant_model and
 * reload_quant_model_cpu then pass a finished model to install, which swaps it in under the lock,
 * so a failed load leaves the slot as it was. The remaining functions test, empty or describe the
 * slot, or wrap a load as a command reply.
 */
#include "quant_ai/model_slot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "common/immortal.hpp"
#include "common/result.hpp"
#include "common/session_log.hpp"
#include "common/utf8.hpp"
#include "quant_ai/models_folder.hpp"
#include "tensor/gguf.hpp"

namespace fs = std::filesystem;

namespace ost {
namespace {

constinit Immortal<QuantSlot> quant_storage;

// An entry of any kind exists at path (links followed).
bool entry_exists(const fs::path& path) {
  // Any stat failure, not only a missing entry, counts as absent, and nothing throws.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void install(QuantModel model) {
  auto slot = QUANT.lock();
  // Both steps run under one lock, so readers see either the old model or the new one.
  slot->reset();  // the old model goes before the new one moves in
  *slot = std::move(model);
}

}  // namespace

QuantSlot& QUANT = quant_storage.value;

std::string device_label(const ComputeDevice& device) {
  switch (device.kind) {
    case ComputeDevice::Kind::Cpu:
      return "CPU";
    case ComputeDevice::Kind::Cuda:
      return "CUDA";
  }
  // Reached only for a kind value outside the two enumerators.
  return "Unknown";
}

std::string loaded_message(const QuantModel& m) {
  return fmt::format("Loaded: {} [{}] ({})", m.name, m.quant, device_label(m.device));
}

std::expected<QuantModel, std::string> load_gguf_model(std::string_view path_text, bool use_gpu) {
  const fs::path path(path_text);
  if (!entry_exists(path)) return fail("Model not found: {}", path_text);

  ComputeDevice device = ComputeDevice::cpu();
  if (use_gpu) {
    // No usable CUDA device: the model goes onto the CPU, and the reason is not reported.
    if (auto cuda = tensor::cuda_device_new(0)) device = *cuda;
  }

  auto file = tensor::MappedFile::open(path);
  if (!file) return fail("Open: {}", file.error());
  auto content = tensor::gguf_read_content(**file);
  if (!content) return fail("GGUF parse: {}", content.error());
  auto weights = llama::load_llama_model(std::move(*content), *file, device);
  if (!weights) return fail("Load weights: {}", weights.error());

  // A bare file name has no parent, so its tokenizer is looked for in the current directory.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string stem = path.stem().native();
  std::optional<fs::path> tokenizer_path;
  // For models/foo.gguf these are models/tokenizer.json and then models/foo.tokenizer.json; the
  // first one that exists wins.
  for (fs::path candidate : {folder / "tokenizer.json", folder / (stem + ".tokenizer.json")}) {
    if (entry_exists(candidate)) {
      tokenizer_path = std::move(candidate);
      break;
    }
  }
  if (!tokenizer_path) return fail("Tokenizer not found next to {}", path_text);
  auto tokenizer = tokenizer_load(*tokenizer_path);
  if (!tokenizer) return fail("Tokenizer: {}", tokenizer.error());

  QuantModel m;
  m.model = std::move(*weights);
  m.tokenizer = std::move(*tokenizer);
  m.device = device;
  m.name = lossy_utf8(stem);
  m.quant = quant_tag(path);
  return m;
}

std::expected<std::string, std::string> load_quant_model(std::string_view path) {
  auto model = load_gguf_model(path, true);
  if (!model) return std::unexpected(std::move(model.error()));
  std::string message = loaded_message(*model);
  // The message is logged before the swap, so the old model still answers during the log call.
  append_session_log(fmt::format("[QuantAI] {}", message));
  install(std::move(*model));
  return message;
}

void reload_quant_model_cpu(std::string_view path) {
  auto model = load_gguf_model(path, false);
  // No log line and no install on failure; the caller cannot tell that it failed.
  if (!model) return;
  append_session_log(fmt::format("[QuantAI] CPU reload: {}", loaded_message(*model)));
  install(std::move(*model));
}

// The lock is released on return, so the answer reflects only that moment.
bool quant_slot_empty() { return !QUANT.lock()->has_value(); }

void empty_quant_slot() { QUANT.lock()->reset(); }

std::string quant_status_text() {
  auto slot = QUANT.lock();
  if (!slot->has_value()) return kNoModelLoaded;
  return loaded_message(**slot);
}

std::string quant_load_body(std::string_view path) {
  auto r = load_quant_model(path);
  return r ? std::move(*r) : fmt::format("Error: {}", r.error());
}

}  // namespace ost
