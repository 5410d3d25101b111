// Built with -ffp-contract=off: every product is rounded to a 32-bit float before it is added.
#include <cmath>

#include "indexer/hybrid.hpp"

namespace ost {

float cosine(const std::vector<float>& q, const std::vector<float>& v) {
  if (q.size() != v.size()) return 0.0f;
  float dot = 0.0f, vv = 0.0f, qq = 0.0f;
  for (std::size_t i = 0; i < v.size(); ++i) {
    dot = dot + q[i] * v[i];
    vv = vv + v[i] * v[i];
    qq = qq + q[i] * q[i];
  }
  const float divisor = std::sqrt(vv) * std::sqrt(qq);
  return divisor > 0.0f ? dot / divisor : 0.0f;
}

}  // namespace ost
