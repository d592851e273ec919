// The reading of answer bodies, 200 or not, asserted on the line the service prints. The bodies
// are built here with no room past their end: the reader makes what its parser needs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "model_client.h"

namespace {

// The JSON reader's texts are the service's own, the same whichever simdjson it was built with.
constexpr std::string_view kImproperStructure =
    "The JSON document has an improper structure: missing or superfluous commas, braces, missing "
    "keys, etc.";

// Shared by the tests below for a value that is valid JSON but of another kind than the field
// needs.
constexpr std::string_view kWrongType = "The JSON element does not have the requested type.";

// Adds the prefix that a fault in a 200 body carries, so the tables hold only the JSON reader's
// own text.
std::string parseError(std::string_view text) {
  return fmt::format("anthropic: failed to create message: parse response: {}", text);
}

TEST(ReadAnswer, WrongTypesInKnownFieldsAreParseErrors) {
  // Each row breaks the type at a different depth: a block's text, a usage count, a tool input
  // that is a list, content that is an object, a block that is a number, and a top level that is a
  // list. All of them have to give the same message, with no hint of which field was wrong.
  const char* bodies[] = {
      R"({"content":[{"type":"text","text":5}]})",
      R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":"many"}})",
      R"({"content":[{"type":"tool_use","input":[1]}]})",
      R"({"content":{"type":"text"}})",
      R"({"content":[5]})",
      R"([])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto reply = readAnswer(HttpResponse{.status = 200, .body = body});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, parseError(kWrongType));
  }
}

TEST(ReadAnswer, ChecksTheFirstJsonValueWholeAndIgnoresWhatFollows) {
  struct Case {
    const char* name;
    std::string body;
    std::string printed;  // the line printed; empty: a reply with one choice
  };
  // Left without its closing brace on purpose. Each row adds its own fields or the brace, and used
  // alone it is the truncated object.
  const std::string paris = R"({"content":[{"type":"text","text":"Paris"}])";
  // The rows up to the byte-order mark break the first value, often in a field the reply never
  // uses, and have to fail all the same. Most rows after it put something behind a complete value,
  // which has to be ignored. Two numbers sit just past a limit: 18446744073709551616 is 2^64, one
  // more than 64 unsigned bits hold, and 1e400 is beyond the largest double, about 1.8e308. The
  // NUL rows build their strings with an explicit length or character, because a plain C string
  // would end at the NUL. The row of 100,000 brackets shows that depth in a skipped field is no
  // error.
  const Case cases[] = {
      {"bad literal in an unlisted usage field", paris + R"(,"usage":{"x":tru},"id":"m"})",
       parseError("Problem while parsing an atom starting with the letter 't'")},
      {"broken field nobody reads", paris + R"(,"extra":{"a":["b":{}]}})",
       parseError(kImproperStructure)},
      {"broken block of an unknown type",
       R"({"content":[{"type":"image","source":{"data" : "abc", "k",[1, 2]}}]})",
       parseError(kImproperStructure)},
      {"truncated string", R"({"content":[{"type":"text","text":"Par)",
       parseError("A string is opened, but never closed.")},
      {"truncated object", paris, parseError(kImproperStructure)},
      {"bad escape in an unlisted field", paris + R"(,"extra":"a\qb"})",
       parseError("Problem while parsing a string")},
      {"lone comma in an unlisted array", paris + R"(,"extra":[1,,2]})",
       parseError(kImproperStructure)},
      {"comma before the closing brace", paris + ",}", parseError(kImproperStructure)},
      {"leading zero in an unlisted number", paris + R"(,"extra":01})",
       parseError(kImproperStructure)},
      {"number ending in a point", paris + R"(,"extra":1.})", parseError(kImproperStructure)},
      {"integer beyond 64 bits", paris + R"(,"extra":18446744073709551616})",
       parseError(kImproperStructure)},
      {"number beyond a double", paris + R"(,"extra":[1e400]})", parseError(kImproperStructure)},
      {"raw NUL in an unlisted string", paris + std::string(R"(,"extra":"a)") + '\0' + "\"}",
       parseError(
           "Within strings, some characters must be escaped, we found unescaped characters")},
      {"invalid UTF-8 in an unlisted field", paris + ",\"extra\":\"\xff\"}",
       parseError("The input is not valid UTF-8")},
      {"a byte-order mark before the value", "\xEF\xBB\xBF" + paris + "}",
       parseError(kImproperStructure)},
      {"a word after the value", paris + "} trailing", ""},
      {"unbalanced garbage after the value", paris + "}}}garbage{", ""},
      {"another value after the value", paris + "} {\"content\":[]}", ""},
      {"a NUL after the value", paris + std::string("}\0", 2), ""},
      {"invalid UTF-8 after the value", paris + "}\n\xff\xfe", ""},
      {"an unclosed string after the value", paris + "} \"abc", ""},
      {"brackets and escaped quotes inside strings",
       R"({"content":[{"type":"text","text":"}]\\\"{[\""}],"x\"}":"]"}]])", ""},
      {"a comma after a value without blocks", R"({"content":[],"id":"x"},)", "no response"},
      {"bare null, then garbage", "null }{", "no response"},
      {"a literal run on into a word", "nullx",
       parseError("Problem while parsing an atom starting with the letter 'n'")},
      {"blanks only", " \r\n\t", parseError("Empty: no JSON found")},
      {"unknown block, then garbage", R"({"content":[{"type":"image", "source":{} } ]}])",
       "anthropic: failed to create message: parse response: unknown content type: image\n"
       R"({"type":"image", "source":{} })"},
      {"100,000 levels in an unlisted field",
       paris + R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = readAnswer(HttpResponse{.status = 200, .body = c.body});
    // Brings both outcomes to the one line that would be printed, so a row can expect either
    // through the same field. "no response" arrives this way too, as the error for null or for an
    // empty content list.
    std::string printed = reply ? genericForm(*reply) : reply.error().text;
    if (c.printed.empty()) {
      // The address differs from run to run, so only the form is matched; the pattern also insists
      // on exactly one choice.
      EXPECT_TRUE(std::regex_match(printed, std::regex(R"(&\{\[0x[0-9a-f]+\]\})"))) << printed;
    } else {
      EXPECT_EQ(printed, c.printed);
    }
  }
}

