// The forwarding chain: configuration discovery, gateway list, export file
// reader, routing-line analysis, header and body splitter, request writer.
// State is passed explicitly in two plain structs, so a whole run can be made
// in-process on a temporary directory with a scripted clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio.h"
#include "keyword_conf.h"
#include "report.h"

// The longest line written into the import file: the BBS reads it 79
// characters at a time, and a line of 79 would leave its line feed behind
// as an empty line.
constexpr size_t kLineMax = 78;

// Header modes, chosen per gateway line by its switch word.
constexpr int HDR_OWN = 0;     // "OFF": the station's own routing line
constexpr int HDR_ALL = 1;     // "ON": every routing line but the station's own
constexpr int HDR_ORIGIN = 2;  // anything else: the last (oldest) routing line

// Station settings and work paths. Written only by get_initsrv, read-only after.
struct station {
  int bbs_type = 0;  // 0 none, 1 init.srv, 2 init.mb, 3 the keyword file
  char bbs_call[80] = "", bbs_addr[80] = "", bbs_qth[80] = "", mail_in[80] = "";
  char init_file[80] = "", orvini_file[80] = "", orv_dir[80] = "";
  char fheader_file[80] = "", mail_file[80] = "", temp_file[80] = "";
  // Where the BBS's keyword file names the import file by another name than
  // the configuration used (a symlink, another path to it): that name, which
  // is the one the BBS locks; "" otherwise.
  char bbs_mail_in[80] = "";
};

struct export_lock;  // records.h

/// One request of a batch as the progress file names it: where it begins in
/// the import file, the end of its message in the export file, and its BID.
struct request_note {
  int64_t at = 0, end = 0;
  char bid[16] = "";
};

// Requests of one export file written under one taking of the import lock
// (request.cc): held in the output buffer until the batch ends, then written
// in one go, synced and counted once. Only the request writer touches it.
struct request_batch {
  int lock_fd = -1;      // the import lock, held
  char lock[96] = "";    // its name
  int64_t start = 0;     // the import file's size before the batch
  // The append is recorded in the lock just before the batch's one write,
  // naming where the batch ends and its last message's end (a request that
  // may not fit the buffer whole has it recorded when the batch opens).
  bool unrecorded = false;
  int glue = 0;          // the line feed put first (0 or 1)
  uint64_t dev = 0, ino = 0;  // the import file
  int count = 0;         // requests in it
  int64_t last_at = 0;   // where the last one begins, from start
  int64_t last_end = 0;  // the end of its message in the export file
  char last_bid[16] = "";
  // Each request: where it begins (from start), its message's end, its BID.
  std::vector<request_note> reqs;
  out_stream out;        // open on the import file
  // With --verbose: each request in it, told once the batch is synced and
  // counted, or kept.
  struct shown_request {
    std::string call, from, to, route, bid, title;
  };
  std::vector<shown_request> shown;
};

