// zstd compression of stored tensor bytes: large inputs become independent 4 MiB frames, so
// that one big tensor compresses and decompresses on all pool threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "formats/compression_algo.h"
#include "runtime/bytes.h"
#include "runtime/error.h"

namespace tarnwick {

class Hasher;

// The raw bytes per zstd frame; longer inputs are cut into consecutive chunks of this size.
inline constexpr std::size_t kFrameRawBytes = std::size_t{4} << 20;

// None: a copy. Zstd: one frame per 4 MiB chunk of `raw` (the last one shorter), each made by
// the one-shot compressor at the given level with its content size recorded, compressed in
// parallel on the calling thread's pool and concatenated in chunk order. A zstd failure is a
// Compression error with zstd's text (the first one recorded when several chunks fail).
[[nodiscard]] Result<Bytes> compress(ByteView raw, const CompressionAlgo& compression);

// The inverse of compress. Zstd accepts any sequence of zstd frames: when every frame declares
// its content size they are decoded in parallel straight into one buffer, else the input is
// decoded as a stream (frames written by a streaming compressor leave their size out). Empty
// input gives empty output.
//
// `max_size`, when given, is the most bytes the caller will accept (callers that know the raw
// size pass it): frames declaring more in total fail before anything is allocated, and a stream
// that decodes to more stops there, both with a Compression error. Without it the declared sizes
// are trusted up to what can be allocated. Decoding errors and failed allocations are
// Compression errors.
[[nodiscard]] Result<Bytes> decompress(ByteView stored, const CompressionAlgo& compression,
                                       std::optional<std::uint64_t> max_size = std::nullopt);

// Decoded bytes together with hash_hex of them.
struct HashedBytes {
  Bytes bytes;
  std::string hash;
};

// decompress, also hashing what it decodes. Frames decoded in parallel are hashed in order as
// soon as each one and all before it are done, by whichever pool thread completes the next one
// in line, so the hash runs beside the decoding of later frames instead of after all of them.
[[nodiscard]] Result<HashedBytes> decompress_hashed(ByteView stored, const CompressionAlgo& compression,
                                                    std::optional<std::uint64_t> max_size = std::nullopt);

// decompress straight into `out`, whose length is the most bytes accepted (as `max_size`
// above); the number of bytes decoded, which the caller compares with what it expected. Frames
// declaring more than `out` holds fail before anything is written. With a hasher, the decoded
// bytes are fed to it in order, frames decoded in parallel as decompress_hashed hashes them.
// Errors as decompress's; on an error `out` and the hasher hold no meaningful state.
[[nodiscard]] Result<std::size_t> decompress_into(ByteView stored, const CompressionAlgo& compression,
                                                  MutableByteView out, Hasher* hasher = nullptr);

// Receives decoded bytes piece by piece, in order: `offset` is where `piece` starts in the
// decoded whole. The piece is valid only during the call.
using DecodedPieceSink = std::function<void(std::size_t offset, ByteView piece)>;

// decompress handed to `consume` in pieces of at most one frame (kFrameRawBytes for None), in
// order and one call at a time, without the whole ever being held: frames that declare their
// size are decoded in parallel, started in order, each into a buffer of its own that is passed
// on as soon as it and every frame before it are done, so that the consumer works on bytes still
// in cache beside the decoding of later frames. At most `max_size` bytes are accepted (as
// decompress's). The number of bytes decoded; errors as decompress's, after which the pieces
// passed on are meaningless.
[[nodiscard]] Result<std::size_t> decompress_to(ByteView stored, const CompressionAlgo& compression,
                                                std::uint64_t max_size, const DecodedPieceSink& consume);

// Gives the raw bytes of one frame, `size` bytes from `offset` of the raw whole: a view of them
// where they already are, or `buffer` (the calling thread's own until the frame is compressed)
// filled with them and viewed. Called from several pool threads at once.
using RawPieceSource = std::function<ByteView(std::size_t offset, std::size_t size, Bytes& buffer)>;

// Receives stored bytes in order; an error it returns stops the work and is passed on as it is.
using StoredPieceSink = std::function<Status(ByteView piece)>;

// compress of the `raw_size` raw bytes that `source` gives, without the raw or the stored whole
// ever being held: each frame is made from its piece and handed to `consume` in order, one call
// at a time. The pieces passed on, back to back, are byte for byte what compress returns. Frames
// are compressed in parallel, started in order, and at most twice the pool's threads ahead of
// the one being passed on, so a slow consumer holds back the compression instead of piling
// frames up. The number of stored bytes passed on; on an error, what was passed is meaningless.
[[nodiscard]] Result<std::uint64_t> compress_to(std::size_t raw_size, const RawPieceSource& source,
                                                const CompressionAlgo& compression, const StoredPieceSink& consume);

// Reads stored bytes from `offset` into `into`: the number read, fewer only where they end.
using StoredReader = std::function<Result<std::size_t>(std::uint64_t offset, MutableByteView into)>;

// Stored bytes that are read a window at a time instead of whole: `size` bytes in all, through
// `read`, about `window_bytes` at a time (more when one frame is longer). With a hasher, every
// stored byte is fed to it in order as it is read.
struct StoredWindows {
  std::uint64_t size = 0;
  StoredReader read;
  std::size_t window_bytes = std::size_t{32} << 20;
  Hasher* hasher = nullptr;
};

// The order in which decoded pieces may reach the consumer.
enum class PieceOrder {
  InOrder,   // one call at a time, by offset
  AnyOrder,  // as frames complete, from several threads at once
};

// decompress_into of stored bytes read a window at a time, so that only about two windows of them
// are held: each window's frames are decoded in parallel straight into `out` while the next
// window is read. With a raw hasher, the decoded bytes are fed to it in order. Zstd frames must
// declare their size (every frame compress writes does); one that does not is a Compression
// error. A window shorter than `read` promised is a Storage error. Errors otherwise as
// decompress_into's.
[[nodiscard]] Result<std::size_t> decompress_windows_into(const StoredWindows& stored,
                                                          const CompressionAlgo& compression, MutableByteView out,
                                                          Hasher* raw_hasher = nullptr);

// decompress_to of stored bytes read a window at a time, as decompress_windows_into reads them;
// pieces reach `consume` in the order asked for.
[[nodiscard]] Result<std::size_t> decompress_windows_to(const StoredWindows& stored, const CompressionAlgo& compression,
                                                        std::uint64_t max_size, const DecodedPieceSink& consume,
                                                        PieceOrder order);

}  // namespace tarnwick