// The answer's own fields are read, with their types, before any block is read by its type;
// a block's type before its other fields; the blocks in order.
TEST(ReadAnswer, ReportsTheFirstFaultInTheOrderOfReading) {
  struct Case {
    const char* name;
    std::string body;
    std::string printed;
  };
  // What follows this prefix is the decoded type, a line feed, and the block's own text.
  const std::string unknown =
      "anthropic: failed to create message: parse response: "
      "unknown content type: ";
  // Several rows hold two faults, and the expected text tells which one is met first. With an
  // image block followed by a wrong stop_sequence, the type error wins, because top-level fields
  // come before blocks. With {"text":5,"type":"image"} the unknown type wins, although the bad
  // text stands earlier in the bytes. The escaped type is decoded to "image" in the message, while
  // the quoted block keeps the escape as sent. A null block has no type, so nothing stands before
  // the line feed. The last row puts brackets inside strings, which would mislead a search for the
  // block's end that ignored quotes.
  const Case cases[] = {
      {"wrong stop_sequence after an unknown block",
       R"({"content":[{"type":"image"}],"stop_sequence":[1]})",
       parseError("The JSON element does not have the requested type.")},
      {"wrong usage count after an unknown block",
       R"({"content":[{"type":"image"}],"usage":{"input_tokens":"many"}})",
       parseError("The JSON element does not have the requested type.")},
      {"wrong id before an unknown block", R"({"id":5,"content":[{"type":"image"}]})",
       parseError("The JSON element does not have the requested type.")},
      {"content that is not a list, before a wrong model",
       R"({"content":{"type":"text"},"model":"m"})",
       parseError("The JSON element does not have the requested type.")},
      {"unknown type before a wrongly typed field of the same block",
       R"({"content":[{"text":5,"type":"image"}]})",
       unknown + "image\n" + R"({"text":5,"type":"image"})"},
      {"unknown block before a broken text block",
       R"({"content":[{"type":"image"},{"type":"text","text":5}]})",
       unknown + "image\n" + R"({"type":"image"})"},
      {"broken text block before an unknown block",
       R"({"content":[{"type":"text","text":5},{"type":"image"}]})",
       parseError("The JSON element does not have the requested type.")},
      {"a null block", R"({"content":[{"type":"text","text":"a"}, null ]})", unknown + "\nnull"},
      {"an unknown block as received: escapes, blanks and line feeds kept",
       "{\"content\":[ {\"type\" : \"im\\u0061ge\",\n \"x\":[1, 2]} ]}",
       unknown + "image\n{\"type\" : \"im\\u0061ge\",\n \"x\":[1, 2]}"},
      {"an unknown block after tool inputs and strings holding brackets",
       R"({"id":"}{","content":[{"type":"tool_use","input":{ "a" : [1, {"b":"]"}] }},)"
       R"({"type":"text","text":"\"}"},{"type":"doc","k":"}"}]})",
       unknown + "doc\n" + R"({"type":"doc","k":"}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = readAnswer(HttpResponse{.status = 200, .body = c.body});
    // Stops at the first row that yields a reply, since error() is meaningful only for a failure.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, c.printed);
  }
}

