#include "codec/compression.h"

#include <oneapi/tbb/parallel_invoke.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

TarnwickError stored_bytes_end(std::uint64_t at, std::uint64_t size) {
  return TarnwickError::storage("stored bytes end after " + std::to_string(at) + " of " + std::to_string(size) +
                                " bytes");
}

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
  void record(std::string text) { record(TarnwickError::compression(std::move(text))); }
  void record(TarnwickError error) {
    std::lock_guard lock(mutex_);
    if (happened_.load(std::memory_order_relaxed)) return;
    error_ = std::move(error);
    happened_.store(true, std::memory_order_relaxed);
  }
  std::unexpected<TarnwickError> error() const {
    std::lock_guard lock(mutex_);
    return fail(*error_);
  }

 private:
  std::atomic<bool> happened_{false};
  mutable std::mutex mutex_;
  std::optional<TarnwickError> error_;
};

// Compresses `raw` as one frame into `into` (at least ZSTD_compressBound of it long) with the
// calling thread's context; its length, or nothing once the failure is recorded.
std::optional<std::size_t> compress_frame(ByteView raw, MutableByteView into, int level, FirstFailure& failure) {
  ZSTD_CCtx* ctx = thread_compressor();
  if (ctx == nullptr) {
    failure.record("out of memory creating a zstd compression context");
    return std::nullopt;
  }
  const std::size_t written = ZSTD_compressCCtx(ctx, into.data(), into.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(written)) {
    failure.record(ZSTD_getErrorName(written));
    return std::nullopt;
  }
  return written;
}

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
    const MutableByteView slot(out.data() + slot_start[i], slot_start[i + 1] - slot_start[i]);
    if (const std::optional<std::size_t> written = compress_frame(chunk(i), slot, level, failure)) {
      compactor.finished(i, *written);
    }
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

// Hands frames on strictly in order while later frames are still being worked on: the thread
// that completes the next frame in line passes it and every completed frame after it to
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
      turn_.notify_all();
    }
    passing_ = false;
  }

  // Waits until `frame` is fewer than `lookahead` frames ahead of the next one to be passed on.
  // Every frame before it must reach `finished`, failed or not, or this waits forever; frames
  // started in order on distinct threads always let it through in the end, since the frame in
  // line never waits.
  void wait_for_turn(std::size_t frame, std::size_t lookahead) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return frame < next_ + lookahead; });
  }

 private:
  const std::function<void(std::size_t frame)> next_in_line_;
  std::mutex mutex_;
  std::condition_variable turn_;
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

// Decodes the frames in parallel, each into a buffer of its own, and passes each to `consume` as
// soon as it is done, from whichever thread decoded it.
Status decode_frames_unordered(const std::vector<Frame>& frames, const DecodedPieceSink& consume) {
  FrameBuffers buffers;
  FirstFailure failure;
  parallel_in_order(frames.size(), [&](std::size_t i) {
    if (failure.happened()) return;
    Bytes decoded;
    try {
      decoded = buffers.acquire(static_cast<std::size_t>(frames[i].content_size));
    } catch (const std::bad_alloc&) {
      return failure.record("out of memory");
    }
    if (frames[i].content_size != 0) decode_frame(frames[i], decoded.data(), failure);
    if (!failure.happened()) consume(frames[i].content_start, decoded);
    buffers.release(std::move(decoded));
  });
  if (failure.happened()) return failure.error();
  return {};
}

// Decodes a window's complete frames.
using WindowDecoder = std::function<Status(const std::vector<Frame>& frames)>;

// Reads `stored` a window at a time and hands each window's complete frames, placed by their
// offset in the decoded whole, to `decode`, while the next window is read (and hashed) beside it;
// a frame cut by the window's end is carried over to the next. At most `max_size` decoded bytes
// are accepted. The number of bytes decoded.
class WindowedFrames {
 public:
  WindowedFrames(const StoredWindows& stored, std::uint64_t max_size) : stored_(stored), max_size_(max_size) {}

