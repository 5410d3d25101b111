/*
 * Reports that no CUDA device can be made, with an error naming the requested ordinal.
 */
#include "tensor/device.hpp"

#include <fmt/format.h>

namespace ost::tensor {

std::expected<ComputeDevice, std::string> cuda_device_new(int ordinal) {
  return std::unexpected(fmt::format(
      "cannot use CUDA device {}: this build has no CUDA back end (CPU only)", ordinal));
}

}  // namespace ost::tensor
