// Writes a benchmark station into a directory: init.srv, orvex.ini, an empty
// work directory orvex/ and the export files under master/, from which the
// benchmark links them into orvex/ before each run (a run consumes them).
// The bytes depend only on the arguments: a fixed-seed generator makes them.
//
//   gen_station DIR skip BYTES   bulletins only, about BYTES in one export file
//   gen_station DIR body BYTES   one private message whose body is about BYTES
//   gen_station DIR many COUNT GATES
//                                COUNT private messages with routing lines,
//                                spread over GATES gateways
//
// Text lines are words up to a width of 20 to 79 characters, with now and
// then an empty line, a line longer than a piece, and (in bodies) a line the
// splitter must quote.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint64_t g_state = 0x9E3779B97F4A7C15ull;

uint32_t next_random(uint32_t bound) {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return uint32_t((g_state >> 11) % bound);
}

const char* const kWords[] = {
    "the",     "station", "gateway", "packet", "radio",  "message", "band",
    "antenna", "repeater", "meeting", "signal", "report", "weather", "north",
    "south",   "contest", "license", "digital", "mode",   "frequency", "net",
    "club",    "tonight", "QSL",     "73",     "de",     "K",       "link",
    "node",    "beacon",  "satellite", "orbit", "pass",  "uplink",  "downlink",
    "a",       "of",      "and",     "to",     "in",     "is",      "on"};

struct out_file {
  std::FILE* f = nullptr;
  uint64_t bytes = 0;
};

void put(out_file& o, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), o.f);
  o.bytes += s.size();
}

std::string text_line(bool body) {
  uint32_t kind = next_random(1000);
  if (kind < 60) return "";
  if (kind < 65) {  // longer than one piece
    std::string s;
    size_t width = 256 + next_random(400);
    while (s.size() < width) s += kWords[next_random(sizeof kWords / sizeof *kWords)], s += ' ';
    return s;
  }
  std::string s;
  if (body && kind < 67) s = "R:";
  if (body && kind >= 67 && kind < 69) s = kind == 67 ? "/Ex" : "/ab";  // quoted, not an end
  size_t width = 20 + next_random(60);
  for (;;) {
    const char* w = kWords[next_random(sizeof kWords / sizeof *kWords)];
    if (s.size() + std::strlen(w) + 1 > width) break;
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

std::string call(const char* stem, uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%u", stem, unsigned(n));
  return buf;
}

std::string routing_line(uint32_t host) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "R:240301/%02u%02uZ @:H%04u.REG.CTRY #:%u [TOWN%u]",
                unsigned(next_random(24)), unsigned(next_random(60)),
                unsigned(host), unsigned(next_random(100000)), unsigned(host));
  return buf;
}

void bulletin(out_file& o) {
  put(o, "SB ALL @ WW < " + call("USER", next_random(500)) + "\n");
  put(o, "Bulletin number " + std::to_string(next_random(100000)) + "\n");
  for (uint32_t i = 0, n = 1 + next_random(6); i < n; ++i)
    put(o, routing_line(next_random(9000)) + "\n");
  for (uint32_t i = 0, n = 5 + next_random(60); i < n; ++i)
    put(o, text_line(false) + "\n");
  put(o, "/EX\n");
}

void private_message(out_file& o, uint64_t body_bytes, uint32_t routing) {
  put(o, "SP " + call("USER", next_random(500)) + " @ " +
             call("H", 1000 + next_random(8000)) + ".REG.CTRY < " +
             call("USR", next_random(500)) + "\n");  // a sender the BBS takes: 6 bytes at most
  put(o, "Private message " + std::to_string(next_random(100000)) + "\n");
  put(o, "R:240301/2300Z @:HOSTA.REG.CTRY #:7 [TOWN]\n");
  for (uint32_t i = 0; i < routing; ++i)
    put(o, routing_line(next_random(9000)) + "\n");
  const uint64_t end = o.bytes + body_bytes;
  while (o.bytes < end) put(o, text_line(true) + "\n");
  put(o, "/EX\n");
}

bool open_out(out_file& o, const std::string& path) {
  o.f = std::fopen(path.c_str(), "w");
  if (!o.f) {
    std::perror(path.c_str());
    return false;
  }
  std::setvbuf(o.f, nullptr, _IOFBF, 1 << 20);
  return true;
}

bool close_out(out_file& o) { return std::fclose(o.f) == 0; }

bool write_text(const std::string& path, const std::string& text) {
  out_file o;
  if (!open_out(o, path)) return false;
  put(o, text);
  return close_out(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR skip|body BYTES | DIR many COUNT GATES\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], kind = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/orvex").c_str(), 0755);
  mkdir((dir + "/master").c_str(), 0755);
  std::string init = "hosta.reg.ctry Benchmark station\nSysop\nAddress\nTown\n./\n";
  for (int i = 6; i < 14; ++i) init += "line " + std::to_string(i) + "\n";
  init += "./mail.in\n";
  if (!write_text(dir + "/init.srv", init)) return 1;

  if (kind == "skip" || kind == "body") {
    if (!write_text(dir + "/orvex.ini", "gate1 gate1 OFF\n")) return 1;
    out_file o;
    if (!open_out(o, dir + "/master/gate1")) return 1;
    if (kind == "skip")
      while (o.bytes < n) bulletin(o);
    else
      private_message(o, n, 3);
    return close_out(o) ? 0 : 1;
  }
  if (kind == "many" && argc == 5) {
    const uint32_t gates = uint32_t(std::strtoul(argv[4], nullptr, 10));
    const char* const modes[] = {"OFF", "ON", ""};
    std::string ini = "ZIPCODE 12345\n";
    for (uint32_t g = 1; g <= gates; ++g)
      ini += call("gate", g) + " " + call("gate", g) + " " + modes[g % 3] + "\n";
    if (!write_text(dir + "/orvex.ini", ini)) return 1;
    for (uint32_t g = 1; g <= gates; ++g) {
      out_file o;
      if (!open_out(o, dir + "/master/" + call("gate", g))) return 1;
      // Spread the messages evenly; a bulletin now and then between them.
      for (uint64_t m = g - 1; m < n; m += gates) {
        if (next_random(4) == 0) bulletin(o);
        private_message(o, 200 + next_random(3000), 1 + next_random(12));
      }
      if (!close_out(o)) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown workload %s\n", kind.c_str());
  return 2;
}