  Result<std::uint64_t> run(const WindowDecoder& decode) {
    Bytes current, next;
    current.resize(std::max<std::size_t>(stored_.window_bytes, 1));
    TW_ASSIGN_OR_RETURN(std::size_t held, fill(current, 0));
    while (held != 0) {
      std::vector<Frame> frames;
      TW_ASSIGN_OR_RETURN(const std::size_t complete, complete_frames(ByteView(current).first(held), frames));
      if (frames.empty()) {
        // One frame is longer than the window: the window grows until it holds the frame.
        current.resize(current.size() * 2);
        TW_ASSIGN_OR_RETURN(held, fill(current, held));
        continue;
      }
      next.resize(current.size());
      Result<std::size_t> next_held = std::size_t{0};
      Status decoded;
      run_in_pool([&] {
        HandOff hand_off;
        hand_off.publish();
        oneapi::tbb::parallel_invoke(
            [&] {
              hand_off.receive();
              const std::size_t carried = held - complete;
              std::memcpy(next.data(), current.data() + complete, carried);
              next_held = fill(next, carried);
              hand_off.publish();
            },
            [&] {
              hand_off.receive();
              decoded = decode(frames);
              hand_off.publish();
            });
        hand_off.receive();
      });
      TW_RETURN_IF_ERROR(decoded);
      TW_ASSIGN_OR_RETURN(held, next_held);
      std::swap(current, next);
    }
    return produced_;
  }

 private:
  // Reads on after the `kept` bytes at the front of `buffer` until it is full or the stored bytes
  // end; the bytes it now holds.
  Result<std::size_t> fill(Bytes& buffer, std::size_t kept) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - kept, stored_.size - read_to_));
    if (want == 0) return kept;
    const MutableByteView into = MutableByteView(buffer).subspan(kept, want);
    TW_ASSIGN_OR_RETURN(const std::size_t got, stored_.read(read_to_, into));
    if (got != want) return fail(stored_bytes_end(read_to_ + got, stored_.size));
    if (stored_.hasher) stored_.hasher->update(into);
    read_to_ += got;
    return kept + got;
  }

  // The complete frames at the start of `window`, appended to `frames`; the bytes they take.
  Result<std::size_t> complete_frames(ByteView window, std::vector<Frame>& frames) {
    std::size_t at = 0;
    while (at < window.size()) {
      const ByteView rest = window.subspan(at);
      const std::size_t frame_bytes = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
      if (ZSTD_isError(frame_bytes)) {
        const bool cut_by_window = ZSTD_getErrorCode(frame_bytes) == ZSTD_error_srcSize_wrong;
        if (cut_by_window && read_to_ < stored_.size) break;
        if (cut_by_window) return fail(TarnwickError::compression("input ends inside a zstd frame"));
        return fail(TarnwickError::compression(ZSTD_getErrorName(frame_bytes)));
      }
      const unsigned long long content = ZSTD_getFrameContentSize(rest.data(), rest.size());
      if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
        return fail(TarnwickError::compression("a zstd frame that does not declare its size cannot be read in windows"));
      }
      if (content > max_size_ - produced_) return fail(too_large(max_size_));
      frames.push_back({rest.first(frame_bytes), produced_, content});
      produced_ += content;
      at += frame_bytes;
    }
    return at;
  }

  const StoredWindows& stored_;
  const std::uint64_t max_size_;
  std::uint64_t read_to_ = 0;    // stored bytes read so far
  std::uint64_t produced_ = 0;   // decoded size of the frames handed out so far
};

