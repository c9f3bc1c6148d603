// The cost of one synced append of a request's bytes, the least a request
// writer that syncs can do: reads FILE (an import file a run wrote), cuts it
// into its requests (each begins with a line "SP REQSAT "), and appends each,
// one write and one fdatasync, to a fresh file TARGET. Prints the requests'
// count and the median and mean wall time per append in milliseconds.
//
//   sync_append FILE TARGET
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sync_append FILE TARGET\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> requests;
  for (size_t at = 0, next; at < all.size(); at = next) {
    next = all.find("\nSP REQSAT ", at);
    next = next == std::string::npos ? all.size() : next + 1;
    requests.push_back(all.substr(at, next - at));
  }
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  std::vector<double> ms;
  for (const std::string& r : requests) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (write(fd, r.data(), r.size()) != ssize_t(r.size()) || fdatasync(fd) != 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    ms.push_back(double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6);
  }
  close(fd);
  if (ms.empty()) return 1;
  double sum = 0;
  for (double m : ms) sum += m;
  std::sort(ms.begin(), ms.end());
  std::printf("%zu %.3f %.3f\n", ms.size(), ms[ms.size() / 2], sum / double(ms.size()));
  return 0;
}
