#include "sat_func.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(CrlfNull, CutsAtEveryControlCharacterOverTheWholeLength) {
  char buf[16] = "ab\r\ncd\x1a" "e\x03" "f";
  buf[10] = '\n';  // past the first NUL: still scanned
  crlf_null(buf, sizeof buf);
  EXPECT_STREQ("ab", buf);
  EXPECT_STREQ("cd", buf + 4);
  EXPECT_EQ('e', buf[7]);
  EXPECT_EQ('\0', buf[8]);
  EXPECT_EQ('\0', buf[10]);
}

TEST(CrlfNull, TouchesOnlyTheFourControlBytes) {
  // Every byte value in every position of a word and of the tail after it,
  // beside varied neighbours.
  for (int c = 0; c < 256; ++c) {
    unsigned char b[19];
    for (int i = 0; i < 19; ++i) b[i] = (unsigned char)(c + i * 37);
    crlf_null(reinterpret_cast<char*>(b), sizeof b);
    for (int i = 0; i < 19; ++i) {
      const int v = (c + i * 37) & 0xFF;
      const bool cut = v == 13 || v == 10 || v == 26 || v == 3;
      EXPECT_EQ(cut ? 0 : v, b[i]) << c << " at " << i;
    }
  }
}

// text_length must measure the text that crlf_null leaves, whichever byte
// ends it and wherever it stands, in a word or in the tail after the last.
TEST(TextLength, MeasuresTheTextCrlfNullLeaves) {
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 21; ++at) {
      char a[21];
      for (size_t i = 0; i < sizeof a; ++i) a[i] = char('!' + (i * 7 + c) % 90);
      a[at] = char(c);
      const size_t n = text_length(a, sizeof a);
      crlf_null(a, sizeof a);
      ASSERT_EQ(strnlen(a, sizeof a), n) << c << " at " << at;
    }
  }
}

TEST(DeleteComment, EndsBeforeTheFirstHash) {
  char s[] = "gate1 GATE1 off # remark # more";
  delete_comment(s);
  EXPECT_STREQ("gate1 GATE1 off ", s);
  EXPECT_EQ('\0', s[sizeof s - 2]);  // every byte after it is cleared
  char none[] = "plain";
  delete_comment(none);
  EXPECT_STREQ("plain", none);
}

TEST(BlnkNull, CutsAtWhiteSpaceOnly) {
  char s[] = "HOSTA.REG\tX Y";
  blnk_null(s);
  EXPECT_STREQ("HOSTA.REG", s);
  EXPECT_STREQ("X", s + 10);
  for (int c = 1; c < 256; ++c) {
    char b[3] = {char(c), 'x', 0};
    blnk_null(b);
    bool white = c == ' ' || (c >= 9 && c <= 13);
    EXPECT_EQ(white ? 0 : c, (unsigned char)b[0]) << c;
  }
}

TEST(StrAlnum, AllowedBytes) {
  EXPECT_EQ(1, str_alnum(""));
  EXPECT_EQ(1, str_alnum("HOSTA1"));
  EXPECT_EQ(1, str_alnum("A_B#C. D"));
  EXPECT_EQ(0, str_alnum("HOST-B"));
  EXPECT_EQ(0, str_alnum("A\tB"));
  for (int c = 1; c < 256; ++c) {
    char b[2] = {char(c), 0};
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '#' ||
              c == '_';
    EXPECT_EQ(ok ? 1 : 0, str_alnum(b)) << c;
  }
}

TEST(RemoveSlash, OneTrailingSlashOfALongerString) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"/home/bbs/", "/home/bbs"}, {"/", "/"},
                        {"a//", "a/"},               {"a", "a"},
                        {"", ""}};
  for (const Case& c : cases) {
    char s[16];
    std::strcpy(s, c.in);
    remove_slash(s);
    EXPECT_STREQ(c.out, s) << c.in;
  }
}

TEST(CaseChange, OnlyAsciiLettersChange) {
  for (int c = 0; c < 256; ++c) {
    char up = chgucc(char(c)), low = chglcc(char(c));
    EXPECT_EQ(c >= 'a' && c <= 'z' ? c - 32 : c, (unsigned char)up) << c;
    EXPECT_EQ(c >= 'A' && c <= 'Z' ? c + 32 : c, (unsigned char)low) << c;
  }
  char s[] = "ab1-\xe9z";
  toup_str(s, s);
  EXPECT_STREQ("AB1-\xe9Z", s);
  char d[8];
  tolow_str(d, "AB1-\xc9Z");
  EXPECT_STREQ("ab1-\xc9z", d);
}

TEST(SetField, CutsToTheFieldAndSaysSo) {
  char f[4];
  EXPECT_TRUE(set_field(f, sizeof f, "abcdef", 3));
  EXPECT_STREQ("abc", f);
  EXPECT_FALSE(set_field(f, sizeof f, "abcdef", 4));
  EXPECT_STREQ("abc", f);
}

TEST(NextToken, WalksWhiteSpaceDelimitedTokens) {
  const char* p = " \tSP  USER2\v@";
  const char* tok;
  std::string got;
  while (size_t n = next_token(&p, &tok)) got += std::string(tok, n) + "|";
  EXPECT_EQ("SP|USER2|@|", got);
  EXPECT_EQ(0u, next_token(&p, &tok));
}
