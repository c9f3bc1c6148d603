#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

uid_t owner(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 ? sb.st_uid : uid_t(-1);
}

mode_t mode_of(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 ? sb.st_mode & 07777 : 0;
}

void set_tz(const char* tz) {
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
}

void TempDirTest::SetUp() {
  old_cwd_ = fs::current_path().string();
  const char* tz = getenv("TZ");
  had_tz_ = tz != nullptr;
  if (tz) old_tz_ = tz;
  std::string tmpl = (fs::temp_directory_path() / "orvex-test-XXXXXX").string();
  ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
  top_ = tmpl;
  ASSERT_EQ(0, chmod(top_.c_str(), 0711));
  dir_ = top_ + "/st";
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  fs::current_path(dir_);
  set_tz("UTC0");
  const char* fbbconf = getenv("FBBCONF");
  had_fbbconf_ = fbbconf != nullptr;
  if (fbbconf) old_fbbconf_ = fbbconf;
  unsetenv("FBBCONF");
  host_keyword_file();
  old_places_ = keyword_places;
  keyword_places = {dir_ + "/etc/fbb.conf", dir_ + "/etc/fbb/fbb.conf",
                    dir_ + "/local/fbb/fbb.conf", dir_ + "/local/fbb.conf"};
  reset_ticking_clock();
}

void TempDirTest::TearDown() {
  if (top_.empty()) return;  // SetUp never ran
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  remove_tree(top_);
  set_tz(had_tz_ ? old_tz_.c_str() : nullptr);
  set_fbbconf(had_fbbconf_ ? old_fbbconf_.c_str() : nullptr);
  if (!old_places_.empty()) keyword_places = old_places_;
}

std::string TempDirTest::program_copy(const char* bin, uid_t uid, gid_t gid) {
  const std::string copy = top_ + "/bin/" + fs::path(bin).filename().string();
  std::error_code ec;
  fs::create_directory(top_ + "/bin", ec);
  fs::permissions(top_ + "/bin", fs::perms(0755), ec);
  if (!fs::exists(copy, ec) && !fs::copy_file(bin, copy, ec)) return "";
  fs::permissions(copy, fs::perms(0755), ec);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(1);
    _exit(access(copy.c_str(), X_OK) == 0 ? 0 : 1);
  }
  return exit_status(pid) == 0 ? copy : "";
}

void StationTest::SetUp() {
  TempDirTest::SetUp();
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  fs::create_directory("orvex");
  ASSERT_EQ(0, get_initsrv(st_, nullptr));
  run_.clock = ticking_clock;
  run_.nap = no_nap;
  g_date(run_, ticking_clock());
}

void StationTest::open_pieces(piece_reader& in, const std::string& path) {
  in.fd = open_regular(path.c_str(), O_RDONLY);
  ASSERT_GE(in.fd, 0) << path;
}

void StationTest::rewind() {
  reset_ticking_clock();
  ticking_clock();
  std::remove((std::string(st_.mail_in) + ".bid").c_str());
  run_.last_bid = 0;
  run_.bids = 0;
  run_.mark.value = run_.mark.at = 0;
  run_.bid_napped = false;
}

void put_mark_behind(const std::string& mail_in) {
  put_file(mail_in + ".bid", "1709332200 1709332200\n");
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  fs::remove_all(path, ec);
}

void put_file(const std::string& path, const std::string& text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec))
      files[fs::relative(it->path(), dir).string()] = slurp(it->path().string());
  std::string out;
  for (const auto& [name, text] : files) out += "== " + name + "\n" + text;
  return out;
}

std::string init_srv(const std::string& addr, const std::string& qth,
                     const std::string& mail_in, const std::string& base) {
  std::string s = addr + "\n";
  s += "line2\nline3\n";
  s += qth + "\n";
  s += base + "\n";
  for (int i = 6; i <= 13; ++i) s += "line" + std::to_string(i) + "\n";
  s += mail_in + "\n";
  return s;
}

namespace {
time_t g_now = 1709335800;
}

time_t ticking_clock() { return g_now++; }
void reset_ticking_clock() { g_now = 1709335800; }

const time_t* g_ticks = nullptr;
time_t scripted_clock() {
  time_t t = *g_ticks;
  if (g_ticks[1] != 0) ++g_ticks;
  return t;
}

void no_nap() {}

void set_fbb(const char* fbb) {
  if (fbb)
    setenv("FBB", fbb, 1);
  else
    unsetenv("FBB");
  keep_host_conf_out();
}

bool host_keyword_file() {
  // Asked first from a fixture's SetUp, before it points the places into its
  // own directory, so this is the host's answer.
  static const bool there = !find_keyword_files(nullptr).empty();
  return there;
}

void keep_host_conf_out() {
  if (host_keyword_file() && !getenv("FBBCONF"))
    setenv("FBBCONF", "/nonexistent/orvex-test/fbb.conf", 1);
}

void set_fbbconf(const char* value) {
  if (value)
    setenv("FBBCONF", value, 1);
  else
    unsetenv("FBBCONF");
}

int exit_status(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void drop_dac() {
  if (geteuid() != 0) {
    // No powers past the file permissions but those handed on to programs.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) _exit(77);
    return;
  }
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LINUX_IMMUTABLE})
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(77);
}

void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
    _exit(77);
}

int run_orvex(const char* fbb, long fsize_limit, void (*in_child)(), const char* bin) {
  pid_t pid = fork();
  if (pid == 0) {
    set_fbb(fbb);
    if (fsize_limit) {
      // The program must ignore SIGXFSZ itself: the limit is met as it
      // would be from cron.
      signal(SIGXFSZ, SIG_DFL);
      struct rlimit rl = {rlim_t(fsize_limit), rlim_t(fsize_limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (in_child) in_child();
    execl(bin ? bin : ORVEX_BIN, "orvex", (char*)nullptr);
    _exit(127);
  }
  return exit_status(pid);
}

void exec_orvex(const char* bin, const char* arg) {
  if (arg)
    execl(bin, "orvex", arg, (char*)nullptr);
  else
    execl(bin, "orvex", (char*)nullptr);
  _exit(127);
}

pid_t start_orvex(const char* bin) {
  pid_t pid = fork();
  if (pid == 0) {
    set_fbb(nullptr);
    execl(bin, "orvex", (char*)nullptr);
    _exit(127);
  }
  return pid;
}

bool is_call(const std::string& logged, const char* name) {
  return logged == name || logged == std::string(name) + "64";
}

void arm_fault_shim(int at, const char* mode, const char* log) {
  setenv("LD_PRELOAD", ORVEX_FAULT_SHIM, 1);
  setenv("ORVEX_FAULT_AT", std::to_string(at).c_str(), 1);
  setenv("ORVEX_FAULT_MODE", mode, 1);
  if (at == 0 && log) setenv("ORVEX_FAULT_LOG", log, 1);
}
