// File access under the line pieces and buffered output that every reader
// and writer of the system uses. Plain POSIX descriptors with a fixed buffer
// each: nothing is allocated, and every error is kept, never thrown.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

// Files past 2 GiB and seconds past 2038 on every target, 32-bit ones too: the
// build asks for 64-bit offsets and times (-D_FILE_OFFSET_BITS=64
// -D_TIME_BITS=64), and nothing builds without them.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide: build with -D_TIME_BITS=64");

/// What names a file beyond its device and inode: its birth time, where the
/// file system gives one, and a checksum of its bytes [from, to) (from -1:
/// none).
struct file_id {
  bool birth = false;
  int64_t birth_s = 0, birth_ns = 0;
  int64_t from = -1, to = 0;
  uint32_t sum = 0;
};
/// The birth time of the file open at fd into id (id.birth false where the
/// file system gives none).
void take_birth(int fd, file_id& id);
/// Takes into id the checksum of the (at most 512) bytes of fd before to; no
/// checksum (from -1) when to is 0 or they cannot be read.
void take_sum(int fd, int64_t to, file_id& id);
/// Whether the file open at fd can be the one id names: its birth time, where
/// both are known, is id's, and its bytes [from, to) have id's checksum.
bool same_file(int fd, const file_id& id);

/// Opens path and returns a descriptor, or -1. Only a regular file is taken:
/// a directory, FIFO or device counts as a file that does not open (and a FIFO
/// without a writer cannot hold the run up). On -1 errno says why, 0 when the
/// file is there but not a regular file.
int open_regular(const char* path, int flags, mode_t mode = 0666);

/// The next entry of the directory d, or nullptr at its end and on an error,
/// which sets err (left alone at the end): a directory that cannot be read to
/// its end is never taken for one read whole.
const dirent* next_dirent(DIR* d, int& err);

/// Opens one of the program's own files to be written from its start (a work
/// file, a remainder on its way into place), read-write. A regular file of one
/// link at the name that is this process's user's and has exactly the
/// permission bits mode (so no other account can have opened it to write) is
/// kept and, with cut, cut to nothing; with cut false its bytes stay, for a
/// writer that writes it over from its start and then cuts it to the length
/// written (cut_to: cutting a file to nothing before rewriting it makes some
/// file systems, ext4, write out its pages at every close). Any other regular
/// file of one link there (another user's, left by a run as root, or one with
/// other bits) is removed and the file made anew with mode, whatever the
/// umask; made set tells. Never through a symlink: a symlink, a directory, a
/// device or a file with another link is left alone: -1 with odd set (errno
/// is then meaningless). Otherwise -1 means a system error in errno.
int open_own(const char* path, mode_t mode, bool& odd, bool cut = true,
             bool* made = nullptr);
/// For tests of open_own: called with the path just after its look at the
/// name and before it opens what it saw there, where another process could
/// swap the file. nullptr (always, in the program): nothing.
extern void (*open_own_looked)(const char* path);
/// Cuts the file open as fd to length n where it is longer. False on failure.
bool cut_to(int fd, int64_t n);

/// Whether a file owned by owner may be believed or written here: it is this
/// process's user's, root's, the station's account's (set_station_owner), or
/// dir_owner's (the owner of the directory it is in), or also's when that is
/// not (uid_t)-1.
bool trusted_owner(uid_t owner, uid_t dir_owner, uid_t also = uid_t(-1));
/// The owner of the station's work directory, whose files (the BID mark, the
/// import lock's records) every run of the station believes; (uid_t)-1 for
/// none.
void set_station_owner(uid_t owner);
/// This process's effective user and its id, asked of the system once (and
/// once more in the child of a fork, or after forget_self).
uid_t self_euid();
long self_pid();
/// Makes self_euid ask again: the process has taken another identity.
void forget_self();
/// The owner of the directory path is in; (uid_t)-1 when it cannot be looked
/// at (then only this process's user and root are trusted).
uid_t dir_owner(const char* path);

/// False when path is a symlink of an owner not trusted (trusted_owner with
/// its directory's owner), or, with fd given, when path no longer leads to the
/// file open as fd. A look that fails proves nothing: true.
bool symlink_trusted(const char* path, int fd = -1);

