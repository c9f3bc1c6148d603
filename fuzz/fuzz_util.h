// Shared by the fuzz targets: a private temporary directory to work in,
// removed when the fuzzer exits, and a whole file written from the input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orvex.h"

inline void enter_temp_dir() {
  static std::string dir;
  if (!dir.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) abort();
  dir = tmpl;
  std::filesystem::current_path(dir);
  setenv("TZ", "UTC0", 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir, ec);
  });
}

inline void put(const char* path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

inline time_t fuzz_clock() {
  static time_t now = 1709335800;
  return now++;
}
inline void fuzz_nap() {}

// Station HOSTA with import file mail.in and work directory orvex/, set up
// once in the temporary directory.
inline const station& fuzz_station() {
  static station st;
  static bool ready = false;
  if (ready) return st;
  enter_temp_dir();
  static const char init[] =
      "HOSTA.REG.CTRY\n2\n3\nTOWN\n\n6\n7\n8\n9\n10\n11\n12\n13\nmail.in\n";
  std::filesystem::create_directory("orvex");
  put("init.srv", reinterpret_cast<const uint8_t*>(init), sizeof init - 1);
  if (get_initsrv(st, nullptr) != 0) abort();
  ready = true;
  return st;
}
