#include "codec/shuffle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/buffers.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

// Consecutive elements that form one unit of parallel work. Blocks write disjoint ranges of
// every plane, so the result does not depend on how they are scheduled.
constexpr std::size_t kBlockElements = 8192;

// Sixteen bytes in one vector register. The shuffles below are the even/odd and interleave
// patterns that SSE2 (pand/psrlw/packuswb, punpcklbw/punpckhbw) and NEON (uzp, zip) do in one
// or a few instructions, so the same code is fast on x86-64 and AArch64 without any -march flag.
using Vec = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Vec);

Vec load(const unsigned char* from) {
  Vec v;
  std::memcpy(&v, from, kLanes);
  return v;
}

void store(unsigned char* to, Vec v) { std::memcpy(to, &v, kLanes); }

// Bytes 0, 2, 4, ..., 30 of the 32 bytes a:b.
Vec even_bytes(Vec a, Vec b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}
// Bytes 1, 3, 5, ..., 31 of the 32 bytes a:b.
Vec odd_bytes(Vec a, Vec b) {
  return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}
// a0 b0 a1 b1 ... a7 b7.
Vec zip_low(Vec a, Vec b) {
  return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
// a8 b8 a9 b9 ... a15 b15.
Vec zip_high(Vec a, Vec b) {
  return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}

// Splits 16 elements of N bytes (N vectors in element order) into their N planes: byte k of the
// elements lands in planes[first + step * k]. Each level parts the even from the odd bytes,
// halving the element size, until single-byte elements are planes.
template <std::size_t N>
void split_planes(const Vec* elements, Vec* planes, std::size_t first, std::size_t step) {
  if constexpr (N == 1) {
    planes[first] = elements[0];
  } else {
    std::array<Vec, N / 2> even, odd;
    for (std::size_t i = 0; i < N / 2; ++i) {
      even[i] = even_bytes(elements[2 * i], elements[2 * i + 1]);
      odd[i] = odd_bytes(elements[2 * i], elements[2 * i + 1]);
    }
    split_planes<N / 2>(even.data(), planes, first, 2 * step);
    split_planes<N / 2>(odd.data(), planes, first + step, 2 * step);
  }
}

// The inverse of split_planes: rebuilds 16 elements of N bytes from planes[first + step * k].
template <std::size_t N>
void join_planes(const Vec* planes, Vec* elements, std::size_t first, std::size_t step) {
  if constexpr (N == 1) {
    elements[0] = planes[first];
  } else {
    std::array<Vec, N / 2> even, odd;
    join_planes<N / 2>(planes, even.data(), first, 2 * step);
    join_planes<N / 2>(planes, odd.data(), first + step, 2 * step);
    for (std::size_t i = 0; i < N / 2; ++i) {
      elements[2 * i] = zip_low(even[i], odd[i]);
      elements[2 * i + 1] = zip_high(even[i], odd[i]);
    }
  }
}

// Element-major `packed` (elements of N bytes) and plane-major `planar` (planes of `plane`
// bytes each) for elements [first, last): kShuffle moves packed to planar, else back.
// For a shuffle, `in` holds the packed elements from `in_first` on.
template <std::size_t N, bool kShuffle>
void transpose_block(const unsigned char* in, unsigned char* out, std::size_t plane, std::size_t first,
                     std::size_t last, std::size_t in_first = 0) {
  std::size_t e = first;
  for (; e + kLanes <= last; e += kLanes) {
    std::array<Vec, N> packed, planar;
    if constexpr (kShuffle) {
      for (std::size_t i = 0; i < N; ++i) packed[i] = load(in + (e - in_first) * N + i * kLanes);
      split_planes<N>(packed.data(), planar.data(), 0, 1);
      for (std::size_t p = 0; p < N; ++p) store(out + p * plane + e, planar[p]);
    } else {
      for (std::size_t p = 0; p < N; ++p) planar[p] = load(in + p * plane + e);
      join_planes<N>(planar.data(), packed.data(), 0, 1);
      for (std::size_t i = 0; i < N; ++i) store(out + e * N + i * kLanes, packed[i]);
    }
  }
  for (; e < last; ++e) {
    for (std::size_t p = 0; p < N; ++p) {
      if constexpr (kShuffle) {
        out[p * plane + e] = in[(e - in_first) * N + p];
      } else {
        out[e * N + p] = in[p * plane + e];
      }
    }
  }
}

// The same for any element size, a tile of elements at a time so that the tile's packed bytes
// stay in cache while each plane is gathered or scattered.
template <bool kShuffle>
void transpose_block_any(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t plane,
                         std::size_t first, std::size_t last, std::size_t in_first = 0) {
  constexpr std::size_t kTileElements = 256;
  for (std::size_t tile = first; tile < last; tile += kTileElements) {
    const std::size_t tile_end = std::min(last, tile + kTileElements);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t e = tile; e < tile_end; ++e) {
        if constexpr (kShuffle) {
          out[p * plane + e] = in[(e - in_first) * n + p];
        } else {
          out[e * n + p] = in[p * plane + e];
        }
      }
    }
  }
}

