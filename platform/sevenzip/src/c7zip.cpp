/*
 * Builds a 7z archive in a hidden temporary file and moves it to its final path only when every
 * step has succeeded. AddFilesToArchive creates one writer over the temporary's descriptor and
 * runs a fresh SourceWalk per source, all sharing that writer and one read buffer. Trouble with a
 * source travels through the walk's reason into notAdded while the run goes on; trouble with the
 * archive travels as a CZuError and stops everything. Initialize must succeed first, and the
 * writer must finish and be destroyed before the descriptor is closed and the file published.
 */
#include "sevenzip/c7zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/utf8_names.h"
#include "seven_zip_writer.h"

namespace {

// Both the size of the shared buffer and the cap on one read in AddFile, so the two must stay
// equal or the buffer be the larger.
constexpr size_t kChunk = 256 * 1024;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The error code comes in by value, so the string building here cannot disturb it even if it
// changes errno.
std::string Errno(const char* what, const std::string& path, int code) {
  return std::string(what) + " [" + path + "]: " + std::strerror(code);
}

// Reads up to len bytes, retrying short reads; 0 at end of file.
ssize_t ReadFull(int fd, char* buffer, size_t len) {
  // A count below len therefore means end of file, not a short read. A failure returns -1 even
  // after some bytes arrived, and the caller then discards them.
  size_t done = 0;
  while (done < len) {
    const ssize_t n = FXOs::Get().Read(fd, buffer + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Owns one descriptor and closes it on every return path; the result of that close is dropped.
// Where the result matters, Release hands the descriptor out first, so it is not closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) (void)FXOs::Get().Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The last component of a source path, trailing "/" ignored.
std::string EntryNameOf(const std::string& source) {
  // "/a/b//" gives "b". "/" keeps its single slash in the loop and then gives an empty name, which
  // IsPlainName refuses.
  std::string path = source;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Guards the root of each entry name. With "." and ".." also skipped in directory listings, no
// entry name can climb out of the place where the archive is unpacked.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One source's walk into the archive. An entry that cannot be stored
// completely makes the source incomplete (the first reason is kept); a
// failure of the archive itself ends the walk with its error.
class SourceWalk {
 public:
  SourceWalk(sevenzip::SevenZipWriter& writer, std::vector<char>& buffer)
      : writer_(writer), buffer_(buffer) {}

  // Path locates the item on disk and name is its place in the archive; they grow together. Source
  // "/srv/data" starts as "data", and its child x recurses as "/srv/data/x" and "data/x".
  CZuError Add(const std::string& path, const std::string& name) {
    // 7z names are Unicode: a name of other bytes cannot be kept as it is.
    if (!fxnames::IsUtf8(name)) {
      Incomplete("Not a UTF-8 name [" + path + "]");
      return CZuError::Success();
    }
    struct stat st {};
    // Lstat describes a link itself; a following stat would send links into the directory or file
    // branch and could loop for ever.
    if (FXOs::Get().Lstat(path.c_str(), &st) != 0) {
      Incomplete(Errno("Cannot read", path, errno));
      return CZuError::Success();
    }
    if (S_ISLNK(st.st_mode)) return AddLink(path, name, st);
    if (S_ISDIR(st.st_mode)) return AddDirectory(path, name, st);
    if (S_ISREG(st.st_mode)) return AddFile(path, name);
    Incomplete("Not a file, folder or link [" + path + "]");
    return CZuError::Success();
  }

  // An empty reason is the mark of completeness, so every text given to Incomplete must be
  // non-empty.
  bool Complete() const { return reason_.empty(); }
  const std::string& Reason() const { return reason_; }

 private:
  void Incomplete(const std::string& why) {
    if (reason_.empty()) reason_ = why;
  }

  CZuError AddLink(const std::string& path, const std::string& name, const struct stat& st) {
    // Readlink cuts a long target without an error, so a completely filled buffer is taken as too
    // long. With a reported size of 0 the buffer is 257 bytes: a 256-byte target is accepted, a
    // 257-byte one refused.
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 2);
    const ssize_t n = FXOs::Get().Readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      Incomplete(Errno("Cannot read link", path, n < 0 ? errno : ENAMETOOLONG));
      return CZuError::Success();
    }
    return writer_.AddLink(name, std::string(target.data(), static_cast<size_t>(n)), st);
  }

  CZuError AddDirectory(const std::string& path, const std::string& name, const struct stat& st) {
    // The directory's own entry goes in before its listing is tried, so an unreadable folder is
    // still stored, without children.
    CZuError err = writer_.AddDirectory(name, st);
    if (err.IsError()) return err;
    std::vector<std::string> names;
    DIR* dir = FXOs::Get().OpenDir(path.c_str());
    if (dir == nullptr) {
      Incomplete(Errno("Cannot list", path, errno));
      return CZuError::Success();
    }
    for (;;) {
      std::string child;
      unsigned char type = 0;
      bool end = false;
      if (FXOs::Get().ReadDir(dir, &child, &type, &end) != 0) {
        // Names read before the failure are kept and still archived below.
        Incomplete(Errno("Cannot list", path, errno));
        break;
      }
      if (end) break;
      if (child != "." && child != "..") names.push_back(std::move(child));
    }
    (void)FXOs::Get().CloseDir(dir);
    // Listing order depends on the file system; sorting makes the entry order repeatable. The
    // handle is already closed, so deep trees do not hold one open per level.
    std::sort(names.begin(), names.end());
    for (const std::string& child : names) {
      err = Add(path + "/" + child, name + "/" + child);
      if (err.IsError()) return err;
    }
    return CZuError::Success();
  }

  CZuError AddFile(const std::string& path, const std::string& name) {
    // Not followed even when the file was swapped for a link after the
    // check; no open blocks on a special file put in its place.
    Fd in(FXOs::Get().Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st {};
    // Type and size are taken from the opened descriptor, because the path may name something else
    // since Lstat.
    if (in.Get() < 0 || FXOs::Get().Fstat(in.Get(), &st) != 0) {
      Incomplete(Errno("Cannot read", path, errno));
      return CZuError::Success();
    }
    if (!S_ISREG(st.st_mode)) {
      Incomplete("Not a file [" + path + "]");
      return CZuError::Success();
    }
    CZuError err = writer_.BeginFile(name, st);
    if (err.IsError()) return err;
    // The entry holds st_size bytes whatever happens: what could not be
    // read is stored as zeros and the source reported incomplete.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    bool readable = true;
    // Exactly st_size bytes are passed on, so growth is ignored and shrinkage padded. A 600 KiB
    // file cut to 300 KiB during the run gives 256 and 44 KiB of data; the next read returns 0,
    // and 256 and 44 KiB of zeros complete it.
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
      ssize_t n = readable ? ReadFull(in.Get(), buffer_.data(), want) : 0;
      if (readable && n <= 0) {
        Incomplete(n < 0 ? Errno("Cannot read", path, errno) : "File shrank while read [" + path + "]");
        // Once cleared, no further read is tried, so data never resumes after the zeros.
        readable = false;
      }
      if (!readable) {
        std::memset(buffer_.data(), 0, want);
        n = static_cast<ssize_t>(want);
      }
      err = writer_.AddData(buffer_.data(), static_cast<size_t>(n));
      if (err.IsError()) return err;
      left -= static_cast<uint64_t>(n);
    }
    return CZuError::Success();
  }

  sevenzip::SevenZipWriter& writer_;
  std::vector<char>& buffer_;
  std::string reason_;
};

std::string TemporaryPathFor(const std::string& archivePath) {
  // The process id separates processes and the atomic counter separates threads and runs within
  // one. For "/a/b.7z", process 41's first call gives "/a/.b.7z.41.1.tmp".
  static std::atomic<unsigned long> counter{0};
  const std::string parent = CZuPath::GetParent(archivePath);
  const std::string name = "." + EntryNameOf(archivePath) + "." + std::to_string(getpid()) + "." +
                           std::to_string(++counter) + ".tmp";
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

C7zip::C7zip(const char* homeDirectory, int format)
    : home_(homeDirectory != nullptr ? homeDirectory : ""), format_(format) {}

CZuError C7zip::Initialize() {
  // Cleared first, so a failed repeat call leaves the object refusing work even if an earlier one
  // succeeded.
  initialized_ = false;
  if (format_ != kFormat7z)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unsupported archive format [%d]", format_);
  if (level_ < kLevelStore || level_ > kLevelUltra)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unsupported compression level [%d]",
                                   static_cast<int>(level_));
  initialized_ = true;
  return CZuError::Success();
}

CZuError C7zip::AddFilesToArchive(const std::string& archivePath,
                                  const std::vector<std::string>& sources,
                                  std::map<std::wstring, std::wstring>& notAdded) {
  if (!initialized_) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The archiver is not initialised");
  if (!IsPlainName(EntryNameOf(archivePath)))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not an archive path [%s]", archivePath.c_str());
  const std::string temporary = TemporaryPathFor(archivePath);
  // O_EXCL refuses an existing file, so the Unlink at the end can only remove a file this call
  // created.
  Fd out(FXOs::Get().Open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", temporary.c_str());

  std::unique_ptr<sevenzip::SevenZipWriter> writer;
  CZuError err = sevenzip::SevenZipWriter::Create(out.Get(), static_cast<int>(level_),
                                                  CZuPath::GetParent(archivePath), writer);
  std::vector<char> buffer(kChunk);
  // If Create failed, the loop and Finish are both skipped, so the writer is not used.
  for (size_t i = 0; !err.IsError() && i < sources.size(); ++i) {
    const std::string& source = sources[i];
    const std::string name = EntryNameOf(source);
    if (!IsPlainName(name)) {
      notAdded[Widen(source)] = L"Not a source name";
      continue;
    }
    SourceWalk walk(*writer, buffer);
    err = walk.Add(source, name);
    if (!err.IsError() && !walk.Complete()) notAdded[Widen(source)] = Widen(walk.Reason());
  }
  if (!err.IsError()) err = writer->Finish();
  writer.reset();
  // Closed by hand because a late write error may surface only here, and it must stop the
  // publishing. After an earlier error the descriptor stays with out, whose destructor closes it.
  if (!err.IsError() && FXOs::Get().Close(out.Release()) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close [%s]", temporary.c_str());
  if (!err.IsError()) err = FXFile::PublishFile(temporary, archivePath);
  if (err.IsError()) {
    (void)FXOs::Get().Unlink(temporary.c_str());
    return err.Push(FX_HERE, "Failed to make the archive [%s]", archivePath.c_str());
  }
  return CZuError::Success();
}
