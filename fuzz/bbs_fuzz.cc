// A whole run on an export file of any bytes, its import file read back as
// the BBS reads it (tests/bbs_reader.h). Every private message of the export
// file must be exactly one whole entry (REQSAT at the gateway, the message's
// sender, its title and addressing line, ended by its own "/EX"), or be set
// aside byte for byte in the .REFUSED file; no other entry may exist, and no
// line may be one the BBS reads in two.
#include <string.h>

#include <string>
#include <vector>

#include "../tests/bbs_reader.h"
#include "fuzz_util.h"

namespace {

// A private message as the export file holds it, found by the reading rules
// written out plainly: 255-byte pieces; only a piece that begins a physical
// line ends, starts or skips an entry, and an entry ends where the line of
// its terminator does; blank lines between entries pass; what
// may be private mail but is no message is set aside (refused) whole.
struct message {
  std::string from, title, to_line;
  bool refused = false;
  size_t start = 0, end = 0;
};

struct piece {
  size_t at, n;
  bool begins;
};

bool ends_text(char c) { return c == '\r' || c == '\n' || c == 26 || c == 3 || c == 0; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// After blanks, "SP" in any case and a blank.
bool like_command(const std::string& t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return t.size() >= i + 3 && (t[i] == 'S' || t[i] == 's') &&
         (t[i + 1] == 'P' || t[i + 1] == 'p') && (t[i + 2] == ' ' || t[i + 2] == '\t');
}

std::vector<message> private_messages(const std::string& s) {
  std::vector<piece> ps;
  for (size_t at = 0; at < s.size();) {
    size_t n = 0;
    while (n < 255 && at + n < s.size() && s[at + n++] != '\n') {
    }
    ps.push_back({at, n, at == 0 || s[at - 1] == '\n'});
    at += n;
  }
  auto text = [&](const piece& p) {
    size_t n = 0;
    while (n < p.n && !ends_text(s[p.at + n])) ++n;
    return s.substr(p.at, n);
  };
  auto term = [&](const piece& p) {
    return p.begins && (s.compare(p.at, 3, "/EX") == 0 || s.compare(p.at, 3, "/ex") == 0);
  };
  std::vector<message> out;
  for (size_t k = 0; k < ps.size();) {
    const piece& p = ps[k++];
    if (!p.begins || term(p)) continue;
    const std::string t = text(p);
    bool all_blank = true;
    for (char c : t) all_blank &= blank(c);
    if (all_blank) continue;
    if (t.compare(0, 3, "SP ") != 0) {
      // A bulletin is skipped whatever it holds; anything else that may be
      // private mail is set aside whole: a command line of another form, or
      // a stray line whose skip holds a line like a command line.
      auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      const bool bulletin = t.size() >= 3 && t[0] == 'S' && letter(t[1]) && t[1] != 'P' &&
                            t[1] != 'p' && (t[2] == ' ' || t[2] == '\t');
      bool mail = !bulletin && (like_command(t) || (t.size() >= 2 && (t[0] == 'S' || t[0] == 's') &&
                                                   (t[1] == 'P' || t[1] == 'p')));
      while (k < ps.size() && !term(ps[k])) {
        mail |= !bulletin && ps[k].begins && like_command(text(ps[k]));
        ++k;
      }
      k += k < ps.size();
      while (k < ps.size() && !ps[k].begins) ++k;  // the rest of the terminator's line
      if (mail) {
        message m;
        m.refused = true;
        m.start = p.at;
        m.end = k < ps.size() ? ps[k].at : s.size();
        out.push_back(m);
      }
      continue;
    }
    std::vector<std::string> tok;
    for (size_t i = 0; i < t.size() && tok.size() < 6;) {
      while (i < t.size() && blank(t[i])) ++i;
      size_t j = i;
      while (j < t.size() && !blank(t[j])) ++j;
      tok.push_back(t.substr(i, j - i).substr(0, 79));
      i = j;
    }
    tok.resize(6);
    message m;
    std::string to = tok[1], route;
    if (tok[2] == "<") {
      m.from = tok[3];
    } else {
      route = tok[3];
      m.from = tok[5];
    }
    m.to_line = "SP " + to + (route.empty() ? "" : " @ " + route);
    m.refused = m.from.empty() || m.from.size() > 6 || m.to_line.size() > 78;
    for (char c : m.from)
      m.refused |= c == '.' || c == '@' || blank(c) || (unsigned char)c < 32 || c == 127;
    m.start = p.at;
    while (k < ps.size() && !ps[k].begins) ++k;  // the rest of the command line
    if (k == ps.size()) {                        // cut off before its title: set aside
      m.refused = true;
      m.end = s.size();
      out.push_back(m);
      break;
    }
    m.title = text(ps[k++]).substr(0, 78);
    while (k < ps.size() && !term(ps[k])) ++k;
    k += k < ps.size();
    while (k < ps.size() && !ps[k].begins) ++k;  // the rest of the terminator's line
    m.end = k < ps.size() ? ps[k].at : s.size();
    out.push_back(m);
  }
  return out;
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_station();
  static const char* const lists[] = {"gate1 gate1 OFF\n", "gate1 gate1 ON\n", "gate1 gate1\n"};
  const char* list = lists[size % 3];
  put("orvex.ini", reinterpret_cast<const uint8_t*>(list), strlen(list));
  unlink("mail.in");
  unlink("orvex/gate1.REFUSED");
  put("orvex/gate1", data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int status = orvex_run(nullptr, fuzz_clock, fuzz_nap);

  std::vector<message> forwarded;
  std::string aside;
  for (const message& m : private_messages(text)) {
    if (m.refused)
      aside += text.substr(m.start, m.end - m.start);
    else
      forwarded.push_back(m);
  }
  if (access("orvex/gate1", F_OK) == 0) abort();  // nothing kept back here
  if (slurp("orvex/gate1.REFUSED") != aside) abort();
  if (status != (aside.empty() ? 0 : 2)) abort();
  const bbs::reading r = bbs::read(slurp("mail.in"));
  if (r.cut_reads != 0 || r.entries.size() != forwarded.size()) abort();
  for (size_t i = 0; i < forwarded.size(); ++i) {
    const bbs::entry& e = r.entries[i];
    const message& m = forwarded[i];
    if (e.how != bbs::end::ex || !e.refused.empty() || e.ack || e.type != "SP" ||
        e.to != "REQSAT" || e.route != "GATE1" || e.from != m.from || e.title != m.title ||
        e.bid.size() != 11 || e.routing.empty() || e.body.size() < 3 || !e.body[0].empty() ||
        e.body[1] != m.to_line || e.body[2].compare(0, 19, "(ORVEX-0.6a Server:") != 0)
      abort();
  }
  return 0;
}