// Shuffles or unshuffles `in` into `out`; a shuffle given `other` (as long as `in`) shuffles
// in XOR other, each block XORed into a small buffer of its own first, so that the XOR needs no
// buffer as long as the input.
template <bool kShuffle>
void transpose(ByteView in, std::size_t n, MutableByteView out, const std::byte* other = nullptr) {
  if (out.size() != in.size()) programming_error("shuffle and unshuffle require an output as long as the input");
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const auto* xor_src = reinterpret_cast<const unsigned char*>(other);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t length = in.size();
  auto xor_range = [&](unsigned char* destination, std::size_t from, std::size_t count) {
    // Restrict-qualified, so that the loop is vectorized without run-time overlap checks.
    unsigned char* __restrict to = destination;
    const unsigned char* __restrict a = src + from;
    const unsigned char* __restrict b = xor_src + from;
    for (std::size_t i = 0; i < count; ++i) to[i] = a[i] ^ b[i];
  };
  if (n < 2 || length < n) {
    if (length != 0 && xor_src) xor_range(dst, 0, length);
    if (length != 0 && !xor_src) std::memcpy(dst, src, length);
    return;
  }
  const std::size_t elements = length / n;
  const std::size_t blocks = (elements + kBlockElements - 1) / kBlockElements;
  // transpose_range(packed, in_first, first, last) for every block of elements [first, last).
  auto for_each_block = [&](auto transpose_range) {
    parallel_for(blocks, [&](std::size_t block) {
      const std::size_t first = block * kBlockElements;
      const std::size_t last = std::min(elements, first + kBlockElements);
      if (!xor_src) return transpose_range(src, 0, first, last);
      thread_local std::vector<unsigned char> packed;
      packed.resize(kBlockElements * n);
      xor_range(packed.data(), first * n, (last - first) * n);
      transpose_range(packed.data(), first, first, last);
    });
  };
  auto fixed = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    for_each_block([&](const unsigned char* packed, std::size_t in_first, std::size_t first, std::size_t last) {
      transpose_block<N, kShuffle>(packed, dst, elements, first, last, in_first);
    });
  };
  switch (n) {
    case 2: fixed(std::integral_constant<std::size_t, 2>{}); break;
    case 4: fixed(std::integral_constant<std::size_t, 4>{}); break;
    case 8: fixed(std::integral_constant<std::size_t, 8>{}); break;
    case 16: fixed(std::integral_constant<std::size_t, 16>{}); break;
    default:
      for_each_block([&](const unsigned char* packed, std::size_t in_first, std::size_t first, std::size_t last) {
        transpose_block_any<kShuffle>(packed, dst, n, elements, first, last, in_first);
      });
  }
  const std::size_t whole = elements * n;
  if (whole < length && xor_src) xor_range(dst + whole, whole, length - whole);
  if (whole < length && !xor_src) std::memcpy(dst + whole, src + whole, length - whole);
}

