// The first byte picks how the rest is cut into pieces. The rest, read as a gzip body, gives the
// same outcome however it is cut, and the outcome zlib's own gzip reader gives; the rest, made
// into a member by zlib with the header fields that first byte picks, inflates back to itself.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gzip_decoder.h"

namespace {

constexpr std::string_view kNotGzip = "gzip: not a gzip stream";
constexpr std::string_view kCorrupt = "gzip: corrupt deflate data";
constexpr std::string_view kChecksum = "gzip: checksum mismatch";
constexpr std::string_view kLength = "gzip: length mismatch";
constexpr std::string_view kAfterEnd = "gzip: data after the end of the stream";
constexpr std::string_view kCutShort = "gzip: the stream is cut short";

struct Outcome {
  std::string error;  // empty: the member checked
  std::string inflated;
  std::size_t unread = 0;  // of zlib's reading: the bytes left after its verdict
};

Outcome decode(std::string_view body, std::size_t piece) {
  GzipDecoder decoder;
  Outcome outcome;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto fed = decoder.feed(body.substr(at, piece), outcome.inflated); !fed) {
      outcome.error = fed.error().text;
      return outcome;
    }
  }
  if (auto finished = decoder.finish(); !finished) outcome.error = finished.error().text;
  return outcome;
}

// zlib reading `body` as one gzip member, its verdict put in our words.
Outcome zlibDecode(std::string_view body) {
  z_stream stream{};
  require(inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK, "zlib starts");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  Outcome outcome;
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[16 * 1024];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    outcome.inflated.append(chunk, sizeof chunk - stream.avail_out);
  }
  outcome.unread = stream.avail_in;
  std::string_view message = stream.msg != nullptr ? stream.msg : "";
  if (status == Z_STREAM_END) {
    if (stream.avail_in > 0) outcome.error = kAfterEnd;
  } else if (status == Z_BUF_ERROR) {
    outcome.error = kCutShort;
  } else if (message == "incorrect header check" || message == "unknown compression method" ||
             message == "unknown header flags set") {
    outcome.error = kNotGzip;
  } else if (message == "header crc mismatch" || message == "incorrect data check") {
    outcome.error = kChecksum;
  } else if (message == "incorrect length check") {
    outcome.error = kLength;
  } else {
    outcome.error = kCorrupt;
  }
  inflateEnd(&stream);
  return outcome;
}

// `plain` as a gzip member made by zlib, with a name, comment, extra field and header checksum
// where `fields` asks for them.
std::string zlibMember(std::string_view plain, std::uint8_t fields) {
  z_stream stream{};
  require(
      deflateInit2(&stream, fields % 10, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
      "zlib compresses");
  char name[] = "answer.json";
  char comment[] = "a comment";
  unsigned char extra[] = {'A', 'P', 0, 0};
  gz_header header{};
  header.os = 3;
  if ((fields & 0x10) != 0) header.name = reinterpret_cast<Bytef*>(name);
  if ((fields & 0x20) != 0) header.comment = reinterpret_cast<Bytef*>(comment);
  if ((fields & 0x40) != 0) {
    header.extra = extra;
    header.extra_len = sizeof extra;
  }
  header.hcrc = (fields & 0x80) != 0 ? 1 : 0;
  require(deflateSetHeader(&stream, &header) == Z_OK, "zlib takes the header");
  std::string member(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(member.data());
  stream.avail_out = static_cast<uInt>(member.size());
  require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "zlib finishes");
  member.resize(stream.total_out);
  deflateEnd(&stream);
  return member;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Where the deflate data ended, two readers give the same output; where it failed or stopped
// short, each gives what it had inflated by then, so one output starts the other.
bool sameOutput(const Outcome& one, const Outcome& other) {
  bool ended =
      one.error.empty() || one.error == kAfterEnd || one.error == kChecksum || one.error == kLength;
  if (ended) return one.inflated == other.inflated;
  return startsWith(one.inflated, other.inflated) || startsWith(other.inflated, one.inflated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = decode(body, body.size() + 1);
  Outcome cut = decode(body, piece);
  require(whole.error == cut.error, "the same failure however the body is cut");
  require(sameOutput(whole, cut), "the same output however the body is cut");

  Outcome theirs = zlibDecode(body);
  // zlib reads the magic bytes, then method and flags, two at a time: of a shorter body it can
  // only say that it is cut short.
  bool tooShortForZlib = theirs.error == kCutShort && whole.error == kNotGzip && body.size() < 4;
  // Beast's inflate reads up to 15 bits ahead of a code, zlib only the code's own: a fault zlib
  // finds in the body's last two bytes may leave Beast waiting for more.
  bool lookingAhead = theirs.error == kCorrupt && whole.error == kCutShort && theirs.unread < 2;
  require(whole.error == theirs.error || tooShortForZlib || lookingAhead, "the failure zlib finds");
  require(sameOutput(whole, theirs), "the output zlib gives");

  Outcome back = decode(zlibMember(body, data[0]), piece);
  require(back.error.empty(), "a member zlib makes checks");
  require(back.inflated == body, "a member zlib makes inflates to what it was made of");
  return 0;
}
