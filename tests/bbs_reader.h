// A small model of the BBS's import reader, for the tests and the fuzz
// targets: it reads an import file back into the entries the BBS would take
// from it, the way the BBS does, so a test can ask what the BBS made of what
// orvex wrote.
//   - It reads at most 79 characters at a time: a line of exactly 79 leaves
//     its line feed behind, read as an empty line; a longer line is read as
//     several, cut every 79 characters.
//   - Between entries it passes over every line until one begins with "S"
//     and has a blank in its second or third column: the command line.
//   - The next line is the title. Lines beginning "R:" at the top of the body
//     are the routing header, up to the first line that is not one.
//   - A line beginning "/EX" in any case, or holding Ctrl-Z, ends the entry;
//     one beginning "/AB" in any case drops it; one beginning "/AC" in any
//     case is taken as an acknowledgement request.
//   - It refuses an entry whose TO or FROM is empty, longer than 6 characters
//     or holds "."; whose BID is over 12 characters; whose route holds "@",
//     ends in ".", has an element longer than 6 or is longer than 31.
#pragma once

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace bbs {

enum class end { ex, ctrl_z, ab, end_of_file };

struct entry {
  std::string command, title;
  std::string type, to, route, from, bid;  // from the command line
  std::vector<std::string> routing;        // the routing header
  std::vector<std::string> body;           // the lines after it
  end how = end::end_of_file;
  bool ack = false;
  std::string refused;  // why the BBS refuses the entry; empty when it takes it
};

struct reading {
  std::vector<entry> entries;
  int cut_reads = 0;  // reads of 79 characters that did not reach a line feed
};

inline bool starts_nocase(const std::string& line, const char* word) {
  for (size_t i = 0; word[i]; ++i)
    if (i >= line.size() || std::toupper((unsigned char)line[i]) != word[i]) return false;
  return true;
}

inline std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

inline std::string call_fault(const std::string& call) {
  if (call.empty()) return "empty";
  if (call.size() > 6) return "longer than 6";
  if (call.find('.') != std::string::npos) return "holds a dot";
  return "";
}

inline std::string route_fault(const std::string& route) {
  if (route.find('@') != std::string::npos) return "holds @";
  if (!route.empty() && route.back() == '.') return "ends in a dot";
  if (route.size() > 31) return "longer than 31";
  size_t element = 0;
  for (char c : route) {
    element = c == '.' ? 0 : element + 1;
    if (element > 6) return "an element longer than 6";
  }
  return "";
}

inline void parse_command(entry& e) {
  const std::vector<std::string> t = tokens(e.command);
  if (!t.empty()) e.type = t[0];
  if (t.size() > 1) e.to = t[1];
  for (size_t i = 2; i < t.size(); ++i) {
    if (t[i] == "@" && i + 1 < t.size()) {
      e.route = t[++i];
    } else if (t[i] == "<" && i + 1 < t.size()) {
      e.from = t[++i];
    } else if (t[i][0] == '$') {
      e.bid = t[i].substr(1);
    }
  }
  std::string f;
  if (!(f = call_fault(e.to)).empty()) e.refused = "TO " + f;
  else if (!(f = call_fault(e.from)).empty()) e.refused = "FROM " + f;
  else if (e.bid.size() > 12) e.refused = "BID longer than 12";
  else if (!(f = route_fault(e.route)).empty()) e.refused = "route " + f;
}

/// The entries the BBS takes from an import file of these bytes.
inline reading read(const std::string& file) {
  reading r;
  std::vector<std::string> lines;
  for (size_t at = 0; at < file.size();) {
    size_t n = 0;
    while (n < 79 && at + n < file.size() && file[at + n] != '\n') ++n;
    const bool lf = at + n < file.size() && file[at + n] == '\n';
    if (n == 79) ++r.cut_reads;
    lines.push_back(file.substr(at, n));
    at += n + (lf && n < 79 ? 1 : 0);
  }
  enum { between, title, heading, body } state = between;
  entry e;
  for (const std::string& line : lines) {
    switch (state) {
      case between:
        if (line.size() >= 2 && line[0] == 'S' &&
            (line[1] == ' ' || (line.size() >= 3 && line[2] == ' '))) {
          e = entry();
          e.command = line;
          parse_command(e);
          state = title;
        }
        continue;
      case title:
        e.title = line;
        state = heading;
        continue;
      default:
        break;
    }
    const bool ctrl_z = line.find('\x1a') != std::string::npos;
    if (ctrl_z || starts_nocase(line, "/EX")) {
      e.how = ctrl_z ? end::ctrl_z : end::ex;
      r.entries.push_back(e);
      state = between;
    } else if (starts_nocase(line, "/AB")) {
      e.how = end::ab;
      r.entries.push_back(e);
      state = between;
    } else if (starts_nocase(line, "/AC")) {
      e.ack = true;
    } else if (state == heading && line.compare(0, 2, "R:") == 0) {
      e.routing.push_back(line);
    } else {
      state = body;
      e.body.push_back(line);
    }
  }
  if (state != between) {
    e.how = end::end_of_file;
    r.entries.push_back(e);
  }
  return r;
}

/// The BBS taking in an import file of these bytes: the entries it accepts,
/// those ended by their terminator, refused for none of their fields, whose
/// BID it does not hold yet. bids holds the BIDs it holds, and gets those of
/// the entries it accepts; an entry it drops (cut off by the end of the file,
/// or by "/AB") leaves no BID behind.
inline std::vector<entry> take_in(const std::string& file, std::set<std::string>& bids) {
  std::vector<entry> taken;
  for (const entry& e : read(file).entries) {
    if (e.how != end::ex && e.how != end::ctrl_z) continue;
    if (!e.refused.empty() || (!e.bid.empty() && !bids.insert(e.bid).second)) continue;
    taken.push_back(e);
  }
  return taken;
}

}  // namespace bbs
