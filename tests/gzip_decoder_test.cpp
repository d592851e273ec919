/*
 * Runs GzipDecoder over sound and broken gzip streams and compares the inflated text or the exact
 * error text. Streams come from gzip(), from member(), which rebuilds the header with optional
 * fields, or from bytes written out by hand. decode() and decodeSplit() drive a fresh decoder
 * through feed() and then finish(), and hand back the first error from either. The table tests run
 * each stream through several cuttings, since the outcome must not depend on where the input is
 * divided. The last two tests call the decoder directly, because they check what it keeps after a
 * failure and across a move.
 */
#include "gzip_decoder.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "fake_messages_api.h"

namespace {

using namespace std::string_view_literals;

// As a piece size this exceeds any stream here, so decode() makes a single feed: substr() and
// std::min both clamp it to the bytes that are left.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Bits of the flag byte, the fourth byte of a gzip header. Together they make 0x1f; the three bits
// above are reserved, and RefusesBrokenMembers sets two of them.
constexpr unsigned char kText = 0x01;
constexpr unsigned char kHeaderCrc = 0x02;
constexpr unsigned char kExtra = 0x04;
constexpr unsigned char kName = 0x08;
constexpr unsigned char kComment = 0x10;
constexpr unsigned char kEveryFlag = kText | kHeaderCrc | kExtra | kName | kComment;

// An extra field holding a zero byte, so that it cannot pass for a name's end.
constexpr std::string_view kExtraField = "AP\x02\x00hi"sv;

// `inflated` in gzip format, with the optional header fields that `flags` names; the header
// checksum, when asked for, is computed over the header before it.
std::string member(std::string_view inflated, unsigned char flags,
                   std::string_view extra = kExtraField) {
  // Counts on gzip() writing a bare ten-byte header: whatever follows byte 10 is reused unchanged
  // as deflate data and trailer. The optional fields have to be added in the order below, which
  // the format fixes.
  std::string plain = gzip(inflated);
  std::string header = plain.substr(0, 10);
  header[3] = static_cast<char>(flags);
  if ((flags & kExtra) != 0) {
    // The length goes in two bytes, low byte first: the default field's 6 bytes give 06 00.
    // Anything over 65,535 bytes would not fit.
    header += static_cast<char>(extra.size() & 0xff);
    header += static_cast<char>(extra.size() >> 8);
    header += extra;
  }
  // The sv suffix keeps the written \0, which ends the field. As a plain literal the text would be
  // appended only up to that zero, and the decoder would read on into the next field in search of
  // the end.
  if ((flags & kName) != 0) header += "answer.json\0"sv;
  if ((flags & kComment) != 0) header += "made by the tests\0"sv;
  // Has to come last, since the checksum covers the flag byte and every optional field before it.
  // It is the low 16 bits of the header's CRC-32, low byte first.
  if ((flags & kHeaderCrc) != 0) {
    boost::crc_32_type crc;
    crc.process_bytes(header.data(), header.size());
    header += static_cast<char>(crc.checksum() & 0xff);
    header += static_cast<char>((crc.checksum() >> 8) & 0xff);
  }
  return header + plain.substr(10);
}

// Inverting one bit changes the byte whatever its value, so a stream damaged this way cannot turn
// out equal to the original.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

std::string replaced(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// Feeds `bytes` in pieces of `piece` bytes, stopping at the first failure, then finishes.
Result<std::string> decode(std::string_view bytes, std::size_t piece) {
  GzipDecoder decoder;
  std::string out;
  // An empty input skips the loop, so only finish() can report it. `piece` must not be 0, or `at`
  // would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += std::min(piece, bytes.size() - at)) {
    if (auto fed = decoder.feed(bytes.substr(at, piece), out); !fed) {
      return tl::unexpected(fed.error());
    }
  }
  if (auto finished = decoder.finish(); !finished) return tl::unexpected(finished.error());
  return out;
}

// Feeds `bytes` in two pieces, split at `at`.
Result<std::string> decodeSplit(std::string_view bytes, std::size_t at) {
  GzipDecoder decoder;
  std::string out;
  // With `at` at 0 or at the full size one piece is empty, so this also checks that an empty feed
  // changes nothing. An `at` beyond the size makes substr() throw.
  for (std::string_view piece : {bytes.substr(0, at), bytes.substr(at)}) {
    if (auto fed = decoder.feed(piece, out); !fed) return tl::unexpected(fed.error());
  }
  if (auto finished = decoder.finish(); !finished) return tl::unexpected(finished.error());
  return out;
}

const std::string kSample = sampleReplyBody();

struct MemberCase {
  const char* name;
  std::string bytes;
  std::string inflated;
};

TEST(GzipDecoder, InflatesMembersFedInAnyPieces) {
  // Streams holding zero bytes are built with an explicit length, as a plain literal would end at
  // the first zero. Where a literal is broken off before "ab", the break keeps those letters from
  // being read as more digits of the hex escape.
  const MemberCase cases[] = {
      {"empty body", gzip(""), ""},
      {"sample reply", gzip(kSample), kSample},
      {"text flag", member(kSample, kText), kSample},
      {"header checksum", member(kSample, kHeaderCrc), kSample},
      {"extra field", member(kSample, kExtra), kSample},
      {"empty extra field", member(kSample, kExtra, ""), kSample},
      {"name", member(kSample, kName), kSample},
      {"comment", member(kSample, kComment), kSample},
      {"every flag", member(kSample, kEveryFlag), kSample},
      {"every flag, empty body", member("", kEveryFlag), ""},
      // Five literals of 9 bits and two of 8 put the end-of-block code at a byte's end; the
      // inflate stream, which looks 9 bits ahead for a code, has then taken a trailer byte.
      {"last code ending a byte",
       gzip("\x90\x91\x92\x93\x94"
            "ab"),
       "\x90\x91\x92\x93\x94"
       "ab"},
      // Made by another compressor, zlib: its header checksum and CRC-32 check ours.
      {"zlib: every flag, a time, level 9",
       std::string("\x1f\x8b\x08\x1f\x00\x10\x5e\x5f\x02\x03\x05\x00\x41\x50\x01\x00\x78\x72\x65"
                   "\x70\x6c\x79\x2e\x6a\x73\x6f\x6e\x00\x66\x72\x6f\x6d\x20\x74\x68\x65\x20\x66"
                   "\x61\x6b\x65\x00\xdb\x9f\xab\x56\x4a\xce\xcf\x2b\x49\xcd\x2b\x51\xb2\x8a\x8e"
                   "\xad\x05\x00\x15\x28\xa1\xef\x0e\x00\x00\x00",
                   68),
       R"({"content":[]})"},
      {"zlib: flush points between blocks",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x4a\x4c\x4a\x06\x00\x00\x00\xff\xff"
                   "\x4a\x49\x4d\x03\x00\x00\x00\xff\xff\x03\x00\xef\x39\x8e\x4b\x06\x00\x00\x00",
                   38),
       "abcdef"},
      // A stored block, then a fixed-code block whose match copies what came before it.
      {"stored and fixed blocks",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
                   "\x00\x02\x00\xfd\xff\x78\x79"
                   "\x4b\x04\x02\x00"
                   "\xe8\x96\xad\x2e\x06\x00\x00\x00",
                   29),
       "xyaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With pieces of 1, every field longer than a byte is spread over several feeds, so the
    // decoder has to keep partial fields between calls.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{64}, kWhole}) {
      SCOPED_TRACE(fmt::format("pieces of {}", piece));
      auto inflated = decode(c.bytes, piece);
      ASSERT_TRUE(inflated) << inflated.error().text;
      EXPECT_EQ(*inflated, c.inflated);
    }
    // The bound is inclusive: a stream of 68 bytes is split in 69 ways, two of them with an empty
    // side. Each split decodes the whole stream again, so the time grows with the square of the
    // length.
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      SCOPED_TRACE(fmt::format("split at {}", at));
      auto inflated = decodeSplit(c.bytes, at);
      ASSERT_TRUE(inflated) << inflated.error().text;
      EXPECT_EQ(*inflated, c.inflated);
    }
  }
}

