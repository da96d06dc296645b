#include "codec/compression.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "codec/buffers.h"
#include "codec/hash.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

// The output a streaming decode produces per call.
constexpr std::size_t kStreamStepBytes = 8192;

TarnwickError out_of_memory() { return TarnwickError::compression("out of memory"); }

TarnwickError too_large(std::uint64_t max_size) {
  return TarnwickError::compression("decompressed size exceeds the expected " + std::to_string(max_size) + " bytes");
}

// One zstd context of each kind per thread, reused across calls so that each frame does not
// allocate and set up a fresh workspace (zstd itself shrinks a workspace that a high level left
// oversized once it stays unused).
ZSTD_CCtx* thread_compressor() {
  struct Free {
    void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
  };
  thread_local std::unique_ptr<ZSTD_CCtx, Free> ctx{ZSTD_createCCtx()};
  return ctx.get();
}

ZSTD_DCtx* thread_decompressor() {
  struct Free {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
  };
  thread_local std::unique_ptr<ZSTD_DCtx, Free> ctx{ZSTD_createDCtx()};
  return ctx.get();
}

// The first failure of a parallel loop; once set, units not yet started skip their work.
class FirstFailure {
 public:
  bool happened() const { return happened_.load(std::memory_order_relaxed); }
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    if (happened_.load(std::memory_order_relaxed)) return;
    text_ = std::move(text);
    happened_.store(true, std::memory_order_relaxed);
  }
  std::unexpected<TarnwickError> error() const { return fail(TarnwickError::compression(text_)); }

 private:
  std::atomic<bool> happened_{false};
  std::mutex mutex_;
  std::string text_;
};

// Moves compressed frames from their worst-case slots down to their final places while later
// frames are still being compressed, so that little of the moving is left once the last frame
// is done. Frames move strictly in order, one mover at a time: a frame's final place can overlap
// only the slots of frames before it, which have already moved, never a slot still being written.
class FrameCompactor {
 public:
  FrameCompactor(std::byte* buffer, const std::vector<std::size_t>& slot_start)
      : buffer_(buffer),
        slot_start_(slot_start),
        size_(slot_start.size() - 1, 0),
        done_(slot_start.size() - 1, false) {}

  // Records that `frame` was compressed to `size` bytes; the caller may then move it and any
  // frames after it that are done.
  void finished(std::size_t frame, std::size_t size) {
    std::unique_lock lock(mutex_);
    size_[frame] = size;
    done_[frame] = true;
    if (moving_) return;  // the current mover will pick this frame up
    moving_ = true;
    while (next_ < done_.size() && done_[next_]) {
      const std::size_t from = slot_start_[next_], to = end_, length = size_[next_];
      lock.unlock();
      if (to != from) std::memmove(buffer_ + to, buffer_ + from, length);
      lock.lock();
      end_ += length;
      ++next_;
    }
    moving_ = false;
  }

  // The length of the compacted frames, once every frame has finished.
  std::size_t end() const { return end_; }

 private:
  std::byte* const buffer_;
  const std::vector<std::size_t>& slot_start_;
  std::mutex mutex_;
  std::vector<std::size_t> size_;
  std::vector<bool> done_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool moving_ = false;
};

// Compresses chunk i of `raw` into slot i of one buffer sized for the worst case of every
// chunk, moving the frames together as they finish.
Result<Bytes> compress_frames(ByteView raw, int level) {
  const std::size_t frames = std::max<std::size_t>(1, (raw.size() + kFrameRawBytes - 1) / kFrameRawBytes);
  auto chunk = [&](std::size_t i) {
    const std::size_t start = i * kFrameRawBytes;
    return raw.subspan(start, std::min(kFrameRawBytes, raw.size() - start));
  };
  std::vector<std::size_t> slot_start(frames + 1, 0);
  for (std::size_t i = 0; i < frames; ++i) slot_start[i + 1] = slot_start[i] + ZSTD_compressBound(chunk(i).size());
  TW_ASSIGN_OR_RETURN(Bytes out, allocate_bytes(slot_start[frames]));

  FrameCompactor compactor(out.data(), slot_start);
  FirstFailure failure;
  parallel_for(frames, [&](std::size_t i) {
    if (failure.happened()) return;
    ZSTD_CCtx* ctx = thread_compressor();
    if (ctx == nullptr) return failure.record("out of memory creating a zstd compression context");
    const ByteView source = chunk(i);
    const std::size_t written = ZSTD_compressCCtx(ctx, out.data() + slot_start[i], slot_start[i + 1] - slot_start[i],
                                                  source.data(), source.size(), level);
    if (ZSTD_isError(written)) return failure.record(ZSTD_getErrorName(written));
    compactor.finished(i, written);
  });
  if (failure.happened()) return failure.error();

  out.resize(compactor.end());
  // Well-compressible data would otherwise keep up to its raw size reserved for as long as the
  // stored bytes live; copying what is left is cheap exactly when that waste is large.
  if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
  return out;
}

