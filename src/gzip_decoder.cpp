// The gzip member's framing, read a byte at a time where it must be (any field may be split
// between two pieces), around Beast's raw inflate stream.
#include "gzip_decoder.h"

#include <algorithm>
#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

namespace {

namespace zlib = boost::beast::zlib;

constexpr std::string_view kNotGzip = "gzip: not a gzip stream";
constexpr std::string_view kCorrupt = "gzip: corrupt deflate data";
constexpr std::string_view kChecksumMismatch = "gzip: checksum mismatch";
constexpr std::string_view kLengthMismatch = "gzip: length mismatch";
constexpr std::string_view kDataAfterEnd = "gzip: data after the end of the stream";
constexpr std::string_view kCutShort = "gzip: the stream is cut short";

// The fixed header: ID1, ID2, CM (8 is deflate), FLG, MTIME (4), XFL, OS.
constexpr std::size_t kFixedHeaderSize = 10;
constexpr std::array<unsigned char, 3> kMagicAndDeflate = {0x1f, 0x8b, 8};
constexpr unsigned char kHeaderCrcFlag = 0x02;
constexpr unsigned char kExtraFlag = 0x04;
constexpr unsigned char kNameFlag = 0x08;
constexpr unsigned char kCommentFlag = 0x10;
constexpr unsigned char kReservedFlags = 0xe0;  // must be zero
constexpr std::size_t kTrailerSize = 8;         // CRC-32, then ISIZE

// Inflated output goes through a buffer of this size on its way to the caller's string, so the
// string grows by appending (amortised) and never by zero-filled room that may go unused.
constexpr std::size_t kChunkSize = std::size_t{16} * 1024;

// The inflate stream reports in `data_type` how many bits it holds beyond those it used, below
// its flag of 64: so at most 7 whole bytes that it took from the input.
constexpr std::size_t kMostBytesHeld = 7;

// Whether the first `have` bytes of the fixed header can start a gzip member of ours.
bool startsMember(const std::array<unsigned char, 10>& header, std::size_t have) {
  for (std::size_t i = 0; i < std::min(have, kMagicAndDeflate.size()); ++i) {
    if (header[i] != kMagicAndDeflate[i]) return false;
  }
  return have <= 3 || (header[3] & kReservedFlags) == 0;
}

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

GzipDecoder::GzipDecoder() : inflate_(std::make_unique<zlib::inflate_stream>()) {}
GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

Result<void> GzipDecoder::feed(std::string_view bytes, std::string& out) {
  if (stage_ == Stage::failed) return fail(failure_);
  while (!bytes.empty()) {
    Result<void> step;
    switch (stage_) {
      case Stage::deflate:
        step = inflate(bytes, out);
        break;
      case Stage::trailer:
        step = readTrailer(bytes);
        break;
      case Stage::ended:
        step = failWith(kDataAfterEnd);
        break;
      default:
        step = readHeader(bytes);
        break;
    }
    if (!step) return step;
  }
  return {};
}

Result<void> GzipDecoder::finish() const {
  if (stage_ == Stage::ended) return {};
  if (stage_ == Stage::failed) return fail(failure_);
  return fail(std::string(kCutShort));
}

// Takes one step through the header's fields, consuming at least one byte.
Result<void> GzipDecoder::readHeader(std::string_view& bytes) {
  std::string_view before = bytes;
  switch (stage_) {
    case Stage::fixedHeader: {
      bool complete = gather(bytes, kFixedHeaderSize);
      if (!startsMember(field_, fieldHave_)) return failWith(kNotGzip);
      if (complete) {
        flags_ = field_[3];
        fieldHave_ = 0;
        stage_ = stageAfter(Stage::fixedHeader);
      }
      break;
    }
    case Stage::extraLength:
      if (gather(bytes, 2)) {
        extraLeft_ = littleEndian(field_.data(), 2);
        fieldHave_ = 0;
        stage_ = extraLeft_ > 0 ? Stage::extra : stageAfter(Stage::extra);
      }
      break;
    case Stage::extra: {
      std::size_t skipped = std::min(extraLeft_, bytes.size());
      bytes.remove_prefix(skipped);
      extraLeft_ -= skipped;
      if (extraLeft_ == 0) stage_ = stageAfter(Stage::extra);
      break;
    }
    case Stage::name:
    case Stage::comment: {
      // Both run up to and including a zero byte.
      std::size_t zero = bytes.find('\0');
      bytes.remove_prefix(zero == std::string_view::npos ? bytes.size() : zero + 1);
      if (zero != std::string_view::npos) stage_ = stageAfter(stage_);
      break;
    }
    case Stage::headerCrc:
      // The low 16 bits of the CRC-32 of every header byte before this field.
      if (gather(bytes, 2)) {
        if (littleEndian(field_.data(), 2) != (headerCrc_.checksum() & 0xffffU)) {
          return failWith(kChecksumMismatch);
        }
        fieldHave_ = 0;
        stage_ = Stage::deflate;
      }
      return {};
    default:
      break;
  }
  headerCrc_.process_bytes(before.data(), before.size() - bytes.size());
  return {};
}

// The optional fields follow the fixed header in this order, each there when its flag is set.
GzipDecoder::Stage GzipDecoder::stageAfter(Stage done) const {
  if (done < Stage::extraLength && (flags_ & kExtraFlag) != 0) return Stage::extraLength;
  if (done < Stage::name && (flags_ & kNameFlag) != 0) return Stage::name;
  if (done < Stage::comment && (flags_ & kCommentFlag) != 0) return Stage::comment;
  if (done < Stage::headerCrc && (flags_ & kHeaderCrcFlag) != 0) return Stage::headerCrc;
  return Stage::deflate;
}

Result<void> GzipDecoder::inflate(std::string_view& bytes, std::string& out) {
  std::array<char, kChunkSize> chunk;
  for (;;) {
    zlib::z_params stream;
    stream.next_in = bytes.data();
    stream.avail_in = bytes.size();
    stream.next_out = chunk.data();
    stream.avail_out = chunk.size();
    boost::system::error_code ec;
    inflate_->write(stream, zlib::Flush::none, ec);

    std::size_t taken = bytes.size() - stream.avail_in;
    rememberTaken(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    std::size_t made = chunk.size() - stream.avail_out;
    dataCrc_.process_bytes(chunk.data(), made);
    dataLength_ += static_cast<std::uint32_t>(made);
    out.append(chunk.data(), made);

    if (ec == zlib::error::end_of_stream) {
      // The stream may have read a byte or two of the trailer ahead into its bit buffer: the
      // whole bytes among the bits it did not use are the trailer's first.
      std::size_t held = (static_cast<unsigned>(stream.data_type) & 63U) / 8;
      if (held > lastTaken_.size()) return failWith(kCorrupt);
      std::copy(lastTaken_.end() - static_cast<std::ptrdiff_t>(held), lastTaken_.end(),
                field_.begin());
      fieldHave_ = held;
      stage_ = Stage::trailer;
      inflate_.reset();  // its window is no longer needed
      return readTrailer(bytes);
    }
    // need_buffers only says that no progress was made: fine once the input is used up, but
    // with input and room both there it would loop for ever.
    if (ec && (ec != zlib::error::need_buffers || !bytes.empty())) return failWith(kCorrupt);
    if (bytes.empty() && stream.avail_out != 0) return {};
  }
}

// Each half of the trailer is checked as soon as it is there.
Result<void> GzipDecoder::readTrailer(std::string_view& bytes) {
  bool complete = gather(bytes, kTrailerSize);
  if (fieldHave_ >= 4 && littleEndian(field_.data(), 4) != dataCrc_.checksum()) {
    return failWith(kChecksumMismatch);
  }
  if (!complete) return {};
  if (littleEndian(field_.data() + 4, 4) != dataLength_) return failWith(kLengthMismatch);
  stage_ = Stage::ended;
  return {};
}

// Moves bytes into field_ until it holds `size`; says whether it does.
bool GzipDecoder::gather(std::string_view& bytes, std::size_t size) {
  std::size_t moved = std::min(size - fieldHave_, bytes.size());
  std::copy_n(bytes.begin(), moved, field_.begin() + static_cast<std::ptrdiff_t>(fieldHave_));
  fieldHave_ += moved;
  bytes.remove_prefix(moved);
  return fieldHave_ == size;
}

void GzipDecoder::rememberTaken(std::string_view taken) {
  lastTaken_.append(taken.substr(taken.size() - std::min(taken.size(), kMostBytesHeld)));
  if (lastTaken_.size() > kMostBytesHeld) lastTaken_.erase(0, lastTaken_.size() - kMostBytesHeld);
}

Result<void> GzipDecoder::failWith(std::string_view text) {
  stage_ = Stage::failed;
  failure_ = text;
  return fail(failure_);
}