/// How open_guarded judges what it opens.
struct guard {
  bool any_owner = false;   // a regular file of one link of any account will do
  bool symlink_ok = false;  // a symlink at the name is followed when its owner
                            // is trusted (never one of another user)
  uid_t also = uid_t(-1);   // one more owner to trust
};
/// Opens path with flags (O_CREAT allowed, never O_TRUNC) as a file the
/// program writes or believes: never through a symlink at the name (unless
/// g.symlink_ok and the symlink is trusted), never blocking on a FIFO or
/// device, and kept only when what opened is a regular file of one link whose
/// owner is trusted (trusted_owner, or any with g.any_owner). Returns the
/// descriptor; -1 with errno set on a system error, or with errno 0 when what
/// is at the name fails those tests (*why, when given, says how). made, when
/// given, is set when no file was at the name before (this call made it);
/// opened, when given, gets the fstat of what was opened.
int open_guarded(const char* path, int flags, mode_t mode, const guard& g,
                 const char** why = nullptr, bool* made = nullptr,
                 struct stat* opened = nullptr);

/// The mode a file the program makes in path's directory gets: own, or own |
/// group when the directory is group-writable.
mode_t shared_mode(const char* path, mode_t own, mode_t group);
/// Gives a file the program made in path's directory, open as fd, its mode,
/// shared_mode(path, own, group), and in a group-writable directory that
/// directory's group (where this account is of it). Its owner stays the
/// account that made it. False when that cannot be done (errno says why).
bool hand_over(int fd, const char* path, mode_t own, mode_t group);

/// A file read as line pieces: at most 255 bytes, up to and including a line
/// feed. offset is the file offset of the next unread byte. The buffer is
/// refilled only when the next piece could run past its end; the bytes left
/// then move to its front, so a piece always lies whole inside it.
/// A piece that does not begin a physical line (the rest of a line over 255
/// bytes) is a continuation: it never ends, starts or skips an entry.
struct piece_reader {
  int fd = -1;
  bool eof = false, error = false;
  bool cont = false;  // the piece just taken is a continuation
  bool mid = false;   // the next piece is one (the last did not end a line)
  int err = 0;  // the errno value of the read error
  int64_t offset = 0;
  size_t pos = 0, len = 0;
  char buf[1 << 17];
};

/// Fills line with NUL and reads the next piece into it. Returns the piece's
/// length in bytes: 0 at end of file or on a read error (error is then set),
/// with line empty.
size_t next_piece(piece_reader& r, char (&line)[256]);
/// Takes the next piece without copying it: text is set to the piece's text
/// (see text_length) inside the reader's buffer, valid until the next call
/// on r. Returns the piece's length as next_piece does.
size_t next_text(piece_reader& r, std::string_view& text);
/// Takes pieces up to and including the first that begins a physical line
/// with the three bytes a or b, which share their first byte; the pieces
/// passed over are not copied anywhere. Returns false when the file ends or a
/// read error comes first (error is then set).
bool skip_past(piece_reader& r, const char* a, const char* b);

/// Takes the rest of the physical line the last piece began, when that piece
/// did not end it, so that offset falls just after its line feed (or at end
/// of file). False on a read error.
bool to_line_end(piece_reader& r);

/// Buffered output to a descriptor. After the first failed write error is set
/// and nothing more is written; written counts the bytes that reached the file.
struct out_stream {
  int fd = -1;
  bool error = false;
  int err = 0;  // the errno value of the failed write
  int64_t written = 0;
  size_t len = 0;
  char buf[1 << 17];
};

/// Appends n bytes, writing the buffer out first when they do not fit.
void put_slow(out_stream& out, const char* p, size_t n);
// Called for every line written, so the common case is inline.
inline void put(out_stream& out, const char* p, size_t n) {
  if (out.error || n > sizeof out.buf - out.len) return put_slow(out, p, n);
  std::memcpy(out.buf + out.len, p, n);
  out.len += n;
}
void put(out_stream& out, const char* s);
/// Writes out what is buffered. Returns false if any write has failed.
bool flush(out_stream& out);
/// Writes count bytes, all of them unless an error stops it, retrying on EINTR.
bool write_all(int fd, const char* p, size_t n, int64_t* written = nullptr);
/// Copies fd from its offset to its end into out, byte for byte, reading
/// straight into out's buffer. Returns false on a read error; write errors
/// are kept in out.error as with put.
bool put_fd(out_stream& out, int fd);
/// Copies bytes [from, to) of fd into out, reading with pread (fd's offset
/// stays). Returns false when they cannot all be read (errno says why; EIO
/// when the file ends before to); write errors are kept in out as with put.
bool put_range(out_stream& out, int fd, off_t from, off_t to);

/// The directory path lies in, as the system resolves it: "." when path has
/// no "/", "/" for a file at the root. False (dir empty) when it does not fit.
bool dir_of(char (&dir)[96], const char* path);