TEST(GzipDecoder, InflatesLargeAnswers) {
  std::string large;
  for (unsigned i = 0; large.size() < 5 * 1024 * 1024; ++i) {
    // The product wraps modulo 2^32, which is well defined for unsigned: record 1 holds 9e3779b1
    // and record 2 holds 3c6ef362. The text thus keeps varying instead of repeating one record.
    large += fmt::format(R"({{"index":{},"text":"{:x}"}},)", i, i * 2654435761U);
  }
  std::string bytes = gzip(large);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{16 * 1024}, kWhole}) {
    SCOPED_TRACE(fmt::format("pieces of {}", piece));
    auto inflated = decode(bytes, piece);
    ASSERT_TRUE(inflated) << inflated.error().text;
    EXPECT_TRUE(*inflated == large);  // not EXPECT_EQ: a failure would print 5 MB twice
  }
}

struct BrokenCase {
  const char* name;
  std::string bytes;
  std::string_view error;
};

TEST(GzipDecoder, RefusesBrokenMembers) {
  const std::string sample = gzip(kSample);
  const std::string flagged = member(kSample, kEveryFlag);
  // Both streams end in the same deflate data and trailer, so the difference is the long header:
  // 10 fixed bytes, 2 + 6 of extra field, 12 of name, 18 of comment and 2 of checksum, 50 in all.
  // The cuts below rest on this layout: 14 falls inside the extra field, 22 is four bytes into the
  // name, and 49 leaves half of the checksum. Changing a field in member() moves them.
  const std::size_t flaggedHeader = flagged.size() - (sample.size() - 10);
  const std::string header = sample.substr(0, 10);
  constexpr std::string_view kNotGzip = "gzip: not a gzip stream";
  constexpr std::string_view kCorrupt = "gzip: corrupt deflate data";
  constexpr std::string_view kChecksum = "gzip: checksum mismatch";
  constexpr std::string_view kCutShort = "gzip: the stream is cut short";
  constexpr std::string_view kAfterEnd = "gzip: data after the end of the stream";
  // The trailer is the last 8 bytes: the CRC-32 from size - 8 to size - 5, then the length from
  // size - 4. Which error wins matters: a wrong CRC-32 is reported even when the length after it
  // is incomplete, and "{}" is refused as not gzip, while an empty input or a lone correct first
  // byte counts as cut short. The hand-made deflate cases carry extra bytes at the end, so that
  // running out of input is not what stops them.
  const BrokenCase cases[] = {
      {"not coded at all", kSample, kNotGzip},
      {"short, not coded", "{}", kNotGzip},
      {"second magic byte wrong", replaced(sample, 1, '\x8c'), kNotGzip},
      {"method other than deflate", replaced(sample, 2, '\x07'), kNotGzip},
      {"reserved flag 0x20", replaced(sample, 3, '\x20'), kNotGzip},
      {"reserved flag 0x80", replaced(sample, 3, '\x80'), kNotGzip},
      {"header checksum wrong", flipped(flagged, flaggedHeader - 1), kChecksum},
      {"invalid block type", header + "\xff\xff\xff\xff\xff\xff\xff\xff\xff", kCorrupt},
      {"stored length against its complement",
       header +
           std::string("\x01\x05\x00\xfb\xff"
                       "hello",
                       10) +
           std::string(8, '\0'),
       kCorrupt},
      {"distance before the start", header + "\x03\x02" + std::string(9, '\0'), kCorrupt},
      {"CRC-32 wrong", flipped(sample, sample.size() - 8), kChecksum},
      {"CRC-32 wrong, every flag", flipped(flagged, flagged.size() - 5), kChecksum},
      {"CRC-32 wrong, length cut off",
       flipped(sample, sample.size() - 5).substr(0, sample.size() - 2), kChecksum},
      {"length wrong", flipped(sample, sample.size() - 4), "gzip: length mismatch"},
      {"empty body", "", kCutShort},
      {"cut after 1 byte", sample.substr(0, 1), kCutShort},
      {"cut in the fixed header", sample.substr(0, 5), kCutShort},
      {"cut after the fixed header", sample.substr(0, 10), kCutShort},
      {"cut in the extra field", flagged.substr(0, 14), kCutShort},
      {"cut in the name", flagged.substr(0, 22), kCutShort},
      {"cut in the header checksum", flagged.substr(0, flaggedHeader - 1), kCutShort},
      {"cut after the header", flagged.substr(0, flaggedHeader), kCutShort},
      {"cut in the deflate data", sample.substr(0, sample.size() / 2), kCutShort},
      {"cut before the trailer", sample.substr(0, sample.size() - 8), kCutShort},
      {"cut in the trailer", sample.substr(0, sample.size() - 5), kCutShort},
      {"last byte missing", sample.substr(0, sample.size() - 1), kCutShort},
      {"a byte after the end", sample + "x", kAfterEnd},
      {"a zero byte after the end", sample + '\0', kAfterEnd},
      {"a second member", sample + sample, kAfterEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, kWhole}) {
      SCOPED_TRACE(fmt::format("pieces of {}", piece));
      auto inflated = decode(c.bytes, piece);
      // Ends the test if the stream was accepted, because error() may only be read from a failed
      // result.
      ASSERT_FALSE(inflated);
      EXPECT_EQ(inflated.error().text, c.error);
    }
  }
}