// Everything else a run shares. zip_code lives here because the gateway list
// changes it.
struct run_state {
  time_t (*clock)() = nullptr;  // whole seconds; tests pass a scripted one
  void (*nap)() = nullptr;      // waits for the clock to move on; tests: no-op
  int32_t cpulocaldate = 0, cpulocaltime = 0, cpugmdate = 0, cpugmtime = 0;
  char zip_code[40] = "", bbs_fheader[256] = "", postbbs_header[256] = "";
  // This run's BIDs (bid_mark.h): the second of its newest, how many it has
  // made, the mark it last wrote (the block reserved up to mark.value is its
  // own while the mark on disk still says so), and whether it has waited for
  // the clock since its last BID.
  time_t last_bid = 0;
  int bids = 0;
  struct {
    time_t value = 0, at = 0;
  } mark;
  bool bid_napped = false;
  int kept = 0;         // messages kept back in their export files this run
  int set_aside = 0;    // messages the BBS would refuse, set aside this run
  // The import file's lock stayed held through a whole wait of this run: the
  // run waits no more, and every later message stays where it is.
  bool import_held = false;
  // The import file as this run's last append left it: while its device,
  // inode and size are still these, it ends between entries.
  struct {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
  } import_end;
  // A request of a run that died, torn where the import file ends, whose
  // import lock is gone: while the file is still that one at that size, no
  // reader has taken it in (the BBS deletes what it takes in), and the next
  // taking of the import lock cuts it off at its start before anything is
  // appended, its message going again under its BID.
  struct {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t at = 0, size = 0;
    char bid[16] = "";
  } torn_tail;
  // Whether this run has looked for such a request of any export file's
  // record (it does so once, at its first taking of the import lock), and
  // the BID of the one it cut off.
  bool torn_looked = false;
  char torn_cut[16] = "";
  // A look that changes nothing outside its own scratch files: export files
  // are neither deleted nor replaced, and no lock file is taken.
  bool dry_run = false;
  // A dry run: the import file a run would append to (the dry run's own is a
  // scratch file), as a run would find it. Unused in a run.
  struct {
    const char* path = nullptr;
    bool unfinished = false;  // it ends inside an unfinished entry
    int lock_err = 0;         // why its lock cannot be made, an errno value
    int open_err = -1;        // why it does not open: an errno value, -1 when
                              // it opens or is not there
    const char* open_why = nullptr;  // what it is that a run does not open
    long long stranger = -1;  // the owner of a stranger's lock at its lock's
                              // name (locks.h), -1 when there is none
  } real_import;
  // The lock of the export file being read, where the request writer counts
  // each request it has appended; nullptr when there is none.
  export_lock* orv_lock = nullptr;
  // The header and body work files of the message at hand, as the splitter
  // wrote them and still open: the request writer reads them from their start
  // through these, never by name. -1 when there are none.
  int fheader_fd = -1, mail_fd = -1;
  // Requests of the export file being read may share one taking of the
  // import lock (set by the export file reader while it holds that file's
  // lock); the batch open now, if any.
  bool batching = false;
  std::unique_ptr<request_batch> batch;
  // The import file's second lock while this run holds the first, where the
  // BBS names the import file otherwise (station.bbs_mail_in): the lock
  // beside the configuration's name, held with the BBS's own.
  struct {
    int fd = -1;
    char path[96] = "";
  } import_twin;
  // Where the run tells the operator what failed (report.h).
  report rep;
  // With --verbose: where each message's fate is told, one line each
  // (tell_message); -1 for a plain run, which says nothing there.
  int verbose_fd = -1;
  // The export files of the gateway list whose names end in ".lck", as a lock's
  // name does: mail that the lock sweep must never remove. Filled by
  // find_lock_named.
  std::vector<std::string> lock_named;
  // The gateway list as find_lock_named read it (path), kept for read_orvate,
  // which takes it in the same run without reading the file again and then
  // lets it go. open_err: errno of a failed open (-1: not a regular file).
  struct {
    bool kept = false;
    std::string path;
    int open_err = 0;
    bool error = false;  // not read to its end
    struct piece {
      char text[256];
    };
    std::vector<piece> pieces;
  } gateway_list;
};

// run.cc
/// Fills the four clock stamps from one calendar time (local and UTC). False,
/// with nothing filled, when the clock could not be read (now < 0, errno
/// says why) or the time has no calendar date.
bool g_date(run_state& run, time_t now);
/// The clock's first reading for a run, its stamps filled; false when it
/// failed, told on rep (nothing may then be touched).
bool start_clock(run_state& run, time_t (*clock)());
/// One whole run. fbb is the value of FBB, nullptr when unset. Returns the
/// exit status: 0 done, 1 configuration unusable (or the station refused to
/// a run started as root), 2 a message was kept back. err_fd: where the run
/// says what failed (-1: nowhere); verbose_fd: where it tells what became of
/// each message (-1: nowhere, as a plain run). A process started as root
/// becomes the station's account for good once the configuration is read
/// (account.h).
int orvex_run(const char* fbb, time_t (*clock)(), void (*nap)(), int err_fd = -1,
              int verbose_fd = -1);
/// The real clock and the real wait: sleeps just past the next clock second.
/// real_clock gives -1 when the clock cannot be read (errno says why).
time_t real_clock();
void nap_to_next_second();

// initsrv.cc
/// Why get_initsrv refused a configuration, for a person to read.
struct init_refusal {
  int line = 0;          // the counted line at fault; 0 when no one line is
  char what[256] = "";   // what is wrong
  char value[256] = "";  // that line as read, or the value at fault
  // When no configuration file opens: the one to name (the first that is
  // there but does not open, else the first tried) and its errno value.
  char file[80] = "";
  int err = 0;
  // The key of the keyword file at fault ("callsign", "city", "data",
  // "import"; line is then the file's line, 0 when the key is not there), or
  // "FBBCONF" when that is; nullptr for neither.
  const char* name = nullptr;
  bool fbbconf = false;  // FBBCONF was set: its file was the keyword file to read
};
/// What discovery saw of the BBS's keyword files, besides the file it used.
struct conf_found {
  std::vector<std::string> keyword_files;  // those there, in the BBS's order
  bool fbbconf = false;  // FBBCONF named the one file looked for
  keyword_values kv;     // the first keyword file, as read
  // When a counted-line file is used: the first keyword file taken as the
  // configuration, to compare (beside_rc -2: none is there; else the result
  // get_initsrv would give for it, and why).
  int beside_rc = -2;
  station beside;
  init_refusal beside_why;
};
/// Finds and reads the BBS configuration and derives the work paths. Returns 0
/// when usable, 1 when no configuration file opens, -1 when it ends before its
/// stop line, 2 when a needed value is empty, refused or too long for its field.
/// When why is given and the result is not 0, it tells a person what is wrong.
/// When none of the counted-line files ($FBB/init.srv, ./init.srv, ./init.mb)
/// is there, the BBS's keyword file is read instead (kind 3): the file FBBCONF
/// names, else the first of keyword_places there. found, when given, tells
/// what was seen of the keyword files.
int get_initsrv(station& st, const char* fbb, init_refusal* why = nullptr,
                conf_found* found = nullptr);