struct Frame {
  ByteView stored;
  std::uint64_t content_start;
  std::uint64_t content_size;
};

// The frames of `stored` with their places in the output when they tile it exactly and all
// declare their content size; nothing otherwise. `total` receives the sum of the declared sizes,
// saturated at the largest 64-bit value.
std::optional<std::vector<Frame>> declared_frames(ByteView stored, std::uint64_t& total) {
  std::vector<Frame> frames;
  total = 0;
  while (!stored.empty()) {
    const std::size_t frame_bytes = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (ZSTD_isError(frame_bytes) || frame_bytes > stored.size()) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    frames.push_back({stored.first(frame_bytes), total, content});
    total = content > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + content;
    stored = stored.subspan(frame_bytes);
  }
  return frames;
}

// Hands decoded frames on strictly in order while later frames are still being decoded: the
// thread that completes the next frame in line passes it and every completed frame after it to
// `next_in_line`, one thread at a time; a frame completed meanwhile is left to that thread.
class InOrderFrames {
 public:
  InOrderFrames(std::size_t frames, std::function<void(std::size_t frame)> next_in_line)
      : next_in_line_(std::move(next_in_line)), done_(frames, false) {}

  void finished(std::size_t frame) {
    std::unique_lock lock(mutex_);
    done_[frame] = true;
    if (passing_) return;
    passing_ = true;
    while (next_ < done_.size() && done_[next_]) {
      const std::size_t in_line = next_;
      lock.unlock();
      next_in_line_(in_line);
      lock.lock();
      ++next_;
    }
    passing_ = false;
  }

 private:
  const std::function<void(std::size_t frame)> next_in_line_;
  std::mutex mutex_;
  std::vector<bool> done_;
  std::size_t next_ = 0;
  bool passing_ = false;
};

// Decodes one frame into `into`, which holds exactly its declared size.
void decode_frame(const Frame& frame, std::byte* into, FirstFailure& failure) {
  ZSTD_DCtx* ctx = thread_decompressor();
  if (ctx == nullptr) return failure.record("out of memory creating a zstd decompression context");
  const std::size_t produced = ZSTD_decompressDCtx(ctx, into, frame.content_size, frame.stored.data(), frame.stored.size());
  if (ZSTD_isError(produced)) return failure.record(ZSTD_getErrorName(produced));
  if (produced != frame.content_size) {
    failure.record("frame decompressed to " + std::to_string(produced) + " bytes, expected " +
                   std::to_string(frame.content_size));
  }
}

// Decodes every frame straight into its own slice of `out`, which holds their declared sizes, in
// parallel, frames started in order; with a hasher, hashes the frames in order as they complete.
Status decode_frames_into(const std::vector<Frame>& frames, std::byte* out, Hasher* hasher) {
  std::optional<InOrderFrames> in_order;
  if (hasher) {
    in_order.emplace(frames.size(), [&](std::size_t i) {
      hasher->update(ByteView(out + frames[i].content_start, frames[i].content_size));
    });
  }
  FirstFailure failure;
  parallel_in_order(frames.size(), [&](std::size_t i) {
    if (failure.happened()) return;
    if (frames[i].content_size != 0) decode_frame(frames[i], out + frames[i].content_start, failure);
    if (!failure.happened() && in_order) in_order->finished(i);
  });
  if (failure.happened()) return failure.error();
  return {};
}

