#pragma once
#include <expected>
#include <string>

namespace ost::tensor {

// Where tensors live. This build computes on the CPU only.
struct ComputeDevice {
  enum class Kind { Cpu, Cuda };
  Kind kind = Kind::Cpu;
  int ordinal = 0;

  static ComputeDevice cpu() { return {}; }
  bool is_cpu() const { return kind == Kind::Cpu; }
  const char* label() const { return kind == Kind::Cpu ? "CPU" : "CUDA"; }
};

// Always fails here: this build has no CUDA back end, so callers fall back to the CPU.
std::expected<ComputeDevice, std::string> cuda_device_new(int ordinal);

}  // namespace ost::tensor