// An error answer prints its status, then what its body's "error" says, when the body is JSON of
// that shape: one value, checked whole, with nothing but blanks after it (unlike a 200 answer,
// whose first value is read), a byte-order mark refused alike.
TEST(ReadAnswer, AnErrorAnswerAddsItsMessageWhenItsBodyGivesOne) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string printed;
  };
  // The caller passes the ": " as part of said, because its presence is itself under test: it
  // appears when the body has the expected shape, even with no message to follow, and is missing
  // otherwise.
  const auto refused = [](long status, std::string_view said) {
    return fmt::format(
        "anthropic: failed to create message: API returned unexpected status code: {}{}", status,
        said);
  };
  // Complete on its own. The first row drops its opening brace with substr(1) to put "type" in
  // front, and later rows add bytes before or after it.
  const std::string slowDown = R"({"error":{"type":"rate_limit_error","message":"slow down"}})";
  // There are three outcomes. A usable message gives "429: slow down"; a fitting body without one,
  // such as {"error":null}, gives "500: " with nothing after it; a wrong type, a syntax error or
  // trailing text gives the bare "500". A good message does not rescue a body that is broken
  // elsewhere, as the rows with a bad "extra" show. When "error" is repeated, a later message
  // replaces an earlier one, but an empty object or null leaves it alone, so a, b, {}, null ends
  // as b.
  const Case cases[] = {
      {"the service's error", 429, R"({"type":"error",)" + slowDown.substr(1),
       refused(429, ": slow down")},
      {"escapes in the message", 400, R"({"error":{"message":"caf\u00e9 \"x\"\nnext"}})",
       refused(400, ": caf\u00e9 \"x\"\nnext")},
      {"the last message given stands", 500,
       R"({"error":{"message":"a"},"error":{"message":"b"},"error":{},"error":null})",
       refused(500, ": b")},
      {"no error field", 404, R"({"detail":"no such route"})", refused(404, ": ")},
      {"an error without a message", 500, R"({"error":{"type":"api_error"}})", refused(500, ": ")},
      {"null for the message", 500, R"({"error":{"message":null,"type":null}})",
       refused(500, ": ")},
      {"null for the error", 500, R"({"error":null})", refused(500, ": ")},
      {"null for the body", 500, "null", refused(500, ": ")},
      {"a message that is not text", 500, R"({"error":{"message":5}})", refused(500, "")},
      {"a type that is not text", 500, R"({"error":{"message":"m","type":[]}})", refused(500, "")},
      {"an error that is not an object", 503, R"({"error":"busy"})", refused(503, "")},
      {"a body that is not an object", 500, R"(["error"])", refused(500, "")},
      {"a body that is not JSON", 502, "<html>bad gateway</html>", refused(502, "")},
      {"an empty body", 500, "", refused(500, "")},
      {"a truncated body", 500, R"({"error":{"message":"m"})", refused(500, "")},
      {"a byte-order mark before the value", 429, "\xEF\xBB\xBF" + slowDown, refused(429, "")},
      {"a syntax error in a field nobody reads", 500, R"({"extra":tru,"error":{"message":"m"}})",
       refused(500, "")},
      {"an integer beyond 64 bits in a field nobody reads", 500,
       R"({"error":{"message":"m"},"extra":18446744073709551616})", refused(500, "")},
      {"invalid UTF-8 in a field nobody reads", 500,
       "{\"error\":{\"message\":\"m\"},\"x\":\"\xff\"}", refused(500, "")},
      {"blanks after the value", 500, slowDown + " \r\n\t", refused(500, ": slow down")},
      {"a word after the value", 500, slowDown + " trailing", refused(500, "")},
      {"invalid UTF-8 after the value", 500, slowDown + "\n\xff\xfe", refused(500, "")},
      {"another value after the value", 500, slowDown + R"({"error":{"message":"later"}})",
       refused(500, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status alone selects this way of reading: the same kind of body with status 200 would be
    // read as an answer with content blocks.
    auto reply = readAnswer(HttpResponse{.status = c.status, .body = c.body});
    // A status other than 200 is a failure even when its body is well formed and read without
    // trouble.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, c.printed);
  }
}

}  // namespace