// Frame-sized buffers for frames decoded ahead of their turn, reused once their frame is passed on.
class FrameBuffers {
 public:
  Bytes acquire(std::size_t size) {
    Bytes buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    buffer.resize(size);
    return buffer;
  }
  void release(Bytes buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
};

// Decodes the frames in parallel, started in order, each into a buffer of its own, and passes
// them to `consume` in order; at most about one frame per pool thread is held at a time.
Status decode_frames_to(const std::vector<Frame>& frames, const DecodedPieceSink& consume) {
  FrameBuffers buffers;
  std::vector<Bytes> decoded(frames.size());
  InOrderFrames in_order(frames.size(), [&](std::size_t i) {
    consume(frames[i].content_start, decoded[i]);
    buffers.release(std::move(decoded[i]));
  });
  FirstFailure failure;
  parallel_in_order(frames.size(), [&](std::size_t i) {
    if (failure.happened()) return;
    try {
      decoded[i] = buffers.acquire(static_cast<std::size_t>(frames[i].content_size));
    } catch (const std::bad_alloc&) {
      return failure.record("out of memory");
    }
    if (frames[i].content_size != 0) decode_frame(frames[i], decoded[i].data(), failure);
    if (!failure.happened()) in_order.finished(i);
  });
  if (failure.happened()) return failure.error();
  return {};
}

// Decodes every frame into one new buffer.
Result<Bytes> decompress_frames(const std::vector<Frame>& frames, std::uint64_t total,
                                std::optional<std::uint64_t> max_size, Hasher* hasher) {
  if (max_size && total > *max_size) return fail(too_large(*max_size));
  if (total > std::numeric_limits<std::size_t>::max()) return fail(out_of_memory());
  TW_ASSIGN_OR_RETURN(Bytes out, allocate_bytes(static_cast<std::size_t>(total)));
  TW_RETURN_IF_ERROR(decode_frames_into(frames, out.data(), hasher));
  return out;
}

// Where a streaming decode writes next: `room(produced)` gives the output space after the
// `produced` bytes decoded so far (never empty).
using StreamRoom = std::function<MutableByteView(std::size_t produced)>;

// Decodes `stored` as a stream of frames, for frames that do not declare their size or do not
// tile the input; the decoded length. At most `limit` bytes are accepted: the room given is cut
// to one byte past the limit, and that byte proves the excess. Each piece decoded goes to
// `decoded` (if set) with its offset.
Result<std::size_t> decode_stream(ByteView stored, std::uint64_t limit, const DecodedPieceSink* decoded,
                                  const StreamRoom& room) {
  ZSTD_DCtx* ctx = thread_decompressor();
  if (ctx == nullptr) return fail(TarnwickError::compression("out of memory creating a zstd decompression context"));
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  ZSTD_inBuffer input{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  while (true) {
    MutableByteView target = room(produced);
    if (limit - produced < target.size()) target = target.first(static_cast<std::size_t>(limit - produced) + 1);
    ZSTD_outBuffer output{target.data(), target.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(hint)) return fail(TarnwickError::compression(ZSTD_getErrorName(hint)));
    if (produced + output.pos > limit) return fail(too_large(limit));
    if (decoded && output.pos != 0) (*decoded)(produced, target.first(output.pos));
    produced += output.pos;
    if (input.pos == input.size) {
      // A zero hint says the last frame is complete and flushed, even when it exactly filled the
      // room given; asking again would only start looking for another frame's header.
      if (hint == 0) return produced;
      // Output room left unused with the input gone: the decoder is waiting for more of a frame.
      if (output.pos < output.size) return fail(TarnwickError::compression("input ends inside a zstd frame"));
    }
  }
}

// decode_stream into a buffer that grows geometrically.
Result<Bytes> decompress_stream(ByteView stored, std::optional<std::uint64_t> max_size, Hasher* hasher) {
  Bytes out;
  const std::uint64_t limit = max_size.value_or(std::numeric_limits<std::uint64_t>::max() - 1);
  const DecodedPieceSink hash = [&](std::size_t, ByteView piece) { hasher->update(piece); };
  TW_ASSIGN_OR_RETURN(const std::size_t produced, decode_stream(stored, limit, hasher ? &hash : nullptr,
                                                                [&](std::size_t produced) {
                        std::size_t room = std::max(kStreamStepBytes, produced);
                        if (limit - produced < room) room = static_cast<std::size_t>(limit - produced) + 1;
                        out.resize(produced + room);
                        return MutableByteView(out).subspan(produced);
                      }));
  out.resize(produced);
  return out;
}

// decode_stream into `out`; once `out` is full the decoder is driven on into a one-byte spill,
// which stays empty unless the frames hold more.
Result<std::size_t> decompress_stream_into(ByteView stored, MutableByteView out, Hasher* hasher) {
  std::byte spill{};
  const DecodedPieceSink hash = [&](std::size_t, ByteView piece) { hasher->update(piece); };
  return decode_stream(stored, out.size(), hasher ? &hash : nullptr, [&](std::size_t produced) {
    return produced < out.size() ? out.subspan(produced) : MutableByteView(&spill, 1);
  });
}

Result<Bytes> decompress_zstd(ByteView stored, std::optional<std::uint64_t> max_size, Hasher* hasher) {
  std::uint64_t total = 0;
  if (auto frames = declared_frames(stored, total)) return decompress_frames(*frames, total, max_size, hasher);
  return decompress_stream(stored, max_size, hasher);
}

// decompress into a new buffer, with an optional hasher of the decoded bytes.
Result<Bytes> decompress_to_bytes(ByteView stored, const CompressionAlgo& compression,
                                  std::optional<std::uint64_t> max_size, Hasher* hasher) {
  try {
    if (stored.empty()) return Bytes{};
    if (compression.kind == CompressionAlgo::Kind::None) {
      if (max_size && stored.size() > *max_size) return fail(too_large(*max_size));
      if (hasher) hasher->update(stored);
      return copy_bytes(stored);
    }
    return decompress_zstd(stored, max_size, hasher);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

// decode_stream through one frame-sized buffer, each piece passed on as it is decoded.
Result<std::size_t> decompress_stream_to(ByteView stored, std::uint64_t limit, const DecodedPieceSink& consume) {
  TW_ASSIGN_OR_RETURN(Bytes buffer, allocate_bytes(kFrameRawBytes));
  return decode_stream(stored, limit, &consume, [&](std::size_t) { return MutableByteView(buffer); });
}

}  // namespace

Result<Bytes> compress(ByteView raw, const CompressionAlgo& compression) {
  try {
    if (compression.kind == CompressionAlgo::Kind::None) return copy_bytes(raw);
    return compress_frames(raw, compression.level);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<Bytes> decompress(ByteView stored, const CompressionAlgo& compression, std::optional<std::uint64_t> max_size) {
  return decompress_to_bytes(stored, compression, max_size, nullptr);
}

Result<HashedBytes> decompress_hashed(ByteView stored, const CompressionAlgo& compression,
                                      std::optional<std::uint64_t> max_size) {
  try {
    Hasher hasher;
    TW_ASSIGN_OR_RETURN(Bytes bytes, decompress_to_bytes(stored, compression, max_size, &hasher));
    return HashedBytes{std::move(bytes), hasher.hex()};
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<std::size_t> decompress_into(ByteView stored, const CompressionAlgo& compression, MutableByteView out,
                                    Hasher* hasher) {
  try {
    if (stored.empty()) return std::size_t{0};
    if (compression.kind == CompressionAlgo::Kind::None) {
      if (stored.size() > out.size()) return fail(too_large(out.size()));
      std::memcpy(out.data(), stored.data(), stored.size());
      if (hasher) hasher->update(stored);
      return stored.size();
    }
    std::uint64_t total = 0;
    if (auto frames = declared_frames(stored, total)) {
      if (total > out.size()) return fail(too_large(out.size()));
      TW_RETURN_IF_ERROR(decode_frames_into(*frames, out.data(), hasher));
      return static_cast<std::size_t>(total);
    }
    return decompress_stream_into(stored, out, hasher);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<std::size_t> decompress_to(ByteView stored, const CompressionAlgo& compression, std::uint64_t max_size,
                                  const DecodedPieceSink& consume) {
  try {
    if (compression.kind == CompressionAlgo::Kind::None) {
      if (stored.size() > max_size) return fail(too_large(max_size));
      for (std::size_t offset = 0; offset < stored.size(); offset += kFrameRawBytes) {
        consume(offset, stored.subspan(offset, std::min(kFrameRawBytes, stored.size() - offset)));
      }
      return stored.size();
    }
    if (stored.empty()) return std::size_t{0};
    std::uint64_t total = 0;
    if (auto frames = declared_frames(stored, total)) {
      if (total > max_size) return fail(too_large(max_size));
      TW_RETURN_IF_ERROR(decode_frames_to(*frames, consume));
      return static_cast<std::size_t>(total);
    }
    return decompress_stream_to(stored, max_size, consume);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

}  // namespace tarnwick
