// Float32 tensors for the engine's tests: a seeded random one, and the same nudged as one
// training step would, so that it is stored as a delta.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "codec/tensor.h"

namespace tarnwick::testing {

// A float32 tensor of `count` values drawn from a generator seeded with `seed`.
inline TensorData float_tensor(std::string name, std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  TensorData tensor{std::move(name), {count}, "float32", {}};
  tensor.data.resize(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float v = dist(gen);
    std::memcpy(tensor.data.data() + i * sizeof(float), &v, sizeof(float));
  }
  return tensor;
}

// The same tensor with every value scaled by (1 + 1e-3).
inline TensorData perturbed(const TensorData& tensor) {
  TensorData copy = tensor;
  for (std::size_t i = 0; i + 4 <= copy.data.size(); i += 4) {
    float v;
    std::memcpy(&v, copy.data.data() + i, 4);
    v *= 1.001f;
    std::memcpy(copy.data.data() + i, &v, 4);
  }
  return copy;
}

}  // namespace tarnwick::testing