/// True when a and b name one file: the same text, the same file, or, where
/// one is not there, the same name in the same directory.
bool same_place(const char* a, const char* b);
/// True when a counted-line file was used while the keyword file the BBS
/// reads (read, whatever else of it is refused) names another import file;
/// what tells it, for the operator.
bool stale_import(const station& st, const conf_found& found, char* what,
                  size_t size);
/// Refuses a base directory that is not there: the directory of the gateway
/// list (base followed by "orvex.ini") does not exist, or that list is not
/// there while base plus "/orvex.ini" is. A base that names its files by a
/// prefix passes. Notes the fault in why (line, value) and returns true.
bool base_dir_refused(const char* base, const char* orvini_file, init_refusal* why,
                      int line, const char* value);
/// Refuses an import path holding a backslash whose file is not there.
bool import_refused(const char* mail_in, init_refusal* why, int line);
/// Where discovery looked for a configuration file, for a person: fbb is
/// FBB's value (nullptr when unset), fbbconf whether FBBCONF is set. (run.cc)
void tried_places(char* text, size_t size, const char* fbb, bool fbbconf);
/// Tells why the configuration is unusable (rc and why from get_initsrv), in
/// one line. (run.cc)
void tell_refusal(report& rep, int rc, const station& st,
                  const init_refusal& why, const char* fbb);

// gateways.cc
/// Reads the gateway list and hands every export file to read_orv_file, then
/// deletes the work files. Returns 0, or -1 when the list cannot be opened.
int read_orvate(const station& st, run_state& run);
/// Fills run.lock_named from the gateway list (read_orvate does so first). The
/// list is read once: its pieces stay in run.gateway_list for read_orvate.
void find_lock_named(const station& st, run_state& run);
/// A file of the work directory that no gateway line names and that holds
/// private mail.
struct unnamed_file {
  std::string path;
  std::string named;  // a name the gateway list gives that is not there but
                      // is this one's in another case, "" when none
};
/// The files of the work directory that no gateway line names (not named
/// spelled as in paths, nor one of the files ids, by device and inode) and
/// that hold a line beginning with "SP " where an entry may begin, in the
/// order of their names. Passed over: names beginning with ".", every lock
/// ("*.lck"), orvex's own files (progress records, set-aside files, work and
/// temporary files, the run lock), and the import file, its lock and its BID
/// mark wherever they are. Each is opened as an export file is (never
/// blocking, through a symlink only when it is trusted), without its lock,
/// and read no further than that line or its first MiB. missing: names a
/// gateway line gives whose files are not there.
std::vector<unnamed_file> unnamed_mail(const station& st, const std::vector<std::string>& paths,
                                       const std::vector<std::pair<dev_t, ino_t>>& ids,
                                       const std::vector<std::string>& missing);
/// What one piece of the gateway list is to a run.
constexpr int GW_NONE = 0;      // a comment or an empty line
constexpr int GW_ZIPCODE = 1;   // a "ZIPCODE" line; run.zip_code set if it holds one
constexpr int GW_EXPORT = 2;    // a gateway line naming an export file
constexpr int GW_NO_FILE = 3;   // a gateway line without a file name
constexpr int GW_TOO_LONG = 4;  // a token or the export path does not fit its field
struct gateway {
  char call[80] = "", path[80] = "";  // path: orv_dir and the file name
  char word[80] = "";                 // the switch word as written, upper case
  int hdr_mode = HDR_ORIGIN;
};
/// Takes one piece of the gateway list as read_orvate does (line is changed):
/// keeps run.zip_code up to date and, for a gateway line, fills gw. Returns
/// one of the GW_ values; only GW_EXPORT names a file to read.
int take_gateway_line(const station& st, run_state& run, char (&line)[256],
                      gateway& gw);