template <bool kShuffle>
Result<Bytes> transposed(ByteView in, std::size_t n) {
  TW_ASSIGN_OR_RETURN(Bytes out, allocate_bytes(in.size()));
  transpose<kShuffle>(in, n, out);
  return out;
}

// Calls run(piece_start, packed_start, stride, count) for each run of `count` consecutive bytes of
// the shuffled whole (length bytes of n-byte elements) from `offset` on: piece byte
// piece_start + j is packed byte packed_start + j * stride.
template <class Run>
void for_each_plane_run(std::size_t length, std::size_t n, std::size_t offset, std::size_t count, const Run& run) {
  if (offset > length || count > length - offset) programming_error("a shuffled range must lie inside its tensor");
  if (n < 2 || length < n) return run(std::size_t{0}, offset, std::size_t{1}, count);
  const std::size_t elements = length / n;
  const std::size_t planes_end = elements * n;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t at = offset + done;
    if (at >= planes_end) return run(done, at, std::size_t{1}, count - done);  // the unshuffled tail
    const std::size_t plane = at / elements, element = at % elements;
    const std::size_t take = std::min(count - done, elements - element);
    run(done, element * n + plane, n, take);
    done += take;
  }
}

}  // namespace

void shuffled_range_into(ByteView a, ByteView b, std::size_t n, std::size_t offset, MutableByteView out) {
  if (!b.empty() && b.size() != a.size()) programming_error("shuffled_range_into requires equal lengths");
  const auto* in = reinterpret_cast<const unsigned char*>(a.data());
  const auto* other = reinterpret_cast<const unsigned char*>(b.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for_each_plane_run(a.size(), n, offset, out.size(),
                     [&](std::size_t piece_start, std::size_t packed_start, std::size_t stride, std::size_t count) {
                       unsigned char* __restrict dst = to + piece_start;
                       const unsigned char* __restrict src = in + packed_start;
                       if (other == nullptr) {
                         for (std::size_t j = 0; j < count; ++j) dst[j] = src[j * stride];
                         return;
                       }
                       const unsigned char* __restrict xor_src = other + packed_start;
                       for (std::size_t j = 0; j < count; ++j) dst[j] = src[j * stride] ^ xor_src[j * stride];
                     });
}

void unshuffle_range_into(ByteView piece, std::size_t n, std::size_t offset, MutableByteView out) {
  const auto* from = reinterpret_cast<const unsigned char*>(piece.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for_each_plane_run(out.size(), n, offset, piece.size(),
                     [&](std::size_t piece_start, std::size_t packed_start, std::size_t stride, std::size_t count) {
                       unsigned char* __restrict dst = to + packed_start;
                       const unsigned char* __restrict src = from + piece_start;
                       for (std::size_t j = 0; j < count; ++j) dst[j * stride] = src[j];
                     });
}

std::size_t element_size(std::string_view dtype) {
  static constexpr std::pair<std::string_view, std::size_t> kWide[] = {
      {"complex128", 16}, {"float64", 8},  {"int64", 8},   {"uint64", 8},    {"complex64", 8},
      {"float32", 4},     {"int32", 4},    {"uint32", 4},  {"complex32", 4}, {"float16", 2},
      {"bfloat16", 2},    {"int16", 2},    {"uint16", 2},
  };
  for (const auto& [name, size] : kWide) {
    if (name == dtype) return size;
  }
  return 1;
}

void shuffle_into(ByteView in, std::size_t n, MutableByteView out) { transpose<true>(in, n, out); }
void unshuffle_into(ByteView in, std::size_t n, MutableByteView out) { transpose<false>(in, n, out); }
void xor_shuffle_into(ByteView a, ByteView b, std::size_t n, MutableByteView out) {
  if (a.size() != b.size()) programming_error("xor_shuffle_into requires equal lengths");
  transpose<true>(a, n, out, b.data());
}
Result<Bytes> shuffle(ByteView in, std::size_t n) { return transposed<true>(in, n); }
Result<Bytes> unshuffle(ByteView in, std::size_t n) { return transposed<false>(in, n); }

}  // namespace tarnwick
