#pragma once
// The instruction-set level the kernels run at: the best one this CPU and its operating system
// support, chosen once, optionally capped by the environment variable OSTRELLE_CPU
// ("portable", "avx2", "avx_vnni" or "avx512").
#include <optional>
#include <string_view>

namespace ost::tensor {

enum class CpuLevel {
  Portable = 0,  // plain C++
  Avx2 = 1,      // AVX2, FMA, F16C
  AvxVnni = 2,   // Avx2 plus 256-bit byte dot products (AVX-VNNI, or AVX-512 VNNI with VL)
  Avx512 = 3,    // AVX-512 F/BW/VL with VNNI, 512-bit registers
};

// "portable", "avx2", "avx_vnni", "avx512".
const char* cpu_level_name(CpuLevel level);
std::optional<CpuLevel> cpu_level_from_name(std::string_view name);

// The highest level the CPU and the operating system support (ignores OSTRELLE_CPU).
CpuLevel cpu_level_supported();
// Whether the kernels of `level` can run here.
bool cpu_level_runs(CpuLevel level);
// The level in use: the supported one, capped by OSTRELLE_CPU when it names a level.
CpuLevel cpu_level();
// Chooses another level for the kernels (for tests and comparisons); a level the CPU cannot run
// gives the best lower one that it can. Returns the level now in use.
CpuLevel set_cpu_level(CpuLevel level);

}  // namespace ost::tensor