TEST(GzipDecoder, StaysFailed) {
  GzipDecoder decoder;
  std::string out;
  ASSERT_FALSE(decoder.feed("not gzip", out));
  // A sound stream, so a failure here can only come from the state the first feed left behind.
  // Both this feed and finish() must repeat the first error, and `out` must stay untouched.
  auto again = decoder.feed(gzip(kSample), out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "gzip: not a gzip stream");
  auto finished = decoder.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text, "gzip: not a gzip stream");
  EXPECT_EQ(out, "");
}

TEST(GzipDecoder, AppendsAndCarriesOnAfterAMove) {
  std::string bytes = gzip(kSample);
  GzipDecoder first;
  std::string out = "earlier:";
  // The 40 bytes take in the ten-byte header and the first 30 bytes after it, so the move happens
  // in mid-stream. The inflate state and the running checksum have to go along, or the second feed
  // or finish() would fail. `out` starts with text of its own to show that feed() appends rather
  // than overwrites.
  ASSERT_TRUE(first.feed(std::string_view(bytes).substr(0, 40), out));
  GzipDecoder moved = std::move(first);
  ASSERT_TRUE(moved.feed(std::string_view(bytes).substr(40), out));
  ASSERT_TRUE(moved.finish());
  EXPECT_EQ(out, "earlier:" + kSample);
}

}  // namespace
