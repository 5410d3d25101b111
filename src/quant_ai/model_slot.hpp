#pragma once
// The one loaded local model: loading a GGUF model file with the tokenizer file beside it, the
// process-wide slot that holds it, and the texts that report what the slot holds.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "cuda_llama/model.hpp"
#include "tensor/device.hpp"
#include "tokenizer/tokenizer.hpp"

namespace ost {

using tensor::ComputeDevice;

inline constexpr const char* kNoModelLoaded = "No model loaded";

struct QuantModel {
  llama::LlamaModel model;  // weights, and the caches a generation changes
  std::shared_ptr<Tokenizer> tokenizer;
  ComputeDevice device;
  std::string name;   // file stem of the model path
  std::string quant;  // quant_tag of the model path

  QuantModel() = default;
  QuantModel(QuantModel&&) = default;
  QuantModel& operator=(QuantModel&&) = default;
  QuantModel(const QuantModel&) = delete;
  QuantModel& operator=(const QuantModel&) = delete;
};

using QuantSlot = Guarded<std::optional<QuantModel>>;

// The slot of the loaded model: empty at start; holds nothing or one whole model. A generation
// holds it for its whole run; a load takes it only to swap the new model in.
extern QuantSlot& QUANT;

// "CPU", "CUDA", or "Unknown" for any other kind of device.
std::string device_label(const ComputeDevice& device);

// "Loaded: {name} [{quant}] ({device label})".
std::string loaded_message(const QuantModel& m);

// Builds a model from the file at path and the tokenizer file next to it ("tokenizer.json", else
// "<stem>.tokenizer.json"), on CUDA device 0 when use_gpu is set and one can be opened, else on
// the CPU. Does not touch the slot.
std::expected<QuantModel, std::string> load_gguf_model(std::string_view path, bool use_gpu);

// Loads with the GPU wanted, logs "[QuantAI] {message}", then puts the model in the slot in place
// of the one there. Returns the message, or the load's error with the slot untouched.
std::expected<std::string, std::string> load_quant_model(std::string_view path);

// Loads on the CPU and installs the model, logging "[QuantAI] CPU reload: {message}". A failure is
// silent and leaves the slot as it is.
void reload_quant_model_cpu(std::string_view path);

// Whether the slot holds no model; the slot is locked only for the test.
bool quant_slot_empty();

// Drops the model in the slot, if any.
void empty_quant_slot();

// "No model loaded", or the load message of the model in the slot. Waits while a generation
// holds the slot.
std::string quant_status_text();

// The blocking body of the load command: the load message, or "Error: {}" around the error.
std::string quant_load_body(std::string_view path);

}  // namespace ost
