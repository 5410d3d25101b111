#pragma once
// Element encodings: conversion of half floats, dequantization of rows, quantization of
// activation rows and the dot products of a weight row with a quantized activation row.
#include <cstddef>
#include <cstdint>

#include "tensor/types.hpp"

namespace ost::tensor {

float fp16_to_f32(uint16_t h);
uint16_t f32_to_fp16(float f);  // round to nearest even
float bf16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f);  // round to nearest even; NaN stays a quiet NaN

// The 6-bit scale and minimum of sub-block j (0..7) from the 12 packed scale bytes of a Q4_K or
// Q5_K block.
void scale_min_k4(int j, const uint8_t* scales, uint8_t& sc, uint8_t& m);

// Decodes n elements (a multiple of the type's block size) of a supported type.
void dequantize_row(ElemType type, const void* src, float* dst, size_t n);

// Bytes of one activation row of n elements prepared for a weight row of the given type.
size_t act_row_bytes(ElemType weight_type, size_t n);
// Prepares an f32 activation row for dot products with rows of weight_type: a plain copy for
// float weights, 8-bit blocks of 32 for the 32-element types, 8-bit blocks of 256 for k-quants.
void quantize_act_row(ElemType weight_type, const float* x, void* dst, size_t n);

// Quantizes n floats into activation blocks (for the per-level quantizers).
using QuantizeFn = void (*)(const float* x, void* dst, size_t n);

// Dot product of one weight row (n elements, in its encoding) with a prepared activation row.
using VecDotFn = float (*)(size_t n, const void* w, const void* a);
// The fastest kernel of the current CPU level (cpu_level.hpp).
VecDotFn vec_dot_for(ElemType type);
// The portable kernel.
VecDotFn vec_dot_generic(ElemType type);
// Dot products of one weight row with four activation rows (a, a + stride, a + 2 stride,
// a + 3 stride), each equal to what the one-row kernel of vec_dot_for gives; null when this CPU
// has no such kernel for the type.
using VecDot4Fn = void (*)(size_t n, const void* w, const void* a, size_t stride, float* out);
VecDot4Fn vec_dot4_for(ElemType type);

}  // namespace ost::tensor
