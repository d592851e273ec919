// Inflates a gzip-coded answer body as it arrives: the member's framing is read and checked
// here, the deflate data between header and trailer goes through Beast's inflate stream.
#pragma once

#include <array>
#include <boost/crc.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace boost::beast::zlib {
class inflate_stream;
}

/// Inflates one gzip member fed in pieces of any size (as the answer arrives), checking its
/// header, its header checksum when it has one, its CRC-32 and its length. Failures are our own
/// texts ("gzip: not a gzip stream", "gzip: corrupt deflate data", "gzip: checksum mismatch",
/// "gzip: length mismatch", "gzip: data after the end of the stream"), never a library's. Any
/// byte after the member, a second member included, is refused: an answer's body is one member.
/// Once failed, it stays failed with the same text.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Appends to `out` what `bytes` inflate to.
  Result<void> feed(std::string_view bytes, std::string& out);
  /// At the end of the body: fails unless the member ended, its trailer checked ("gzip: the
  /// stream is cut short").
  Result<void> finish() const;

 private:
  enum class Stage : std::uint8_t {
    fixedHeader,
    extraLength,
    extra,
    name,
    comment,
    headerCrc,
    deflate,
    trailer,
    ended,
    failed
  };

  Result<void> readHeader(std::string_view& bytes);
  Result<void> inflate(std::string_view& bytes, std::string& out);
  Result<void> readTrailer(std::string_view& bytes);
  Stage stageAfter(Stage done) const;
  bool gather(std::string_view& bytes, std::size_t size);
  void rememberTaken(std::string_view taken);
  Result<void> failWith(std::string_view text);

  Stage stage_ = Stage::fixedHeader;
  std::string failure_;
  // A fixed-size field (the 10-byte header, XLEN, the header CRC, the trailer) as it arrives.
  std::array<unsigned char, 10> field_{};
  std::size_t fieldHave_ = 0;
  unsigned char flags_ = 0;
  std::size_t extraLeft_ = 0;
  boost::crc_32_type headerCrc_;
  boost::crc_32_type dataCrc_;
  std::uint32_t dataLength_ = 0;  // modulo 2^32, as the trailer's ISIZE holds it
  // The last bytes the inflate stream took: at the end of the deflate data it may hold the
  // first bytes of the trailer.
  std::string lastTaken_;
  // On the heap: the stream points into its own tables, so it must not move with the decoder.
  std::unique_ptr<boost::beast::zlib::inflate_stream> inflate_;
};