// Stored bytes that are the raw bytes (None compression), read a window at a time into the pieces
// `into` gives for each offset and length.
Result<std::size_t> read_windows_raw(const StoredWindows& stored, std::uint64_t max_size,
                                     const std::function<MutableByteView(std::size_t offset, std::size_t size)>& into,
                                     const DecodedPieceSink& consume) {
  if (stored.size > max_size) return fail(too_large(max_size));
  const auto total = static_cast<std::size_t>(stored.size);
  const std::size_t window = std::max<std::size_t>(stored.window_bytes, 1);
  for (std::size_t offset = 0; offset < total; offset += window) {
    const MutableByteView piece = into(offset, std::min(window, total - offset));
    TW_ASSIGN_OR_RETURN(const std::size_t got, stored.read(offset, piece));
    if (got != piece.size()) return fail(stored_bytes_end(offset + got, total));
    if (stored.hasher) stored.hasher->update(piece);
    consume(offset, piece);
  }
  return total;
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

Result<std::uint64_t> compress_to(std::size_t raw_size, const RawPieceSource& source,
                                  const CompressionAlgo& compression, const StoredPieceSink& consume) {
  try {
    const bool none = compression.kind == CompressionAlgo::Kind::None;
    std::size_t frames = (raw_size + kFrameRawBytes - 1) / kFrameRawBytes;
    if (!none) frames = std::max<std::size_t>(frames, 1);  // as compress: empty input is one empty frame
    FrameBuffers raw_buffers, stored_buffers;
    std::vector<Bytes> raw(frames), stored(frames);
    std::vector<ByteView> ready(frames);
    FirstFailure failure;
    std::uint64_t total = 0;
    InOrderFrames in_order(frames, [&](std::size_t i) {
      if (!failure.happened()) {
        if (Status passed = consume(ready[i]); !passed) failure.record(std::move(passed).error());
        total += ready[i].size();
      }
      raw_buffers.release(std::move(raw[i]));
      stored_buffers.release(std::move(stored[i]));
    });
    // Makes frame i ready to pass on, or records why it cannot be.
    auto make_frame = [&](std::size_t i) {
      const std::size_t offset = i * kFrameRawBytes;
      const std::size_t size = std::min(kFrameRawBytes, raw_size - offset);
      raw[i] = raw_buffers.acquire(size);
      const ByteView piece = source(offset, size, raw[i]);
      if (piece.size() != size) programming_error("a raw piece source must give the size asked for");
      if (none) {
        ready[i] = piece;
        return;
      }
      stored[i] = stored_buffers.acquire(ZSTD_compressBound(size));
      if (const std::optional<std::size_t> written = compress_frame(piece, stored[i], compression.level, failure)) {
        stored[i].resize(*written);
        ready[i] = stored[i];
      }
    };
    parallel_in_order(frames, [&](std::size_t i) {
      const auto threads = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
      in_order.wait_for_turn(i, 2 * threads);
      if (!failure.happened()) {
        try {
          make_frame(i);
        } catch (const std::bad_alloc&) {
          failure.record("out of memory");
        }
      }
      in_order.finished(i);  // failed or not: the frames waiting for their turn must get it
    });
    if (failure.happened()) return failure.error();
    return total;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<std::size_t> decompress_windows_into(const StoredWindows& stored, const CompressionAlgo& compression,
                                            MutableByteView out, Hasher* raw_hasher) {
  try {
    if (compression.kind == CompressionAlgo::Kind::None) {
      return read_windows_raw(
          stored, out.size(), [&](std::size_t offset, std::size_t size) { return out.subspan(offset, size); },
          [&](std::size_t, ByteView piece) {
            if (raw_hasher) raw_hasher->update(piece);
          });
    }
    WindowedFrames windows(stored, out.size());
    TW_ASSIGN_OR_RETURN(const std::uint64_t produced, windows.run([&](const std::vector<Frame>& frames) {
      return decode_frames_into(frames, out.data(), raw_hasher);
    }));
    return static_cast<std::size_t>(produced);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
}

Result<std::size_t> decompress_windows_to(const StoredWindows& stored, const CompressionAlgo& compression,
                                          std::uint64_t max_size, const DecodedPieceSink& consume, PieceOrder order) {
  try {
    if (compression.kind == CompressionAlgo::Kind::None) {
      Bytes buffer;
      return read_windows_raw(
          stored, max_size,
          [&](std::size_t, std::size_t size) {
            buffer.resize(size);
            return MutableByteView(buffer);
          },
          consume);
    }
    WindowedFrames windows(stored, max_size);
    TW_ASSIGN_OR_RETURN(const std::uint64_t produced, windows.run([&](const std::vector<Frame>& frames) {
      return order == PieceOrder::InOrder ? decode_frames_to(frames, consume) : decode_frames_unordered(frames, consume);
    }));
    return static_cast<std::size_t>(produced);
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
