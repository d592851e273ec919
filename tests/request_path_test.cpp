/*
 * Runs three functions against tables of inputs and exact expected results: cleanPath normalises a
 * path, parseRequestTarget splits and decodes a request target or refuses it, and encodePath
 * escapes a path again. The tests share no state, so a new case is one more row.
 */
#include "request_path.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

// A trailing slash survives only if the input ends in one: "/check/." gives "/check", while
// "/check/./" gives "/check/".
const CleanCase kCleanCases[] = {
    {"/", "/"},
    {"/check", "/check"},
    {"/check/", "/check/"},
    {"//check", "/check"},
    {"/a//b///c", "/a/b/c"},
    {"/./check", "/check"},
    {"/check/.", "/check"},
    {"/check/./", "/check/"},
    {"/a/../check", "/check"},
    {"/a/b/../../check", "/check"},
    {"/../check", "/check"},
    {"/..", "/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/...", "/..."},
    {"/.a/..b/", "/.a/..b/"},
    {"//", "/"},
};

TEST(CleanPath, CollapsesSlashesResolvesDotsAndKeepsATrailingSlash) {
  for (const auto& c : kCleanCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
    // Cleaning a clean path must change nothing.
    EXPECT_EQ(cleanPath(cleanPath(c.path)), c.clean);
  }
}

struct TargetCase {
  const char* target;
  const char* path;  // nullptr: the target is refused
  const char* query;
};

// The split at '?' comes before decoding, so "/a%3Fb?c%3Fd" gives path "/a?b" and query "c%3Fd".
const TargetCase kTargetCases[] = {
    {"/check", "/check", ""},
    {"/check?a=1&b", "/check", "a=1&b"},
    {"/check?", "/check", ""},
    {"/%63heck", "/check", ""},
    {"/a%2Fb", "/a/b", ""},
    {"/a%3Fb?c%3Fd", "/a?b", "c%3Fd"},
    {"http://localhost:8080/check?x", "/check", "x"},
    {"HTTP://localhost", "/", ""},
    {"https://h?q", "/", "q"},
    {"/bad%zz", nullptr, ""},
    {"/bad%4", nullptr, ""},
    {"/bad%", nullptr, ""},
    {"*", nullptr, ""},
    {"localhost:8080", nullptr, ""},
};

TEST(ParseRequestTarget, DecodesThePathAndKeepsTheQueryRaw) {
  for (const auto& c : kTargetCases) {
    SCOPED_TRACE(c.target);
    auto target = parseRequestTarget(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(target);
      continue;
    }
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->query, c.query);
  }
}

TEST(EncodePath, EscapesWhatCannotStandInAPathAndNothingElse) {
  EXPECT_EQ(encodePath("/a-b_c.d~e/f:g@h!$&'()*+,;="), "/a-b_c.d~e/f:g@h!$&'()*+,;=");
  EXPECT_EQ(encodePath("/a?b#c d%e"), "/a%3Fb%23c%20d%25e");
  // Escaping works byte by byte: the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(encodePath("/\xC3\xA9\x01"), "/%C3%A9%01");
}

}  // namespace
