// The token file's format and the check of a request target against it.
#include "guests/access_tokens.hpp"

#include <gtest/gtest.h>

namespace nb {
namespace {

// Seven lines yield four entries: the comment, the empty line and the line of blanks are skipped,
// spaces and the carriage return around a word are dropped, and the last entry counts without a
// closing newline.
TEST(TokenFile, entries_comments_and_blank_lines) {
  TokenFileParse p = parseTokenFile(
      "# tokens for the gateway\n"
      "alpha-1\n"
      "\n"
      "   \t\n"
      "  beta_2.x~  \r\n"
      "alice  a1ice-only\n"
      "last-without-newline");
  ASSERT_EQ(p.error, "");
  // Fatal on a mismatch, since the indexing below would otherwise run past the end of the vector.
  ASSERT_EQ(p.tokens.size(), 4u);
  EXPECT_EQ(p.tokens[0].guest, "");
  EXPECT_EQ(p.tokens[1].guest, "");
  // Of the two words on this line the first is the guest's name; a line of one word leaves the
  // name empty, which marks an open token.
  EXPECT_EQ(p.tokens[2].guest, "alice");
  EXPECT_EQ(p.tokens[3].guest, "");
}

TEST(TokenFile, refused_files_name_the_line_and_never_its_text) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "no tokens"},
      {"# only a comment\n\n", "no tokens"},
      {"good\nalice s3cret extra\n", "line 2: more than two words (NAME TOKEN)"},
      {"s3cret&x\n", "line 1: a name or token may hold only letters, digits and - . _ ~"},
      {"ok\n\nal/ice s3cret\n", "line 3: a name or token may hold only letters, digits and - . _ ~"},
      {"per%20cent\n", "line 1: a name or token may hold only letters, digits and - . _ ~"},
  };
  for (const auto& c : cases) {
    TokenFileParse p = parseTokenFile(c.text);
    EXPECT_EQ(p.error, c.error) << c.text;
    // Wherever a case holds s3cret it is on the refused line, so a message quoting that line would
    // be caught here.
    EXPECT_EQ(p.error.find("s3cret"), std::string::npos);
  }
}

TEST(TokenCheck, token_in_the_query_and_bound_to_its_guest_path) {
  AccessTokens tokens = parseTokenFile("open-token\nalice alice-token\nbob bob-token\n").tokens;
  struct Case {
    std::string target;
    // Missing stands for no token parameter or an empty value, Refused for a value that fits no
    // entry for this guest.
    TokenCheck expected;
  } cases[] = {
      {"/", TokenCheck::Missing},
      {"/net", TokenCheck::Missing},
      {"/?token=", TokenCheck::Missing},
      {"/?tok=open-token", TokenCheck::Missing},
      {"/?xtoken=open-token", TokenCheck::Missing},
      {"/?token=open-token", TokenCheck::Accepted},
      {"/net?token=open-token", TokenCheck::Accepted},
      {"/?a=1&token=open-token&b=2", TokenCheck::Accepted},
      {"/?token=open-token#frag", TokenCheck::Accepted},
      {"/?token=open-toke", TokenCheck::Refused},
      {"/?token=open-token2", TokenCheck::Refused},
      {"/?token=OPEN-TOKEN", TokenCheck::Refused},
      {"/?token=wrong&token=open-token", TokenCheck::Refused},  // the first one counts
      // A named token opens only its guest's path; an open one every path.
      {"/alice?token=alice-token", TokenCheck::Accepted},
      {"/alice?token=open-token", TokenCheck::Accepted},
      {"/?token=alice-token", TokenCheck::Refused},
      {"/bob?token=alice-token", TokenCheck::Refused},
      {"/alice2?token=alice-token", TokenCheck::Refused},
      {"/bob?token=bob-token", TokenCheck::Accepted},
  };
  for (const auto& c : cases) {
    // Names are compared whole: /alice2 gives the guest alice2, which alice's token does not open.
    EXPECT_EQ(checkToken(tokens, c.target, guestNameOf(c.target)), c.expected) << c.target;
  }
}

TEST(TokenCheck, guest_name_is_the_path_without_slash_or_query) {
  EXPECT_EQ(guestNameOf("/"), "");
  EXPECT_EQ(guestNameOf(""), "");
  EXPECT_EQ(guestNameOf("/alice"), "alice");
  EXPECT_EQ(guestNameOf("/alice?token=x"), "alice");
  EXPECT_EQ(guestNameOf("/alice#x"), "alice");
  // The guest name comes from the caller: the check itself does not read
  // the path, so a router of several guests can pass the name it chose.
  AccessTokens tokens = parseTokenFile("alice alice-token\n").tokens;
  EXPECT_EQ(checkToken(tokens, "/any/path?token=alice-token", "alice"), TokenCheck::Accepted);
  EXPECT_EQ(checkToken(tokens, "/alice?token=alice-token", "bob"), TokenCheck::Refused);
}

}  // namespace
}  // namespace nb
