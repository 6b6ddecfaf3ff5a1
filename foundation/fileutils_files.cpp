/*
 * Implements the text and binary file objects and the open, read and write functions built on
 * them. A text file keeps one buffer: on output `pos_` counts bytes waiting to be written, on
 * input `pos_` and `len_` mark the unread part of the last read, and `at_end_` records that a read
 * returned nothing. Every open first closes (and so flushes) whatever the object held, then starts
 * from a fresh buffer. The free functions bind a name with Assign, open through OpenNoRaise with
 * one of a few flag sets, and their raising forms turn the returned code into the matching error
 * text. The log open adds checks on what the opened descriptor really is before anything is
 * written to it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/fileutils.h"
#include "foundation/fileutils_internal.h"

using namespace dax_fileutils;

// ---------------------------------------------------------------------------
// Text file object

TDaxTextFile::~TDaxTextFile() { CloseNoRaise(); }

// The previous file is closed and flushed first; with `owns_fd_` false, CloseNoRaise later flushes
// this descriptor but never closes it.
void TDaxTextFile::AttachOutput(int fd, const std::string& name) {
  CloseNoRaise();
  name_ = name;
  fd_ = fd;
  owns_fd_ = false;
  mode_ = TMode::Output;
  buffer_.assign(kDefaultBufferSize, 0);
  pos_ = len_ = 0;
  at_end_ = false;
}

// An empty name fails with the empty-name code before any system call. `perms` matters only when
// `flags` include O_CREAT.
int TDaxTextFile::OpenNoRaise(TMode mode, int flags, size_t buffer_size, unsigned perms) {
  CloseNoRaise();
  if (name_.empty()) return kErrFileNotFound;
  int fd = RetryOpen(name_.c_str(), flags, perms);
  if (fd < 0) return LastError();
  if (mode == TMode::Input) {
    // A directory can be opened read-only, so input opens check the kind with fstat and refuse a
    // directory with EISDIR; if fstat fails, the open still succeeds.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return EISDIR;
    }
  }
  fd_ = fd;
  owns_fd_ = true;
  mode_ = mode;
  // A buffer size of 0 gives the 4096-byte default; 100 gives a 100-byte buffer, so the buffer is
  // never empty while open.
  buffer_.assign(buffer_size > 0 ? buffer_size : kDefaultBufferSize, 0);
  pos_ = len_ = 0;
  at_end_ = false;
  return 0;
}

int TDaxTextFile::FlushNoRaise() {
  // Flushing an input file does nothing and succeeds; only a closed file is an error.
  if (mode_ != TMode::Output) return mode_ == TMode::Closed ? EBADF : 0;
  size_t done = 0;
  while (done < pos_) {
    // Short writes continue from `done`, and EINTR retries the same write.
    ssize_t n = ::write(fd_, buffer_.data() + done, pos_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = LastError();
      // The caller gets the error; the unwritten rest is dropped so that a
      // later flush does not write it out of place.
      pos_ = 0;
      return err;
    }
    done += static_cast<size_t>(n);
  }
  pos_ = 0;
  return 0;
}

// A flush error takes precedence over a close error. All fields return to their defaults, with
// `owns_fd_` back to true for the next open, and the buffer's memory is released.
int TDaxTextFile::CloseNoRaise() {
  if (mode_ == TMode::Closed) return 0;
  int code = FlushNoRaise();
  if (owns_fd_ && fd_ >= 0 && ::close(fd_) != 0 && code == 0) code = LastError();
  fd_ = -1;
  owns_fd_ = true;
  mode_ = TMode::Closed;
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = len_ = 0;
  at_end_ = false;
  return code;
}

// Bytes go to the descriptor only when the buffer fills; a shorter tail waits for a later write,
// flush or close. Example: buffer 4096, 4000 pending, 200 written: 96 fill it, 4096 are flushed,
// 104 stay pending.
int TDaxTextFile::WriteNoRaise(const void* data, size_t size) {
  if (mode_ != TMode::Output) return EBADF;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t room = buffer_.size() - pos_;
    size_t n = size < room ? size : room;
    std::memcpy(buffer_.data() + pos_, p, n);
    pos_ += n;
    p += n;
    size -= n;
    if (pos_ == buffer_.size()) {
      int code = FlushNoRaise();
      // On a failed flush the rest of `data` is not copied, and the caller cannot tell how much of
      // it reached the file.
      if (code != 0) return code;
    }
  }
  return 0;
}

// Discards the unread part, so it is called only when `pos_` has reached `len_`. A read of 0 bytes
// sets `at_end_`, after which no caller reads again.
int TDaxTextFile::Fill() {
  pos_ = len_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) at_end_ = true;
    len_ = static_cast<size_t>(n);
    return 0;
  }
}

// An output file reports the end with code 0. When no unread byte is buffered, the answer may need
// one read ahead, whose error is returned.
int TDaxTextFile::EofNoRaise(bool& eof) {
  if (mode_ != TMode::Input) {
    eof = true;
    return mode_ == TMode::Closed ? EBADF : 0;
  }
  if (pos_ < len_) {
    eof = false;
    return 0;
  }
  if (!at_end_) {
    int code = Fill();
    if (code != 0) return code;
  }
  eof = pos_ >= len_;
  return 0;
}

// The line excludes its terminator and may be gathered across several buffer loads. At the end of
// the file the call returns 0 with what was gathered, possibly empty, so callers use Eof to stop.
// Example: "ab\r\ncd" gives "ab", then "cd", then "" with Eof true.
int TDaxTextFile::ReadLineNoRaise(std::string& line) {
  line.clear();
  if (mode_ != TMode::Input) return EBADF;
  for (;;) {
    if (pos_ >= len_) {
      if (at_end_) return 0;
      int code = Fill();
      if (code != 0) return code;
      // A read of 0 bytes here is the end of the file; a last line without a terminator is
      // returned as it stands.
      if (len_ == 0) return 0;
    }
    const char* start = buffer_.data() + pos_;
    size_t avail = len_ - pos_;
    size_t i = 0;
    while (i < avail && start[i] != '\n' && start[i] != '\r') ++i;
    line.append(start, i);
    pos_ += i;
    // No terminator in this load: its bytes are already appended, so the loop reads the next load.
    if (i == avail) continue;
    char end = buffer_[pos_++];
    if (end == '\r') {
      // CR LF is one line end, also when the LF is in the next buffer load.
      if (pos_ >= len_ && !at_end_) {
        int code = Fill();
        if (code != 0) return code;
      }
      // A lone CR also ends a line; only an LF directly after it is taken as part of the same line
      // end.
      if (pos_ < len_ && buffer_[pos_] == '\n') ++pos_;
    }
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Binary file object

TDaxBinaryFile::~TDaxBinaryFile() { CloseNoRaise(); }

// Follows the text open's empty-name rule; mode 0666 applies only when the flags create the file.
int TDaxBinaryFile::OpenNoRaise(int flags) {
  CloseNoRaise();
  if (name_.empty()) return kErrFileNotFound;
  int fd = RetryOpen(name_.c_str(), flags, 0666);
  if (fd < 0) return LastError();
  fd_ = fd;
  return 0;
}

int TDaxBinaryFile::CloseNoRaise() {
  if (fd_ < 0) return 0;
  // `fd_` is reset even when close fails, so the destructor never closes the descriptor a second
  // time.
  int code = ::close(fd_) != 0 ? LastError() : 0;
  fd_ = -1;
  return code;
}

// ---------------------------------------------------------------------------
// Text files

int DaxCloseTextFile(TDaxTextFile& f) { return f.CloseNoRaise(); }

void DaxTextWriteBytes(TDaxTextFile& f, const void* data, size_t size) {
  DaxCheckFileWriteErrorF(f.WriteNoRaise(data, size), f);
}

int DaxTextReadLineNoRaise(TDaxTextFile& f, std::string& line) {
  return f.ReadLineNoRaise(line);
}

void DaxTextReadLine(TDaxTextFile& f, std::string& line) {
  int code = f.ReadLineNoRaise(line);
  if (code != 0) DaxRaiseFileReadError(code, f.Name());
}

bool DaxTextEof(TDaxTextFile& f) {
  bool eof = true;
  int code = f.EofNoRaise(eof);
  if (code != 0) DaxRaiseFileReadError(code, f.Name());
  return eof;
}

namespace {
// The append flags carry no O_CREAT, so appending to a missing file fails; rewrite creates with
// mode 0666 less the umask.
constexpr int kReadFlags = O_RDONLY;
constexpr int kRewriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr int kAppendFlags = O_WRONLY | O_APPEND;
}  // namespace

int DaxResetAssignedTextBufferedNoRaise(TDaxTextFile& f, size_t buffer_size) {
  return f.OpenNoRaise(TDaxTextFile::TMode::Input, kReadFlags, buffer_size);
}

int DaxResetTextBufferedNoRaise(TDaxTextFile& f, const std::string& name, size_t buffer_size) {
  f.Assign(name);
  return DaxResetAssignedTextBufferedNoRaise(f, buffer_size);
}

void DaxResetTextBuffered(TDaxTextFile& f, const std::string& name, size_t buffer_size) {
  DaxCheckFileOpenError(DaxResetTextBufferedNoRaise(f, name, buffer_size), name);
}

int DaxResetAssignedTextNoRaise(TDaxTextFile& f) {
  return DaxResetAssignedTextBufferedNoRaise(f, 0);
}

int DaxResetTextNoRaise(TDaxTextFile& f, const std::string& name) {
  return DaxResetTextBufferedNoRaise(f, name, 0);
}

void DaxResetText(TDaxTextFile& f, const std::string& name) {
  DaxCheckFileOpenError(DaxResetTextNoRaise(f, name), name);
}

int DaxAppendTextNoRaise(TDaxTextFile& f) {
  return f.OpenNoRaise(TDaxTextFile::TMode::Output, kAppendFlags, 0);
}

void DaxAppendText(TDaxTextFile& f) { DaxCheckFileOpenError(DaxAppendTextNoRaise(f), f.Name()); }

int DaxRewriteAssignedTextBufferedNoRaise(TDaxTextFile& f, size_t buffer_size) {
  return f.OpenNoRaise(TDaxTextFile::TMode::Output, kRewriteFlags, buffer_size);
}

int DaxRewriteTextNoRaise(TDaxTextFile& f) { return DaxRewriteAssignedTextBufferedNoRaise(f, 0); }

void DaxRewriteTextOpened(TDaxTextFile& f) {
  DaxCheckFileOpenError(DaxRewriteTextNoRaise(f), f.Name());
}

int DaxCreateTextBufferedNoRaise(TDaxTextFile& f, const std::string& name, size_t buffer_size) {
  f.Assign(name);
  return DaxRewriteAssignedTextBufferedNoRaise(f, buffer_size);
}

void DaxCreateTextBuffered(TDaxTextFile& f, const std::string& name, size_t buffer_size) {
  DaxCheckFileCreateError(DaxCreateTextBufferedNoRaise(f, name, buffer_size), name);
}

int DaxCreateTextNoRaise(TDaxTextFile& f, const std::string& name) {
  return DaxCreateTextBufferedNoRaise(f, name, 0);
}

void DaxCreateText(TDaxTextFile& f, const std::string& name) {
  DaxCheckFileCreateError(DaxCreateTextNoRaise(f, name), name);
}

// Any failed append, not only a missing file, leads to a create-or-truncate attempt, and that
// attempt's code is the result.
int DaxAppendOrRewriteAssignedTextNoRaise(TDaxTextFile& f) {
  if (f.Name().empty()) return kErrFileNotFound;
  if (DaxAppendTextNoRaise(f) == 0) return 0;
  return DaxRewriteTextNoRaise(f);
}

int DaxAppendOrCreateTextNoRaise(TDaxTextFile& f, const std::string& name) {
  f.Assign(name);
  return DaxAppendOrRewriteAssignedTextNoRaise(f);
}

void DaxAppendOrCreateText(TDaxTextFile& f, const std::string& name) {
  DaxCheckFileOpenOrCreateError(DaxAppendOrCreateTextNoRaise(f, name), name);
}

namespace {

// The folder is the text before the last slash: "log.txt" gives ".", "/log" gives "/",
// "/var/tmp/a.log" gives "/var/tmp". `dir` is left filled for the caller's check of the folder's
// owner.
bool InFolderOthersMayWrite(const std::string& name, struct stat& dir) {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  // A folder that cannot be looked at is taken for a shared one.
  if (::stat(folder.c_str(), &dir) != 0) return true;
  return (dir.st_mode & S_IWOTH) != 0;
}

// What another user may have put at the name in a folder others may write
// to (a shared, sticky folder): a file of their own (a log written there
// would be theirs to read), or another name of a file they could not write
// (a hard link, which the log would be appended to). The kernel's own
// guards cover only opens that may create, and may be off. 0 when the file
// is the program's own.
int PlantedFileError(const std::string& name, const struct stat& file) {
  const bool foreign = file.st_uid != ::geteuid() && file.st_uid != 0;
  // A file of the program's own user or of root with a single name needs no look at its folder.
  if (!foreign && file.st_nlink <= 1) return 0;
  struct stat dir {};
  if (!InFolderOthersMayWrite(name, dir)) return 0;
  // Example: a file of user 1000, the program running as 1001, in a world-writable folder owned by
  // root: foreign and not the folder owner's, so refused. The same file owned by the folder's
  // owner with one name passes.
  if (foreign && file.st_uid != dir.st_uid) return kDaxErrForeignFile;
  return file.st_nlink > 1 ? kDaxErrLinkedFile : 0;
}

}  // namespace

int DaxOpenLogTextNoRaise(TDaxTextFile& f, const std::string& name) {
  f.Assign(name);
  // Non-blocking: opening a pipe for writing would wait for a reader. The
  // file is created only where nothing has the name (O_EXCL never follows a
  // link); one that appears in between is opened on the next round.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK;
  int code = ENOENT;
  // Up to three rounds: open an existing file, else create it exclusively; EEXIST means another
  // process created it in between, so the next round opens it. A link at the name fails with ELOOP
  // from O_NOFOLLOW.
  for (int round = 0; round < 3 && (code == ENOENT || code == EEXIST); ++round) {
    code = f.OpenNoRaise(TDaxTextFile::TMode::Output, kFlags, 0);
    if (code == ENOENT)
      code = f.OpenNoRaise(TDaxTextFile::TMode::Output, kFlags | O_CREAT | O_EXCL, 0, 0600);
  }
  // A pipe without a reader, or a device that is not there.
  if (code == ENXIO) return kDaxErrNotRegularFile;
  if (code != 0) return code;
  const int fd = f.Descriptor();
  struct stat st {};
  // The checks look at the opened descriptor itself, so a name swapped after the open cannot
  // change what is written to.
  int err = ::fstat(fd, &st) != 0 ? LastError() : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) err = kDaxErrNotRegularFile;
  if (err == 0) err = PlantedFileError(name, st);
  if (err != 0) {
    f.CloseNoRaise();
    return err;
  }
  // O_NONBLOCK is cleared only after the checks so later writes block normally; O_APPEND stays
  // set. A failed fcntl is ignored.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return 0;
}

void DaxOpenLogText(TDaxTextFile& f, const std::string& name) {
  const int code = DaxOpenLogTextNoRaise(f, name);
  // ELOOP and the non-regular kinds share one message; every other nonzero code gets the generic
  // "opening or creating file" text.
  if (code == ELOOP || code == kDaxErrNotRegularFile)
    throw EFileException("error [" + std::to_string(code) + "] of opening or creating file \"" +
                         name + "\": not a regular file (a symbolic link, a pipe or a device): " +
                         "the log is written only to a regular file");
  if (code == kDaxErrForeignFile)
    throw EFileException("error [" + std::to_string(code) + "] of opening or creating file \"" +
                         name + "\": another user's file in a folder others may write to: " +
                         "the log is written only to a file of its own");
  if (code == kDaxErrLinkedFile)
    throw EFileException("error [" + std::to_string(code) + "] of opening or creating file \"" +
                         name + "\": a file with other names (hard links) in a folder others may write to: " +
                         "the log is written only to a file of its own");
  DaxCheckFileOpenOrCreateError(code, name);
}

// ---------------------------------------------------------------------------
// Binary files

int DaxCloseBinaryFile(TDaxBinaryFile& f) { return f.CloseNoRaise(); }

int DaxRewriteAssignedBinaryNoRaise(TDaxBinaryFile& f) {
  // Opened read-write so a rewritten file can also be read back.
  return f.OpenNoRaise(O_RDWR | O_CREAT | O_TRUNC);
}

int DaxRewriteBinaryNoRaise(TDaxBinaryFile& f, const std::string& name) {
  f.Assign(name);
  return DaxRewriteAssignedBinaryNoRaise(f);
}

void DaxRewriteBinary(TDaxBinaryFile& f, const std::string& name) {
  DaxCheckFileCreateError(DaxRewriteBinaryNoRaise(f, name), name);
}

int DaxResetAssignedBinaryNoRaise(TDaxBinaryFile& f, int mode) {
  // An unknown mode returns EINVAL before OpenNoRaise, so a file the object already had open stays
  // open.
  int flags;
  switch (mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: return EINVAL;
  }
  return f.OpenNoRaise(flags);
}

int DaxResetBinaryNoRaise(TDaxBinaryFile& f, const std::string& name, int mode) {
  f.Assign(name);
  return DaxResetAssignedBinaryNoRaise(f, mode);
}

void DaxResetBinary(TDaxBinaryFile& f, const std::string& name, int mode) {
  DaxCheckFileOpenError(DaxResetBinaryNoRaise(f, name, mode), name);
}

int DaxBlockWriteNoRaise(TDaxBinaryFile& f, const void* data, size_t size, size_t& written) {
  written = 0;
  if (!f.IsOpen()) return EBADF;
  const char* p = static_cast<const char*>(data);
  // Short writes continue where they stopped; on an error `written` holds the bytes that made it.
  while (written < size) {
    ssize_t n = ::write(f.Descriptor(), p + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

int DaxBlockReadNoRaise(TDaxBinaryFile& f, void* data, size_t size, size_t& read) {
  read = 0;
  if (!f.IsOpen()) return EBADF;
  for (;;) {
    // A single read: it may return fewer than `size` bytes before the end of the file, and callers
    // loop for more.
    ssize_t n = ::read(f.Descriptor(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    read = static_cast<size_t>(n);
    return 0;
  }
}

int DaxSeekBinaryNoRaise(TDaxBinaryFile& f, int64_t position) {
  if (!f.IsOpen()) return EBADF;
  // lseek accepts a position past the end; a later write there leaves a gap.
  if (::lseek(f.Descriptor(), static_cast<off_t>(position), SEEK_SET) < 0) return LastError();
  return 0;
}

int DaxFileSizeNoRaise(TDaxBinaryFile& f, int64_t& size) {
  if (!f.IsOpen()) return EBADF;
  struct stat st {};
  // Taken from the open descriptor; with no buffering, every completed block write is already
  // counted.
  if (::fstat(f.Descriptor(), &st) != 0) return LastError();
  size = st.st_size;
  return 0;
}

// Takes a bare descriptor with no open check; a short write advances `p` and shrinks `size` until
// all bytes are out.
int DaxWriteAllNoRaise(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}
