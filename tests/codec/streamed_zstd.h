// Zstd frames as a streaming compressor writes them: the input is fed in pieces and the frame is
// ended afterwards, so its header cannot declare the content size.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "runtime/bytes.h"

namespace tarnwick::testing {

// One frame holding all of `raw`, fed to ZSTD_compressStream2 in pieces of `piece` bytes with
// ZSTD_e_continue and then ended with ZSTD_e_end, no size pledged.
inline Bytes streamed_frame(ByteView raw, std::size_t piece = 1000, int level = 3) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  Bytes frame(ZSTD_compressBound(raw.size()) + 1024);
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  auto step = [&](ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
    const std::size_t left = ZSTD_compressStream2(ctx.get(), &output, &input, mode);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    return left;
  };
  for (std::size_t start = 0; start < raw.size(); start += piece) {
    const ByteView part = raw.subspan(start, std::min(piece, raw.size() - start));
    ZSTD_inBuffer input{part.data(), part.size(), 0};
    while (input.pos < input.size) step(input, ZSTD_e_continue);
  }
  ZSTD_inBuffer nothing{nullptr, 0, 0};
  while (step(nothing, ZSTD_e_end) != 0) {
  }
  frame.resize(output.pos);
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != ZSTD_CONTENTSIZE_UNKNOWN) {
    throw std::logic_error("a streamed frame declared its content size");
  }
  return frame;
}

// `raw` cut into consecutive chunks of `frame_bytes` (all of it in one frame when 0), each chunk a
// streamed frame, concatenated in order.
inline Bytes streamed_frames(ByteView raw, std::size_t frame_bytes = 0) {
  if (frame_bytes == 0) frame_bytes = std::max<std::size_t>(raw.size(), 1);
  Bytes all;
  std::size_t start = 0;
  do {
    const Bytes frame = streamed_frame(raw.subspan(start, std::min(frame_bytes, raw.size() - start)));
    all.insert(all.end(), frame.begin(), frame.end());
    start += frame_bytes;
  } while (start < raw.size());
  return all;
}

}  // namespace tarnwick::testing
