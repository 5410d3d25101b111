#include "tensor/cpu_level.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ost::tensor {

namespace {

struct Detected {
  CpuLevel best = CpuLevel::Portable;
  bool avx_vnni = false;  // the 256-bit byte dot products in their own (VEX) encoding
};

Detected detect_all() {
  Detected out;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return out;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28),
             f16c = c & (1u << 29);
  if (!osxsave || !avx || !fma || !f16c) return out;
  // Which register states the operating system saves: XMM and YMM (bits 1, 2), and for
  // AVX-512 the opmask and both halves of the ZMM registers (bits 5, 6, 7).
  uint32_t xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6) != 0x6) return out;
  const bool zmm_state = (xcr0_lo & 0xe0) == 0xe0;
  if (__get_cpuid_max(0, nullptr) < 7) return out;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = b & (1u << 5), avx512f = b & (1u << 16), avx512bw = b & (1u << 30),
             avx512vl = b & (1u << 31), avx512vnni = c & (1u << 11);
  if (!avx2) return out;
  out.best = CpuLevel::Avx2;
  __cpuid_count(7, 1, a, b, c, d);
  out.avx_vnni = a & (1u << 4);
  if (out.avx_vnni) out.best = CpuLevel::AvxVnni;
  if (zmm_state && avx512f && avx512bw && avx512vl && avx512vnni) out.best = CpuLevel::Avx512;
#endif
  return out;
}

const Detected& detected() {
  static const Detected d = detect_all();
  return d;
}

// The level actually used for a wish: the AVX-VNNI kernels need their own encoding, which some
// AVX-512 processors lack; those run the AVX2 kernels instead.
CpuLevel runnable(CpuLevel level) {
  if (level > detected().best) level = detected().best;
  if (level == CpuLevel::AvxVnni && !detected().avx_vnni) level = CpuLevel::Avx2;
  return level;
}

CpuLevel initial() {
  CpuLevel best = cpu_level_supported();
  if (const char* env = std::getenv("OSTRELLE_CPU")) {
    if (auto cap = cpu_level_from_name(env); cap && *cap < best) best = *cap;
  }
  return runnable(best);
}

std::atomic<CpuLevel>& current() {
  static std::atomic<CpuLevel> level{initial()};
  return level;
}

}  // namespace

const char* cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::Portable:
      return "portable";
    case CpuLevel::Avx2:
      return "avx2";
    case CpuLevel::AvxVnni:
      return "avx_vnni";
    case CpuLevel::Avx512:
      return "avx512";
  }
  return "portable";
}

std::optional<CpuLevel> cpu_level_from_name(std::string_view name) {
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::AvxVnni, CpuLevel::Avx512})
    if (name == cpu_level_name(l)) return l;
  return std::nullopt;
}

CpuLevel cpu_level_supported() { return detected().best; }

bool cpu_level_runs(CpuLevel level) { return runnable(level) == level; }

CpuLevel cpu_level() { return current().load(std::memory_order_relaxed); }

CpuLevel set_cpu_level(CpuLevel level) {
  level = runnable(level);
  current().store(level);
  return level;
}

}  // namespace ost::tensor
