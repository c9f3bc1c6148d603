// The BBS's keyword configuration file, "keyword = value" lines, which its
// Linux versions read instead of init.srv: where it lives, and the four
// values orvex takes from it, read by the BBS's own rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Where the BBS looks for its keyword file when FBBCONF is not set, in
/// order: the first that is there is the one it reads. Tests replace it.
extern std::vector<std::string> keyword_places;

/// Takes one line of a keyword file apart (its line feed already gone):
/// false for a comment (first non-blank "#"), a blank line or a line without
/// "=" after its key; else the key and the value as the BBS takes them.
bool keyword_line(std::string_view line, std::string& key, std::string& value);

/// True when key, as written, is the key whose full name is name: the first
/// four characters are compared, in any case.
bool keyword_is(std::string_view key, const char* name);

/// One value orvex takes: its text, the key as written and its line number;
/// line 0 when the file holds no such key. A key given twice: the last.
struct keyword_value {
  std::string text, key;
  int line = 0;
};
/// A line that may be meant for one of the four keys but gives none: one
/// without "=" (text: the line), or one whose key is one edit from a key's
/// name (text: that key). Kept so that a missing key can be explained.
struct keyword_stray {
  int line = 0;
  bool no_equals = false;
  std::string text;
};
struct keyword_values {
  keyword_value call;    // callsign: the address, its call in front
  keyword_value city;    // city: the location
  keyword_value data;    // data: the directory of the BBS's working files
  keyword_value import;  // import: the import file
  std::vector<keyword_stray> strays;  // in file order, the first few
};

/// For a key (its full name) the file does not give, what a person should
/// look at: the first line without "=" that names it, else the first key one
/// edit from it, as "line 1: \"callsign F6XYZ\" has no \"=\"" or
/// "line 5: \"improt\": did you mean \"import\"?". "" when there is none.
std::string keyword_hint(const keyword_values& kv, const char* name);

/// Reads the keyword file open as fd to its end. False on a read error
/// (errno says why).
bool read_keyword_file(int fd, keyword_values& kv);

/// The keyword files there are, in the BBS's order: the file fbbconf names
/// alone when it is not nullptr, else those of keyword_places. A file counts
/// as there unless looking finds no such file; the BBS reads the first.
std::vector<std::string> find_keyword_files(const char* fbbconf);
