// The keyword file's reader.
//
// Choices where nothing else decides:
// - A value that begins with a quote runs to the last quote of its line; a
//   line whose only quote is that first one gives an empty value, which a
//   needed key may not have.
// - Lines are read whole, of any length: a value too long for its field is
//   refused by the one who takes it, never cut here. A NUL byte ends the
//   text of its line.
#include "keyword_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::vector<std::string> keyword_places = {
    "/etc/ax25/fbb.conf",
    "/etc/ax25/fbb/fbb.conf",
    "/usr/local/etc/ax25/fbb/fbb.conf",
    "/usr/local/etc/ax25/fbb.conf",
};

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

const char* const kNames[] = {"callsign", "city", "data", "import"};

// At most one edit apart, in any case: one byte changed, added or dropped, or
// two neighbours swapped.
bool one_edit(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > 1) return false;
  size_t i = 0;
  while (i < b.size() && lower(a[i]) == lower(b[i])) ++i;
  if (i == b.size()) return true;
  auto same = [](std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k)
      if (lower(x[k]) != lower(y[k])) return false;
    return true;
  };
  if (a.size() > b.size()) return same(a.substr(i + 1), b.substr(i));
  if (same(a.substr(i + 1), b.substr(i + 1))) return true;
  return i + 1 < a.size() && lower(a[i]) == lower(b[i + 1]) && lower(a[i + 1]) == lower(b[i]) &&
         same(a.substr(i + 2), b.substr(i + 2));
}

// Text of a line for a message: its first 60 bytes.
std::string cut(std::string_view text) {
  return text.size() > 60 ? std::string(text.substr(0, 60)) + "..." : std::string(text);
}

}  // namespace

bool keyword_is(std::string_view key, const char* name) {
  if (key.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (lower(key[i]) != name[i]) return false;
  return true;
}

bool keyword_line(std::string_view line, std::string& key, std::string& value) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == '\r') return false;
  const size_t k = i;
  while (i < line.size() && !blank(line[i]) && line[i] != '=') ++i;
  key.assign(line.substr(k, i - k));
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] != '=') return false;
  ++i;
  while (i < line.size() && blank(line[i])) ++i;
  std::string_view v = line.substr(i);
  if (!v.empty() && v[0] == '"') {
    const size_t last = v.rfind('"');
    value.assign(last == 0 ? std::string_view() : v.substr(1, last - 1));
    return true;
  }
  while (!v.empty() && (blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  value.assign(v);
  return true;
}

bool read_keyword_file(int fd, keyword_values& kv) {
  kv = keyword_values();
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  std::string key, value;
  int line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    ++line_no;
    // A line ends for the BBS at a NUL byte as at its line feed.
    std::string_view line = std::string_view(text).substr(at, end - at);
    line = line.substr(0, line.find('\0'));
    key.clear();
    if (keyword_line(line, key, value)) {
      keyword_value* v = keyword_is(key, "callsign") ? &kv.call
                         : keyword_is(key, "city")   ? &kv.city
                         : keyword_is(key, "data")   ? &kv.data
                         : keyword_is(key, "import") ? &kv.import
                                                     : nullptr;
      if (v) {
        v->text = value;
        v->key = key;
        v->line = line_no;
      } else if (kv.strays.size() < 16) {
        for (const char* name : kNames)
          if (one_edit(key, name)) {
            kv.strays.push_back({line_no, false, key});
            break;
          }
      }
    } else if (!key.empty() && kv.strays.size() < 16) {
      // Not a comment or a blank line, yet no "=" after its first word.
      std::string_view t = line;
      while (!t.empty() && (blank(t.back()) || t.back() == '\r')) t.remove_suffix(1);
      while (!t.empty() && blank(t.front())) t.remove_prefix(1);
      kv.strays.push_back({line_no, true, std::string(t)});
    }
    at = end + 1;
  }
  return true;
}

std::string keyword_hint(const keyword_values& kv, const char* name) {
  for (const keyword_stray& s : kv.strays) {
    if (!s.no_equals) continue;
    const std::string_view word = std::string_view(s.text).substr(0, s.text.find_first_of(" \t"));
    if (keyword_is(word, name) || one_edit(word, name))
      return "line " + std::to_string(s.line) + ": \"" + cut(s.text) + "\" has no \"=\"";
  }
  for (const keyword_stray& s : kv.strays)
    if (!s.no_equals && one_edit(s.text, name))
      return "line " + std::to_string(s.line) + ": \"" + cut(s.text) + "\": did you mean \"" +
             name + "\"?";
  return "";
}

std::vector<std::string> find_keyword_files(const char* fbbconf) {
  std::vector<std::string> found;
  auto there = [](const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  if (fbbconf) {
    if (there(fbbconf)) found.emplace_back(fbbconf);
    return found;
  }
  for (const std::string& place : keyword_places)
    if (there(place)) found.push_back(place);
  return found;
}