// export_reader.cc
/// Forwards every private message of one export file and deletes it. A message
/// whose request cannot be appended stops the reading: that message and all
/// after it stay in the export file (run.kept counts it). Returns 0 once read,
/// -1 when the file cannot be opened.
int read_orv_file(const station& st, run_state& run, const char* call,
                  const char* path, int hdr_mode);
/// Whether the export file at path, open as fd, can be deleted once read, or at
/// least cut to nothing; the reader forwards nothing from one that cannot.
bool export_can_go(const char* path, int fd);
/// True for a line that ends an export file's entry: its first three
/// characters are "/EX" or "/ex" (so "/EXIT" ends one, "/Ex" does not).
bool is_terminator(std::string_view line);
/// Why the BBS would refuse the request for a message with this command line
/// (its sender, or an addressing line too long for one line), so that a run
/// sets the message aside; nullptr when it would take it.
const char* refused_message(const char* command_line);
/// True for an empty or all-blank line, which between entries is passed over
/// by itself.
bool is_blank_line(const char* line);

// routing.cc
/// 0 when line is no routing line, -1 when it names no usable host call, else
/// the length (3 to 6) of the host call copied into host.
int get_sthost(char (&host)[7], const char* line);
/// Copies src to dst without its message numbers ("#:" and the digits after).
void rm_msgno(char (&dst)[256], const char* src);

// splitter.cc
/// Reads the rest of one message from in into the header and body work files,
/// made anew, and leaves them open in run.fheader_fd and run.mail_fd. Sets
/// count to the routing lines filed. Returns 0 when the message was read and
/// both work files written whole; -1 when a work file cannot be created or
/// written, or the export file cannot be read (no work file is then open).
int save_mail(const station& st, run_state& run, int& count, piece_reader& in);
/// Closes the work files save_mail left open.
void close_work_files(run_state& run);
/// The length of the longest run of whole lines at the start of p[0, n) that
/// the splitter writes to the body work file unchanged: each at most kLineMax
/// bytes ended by a line feed, holding no NUL, CR, Ctrl-Z or Ctrl-C, and
/// beginning neither "/" nor "R:". Looks 64 bytes at a time, with the widest
/// vector instructions the machine has. The last n % 16 bytes are never taken.
size_t plain_lines(const char* p, size_t n);
using plain_look = size_t (*)(const char* p, size_t n);
/// The ways plain_lines may look, for tests and benchmarks to compare: 0
/// without vector instructions (as on ARM), 1 with SSE2, 2 with AVX-512;
/// nullptr where this build or machine has not that way.
plain_look plain_lines_way(int way);

// request.cc
/// Appends one request to the import file, whole or not at all, its routing
/// lines and text read from the work files open in run. Returns 0 when
/// appended, -1 otherwise (the import file is then as it was; also when the
/// import file, read as the BBS reads it, ends inside an unfinished entry that
/// the request would join, so nothing is appended).
/// While run.batching is set, a small request may stay in run.batch, under the
/// import lock, for the next ones to join: it counts as appended, and
/// end_batch writes the batch. -2 then says that this request and the ones
/// before it in the batch were not appended (a batch ending for it failed).
int send_reqsat(const station& st, run_state& run, int count, int hdr_mode,
                const char* call, const char* from, const char* to,
                const char* route, const char* title);
/// Writes, syncs and counts the requests of run.batch and lets the import lock
/// go. 0 when there was none or all were appended; -1 when none of them was
/// (the import file is then as it was before the batch).
int end_batch(const station& st, run_state& run);
/// Makes the next BID for the import file: bbs_call and the larger of the
/// clock's second and the import file's BID mark plus one, with the mark
/// advanced on disk first (to a block of seconds, never past the clock plus
/// 60). Called under the import lock, which it never waits under: returns 1,
/// changing nothing, when the BID would run more than 60 seconds ahead of the
/// clock and may not be taken before the clock's next second (the caller lets
/// the lock go, waits through run.nap, sets run.bid_napped and calls again).
/// Returns 0 when made, -1 when the mark cannot be read, made or synced
/// (noted). A dry run keeps its mark in memory only.
int make_bid(char (&bid)[16], const station& st, run_state& run);
/// Before the import lock is taken: waits through run.nap when, as far as this
/// run knows the mark, the next BID would have to.
void pace_bid(const station& st, run_state& run);
/// Writes the Path line from the header work file open as fd, read from its
/// start. -1 without writing when count <= 0 or fd is -1; -1 on a read error.
int cp_path(int count, int fd, out_stream& out);
/// Copies fd to its end. -1 on a read error.
int cp_fil(int fd, out_stream& out);
