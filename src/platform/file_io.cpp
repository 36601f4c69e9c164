#include "platform/file_io.h"
#include "test_hooks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Opens NAME in DIR for reading, in a way that cannot block or take a controlling terminal,
// and makes sure the file opened is the regular file `before` describes; then reads on it
// block as usual.
FileOpenResult open_as_seen(int dir, const char* name, int flags, const struct stat& before, int& fd) {
    int opened;
    do opened = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return errno == ENOENT ? FILE_OPEN_MISSING : FILE_OPEN_FAILED;
    struct stat st {};
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        ::close(opened);
        return FILE_OPEN_MISSING;
    }
    const int status = fcntl(opened, F_GETFL);
    if (status < 0 || fcntl(opened, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(opened);
        return FILE_OPEN_FAILED;
    }
    fd = opened;
    return FILE_OPENED;
}

}  // namespace

FileOpenResult file_open_regular(const char* path, int& fd) {
    fd = -1;
    // Look before opening: an open can block on a FIFO or act on a device (a serial adapter
    // raises DTR and resets the board, /dev/ptmx makes a new terminal).
    struct stat before {};
    if (::stat(path, &before) != 0) return errno == ENOENT || errno == ENOTDIR ? FILE_OPEN_MISSING : FILE_OPEN_FAILED;
    if (!S_ISREG(before.st_mode)) return FILE_OPEN_MISSING;
    return open_as_seen(AT_FDCWD, path, 0, before, fd);
}

bool fd_write_all(int fd, const void* data, size_t size, volatile sig_atomic_t* sent) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        if (sent) *sent = *sent + sig_atomic_t(n);
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool file_read_all(const char* path, std::string& out) {
    return file_read_head(path, SIZE_MAX, out) == FILE_READ;
}

FileReadResult file_read_head(const char* path, size_t limit, std::string& out, std::string* refused) {
    out.clear();
    int fd;
    switch (refused ? file_open_trusted(path, fd, *refused) : file_open_regular(path, fd)) {
    case FILE_OPENED: break;
    case FILE_OPEN_MISSING: return FILE_MISSING;
    case FILE_OPEN_FAILED: return FILE_UNREADABLE;
    }
    char buf[4096];
    while (out.size() < limit) {
        const size_t want = limit - out.size() < sizeof buf ? limit - out.size() : sizeof buf;
        ssize_t n = ::read(fd, buf, want);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            out.clear();
            return FILE_UNREADABLE;
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return FILE_READ;
}

#include "platform/messages.h"

namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the kernel allows
constexpr const char TEMP_NAME[] = ".torvek-XXXXXX";
constexpr size_t TEMP_RANDOM = 6;  // the X's
// The old bytes of a file rewritten in place are kept to be put back only up to this size;
// code files and TORVEK.CFG are a few kilobytes.
constexpr off_t KEPT_OLD_LIMIT = off_t(16) << 20;

// The temporary file of the save under way, for the signal path: the directory it is in,
// its name there, and a flag set only while the file exists under that name.
int pending_dir = -1;
char pending_name[sizeof TEMP_NAME];
volatile sig_atomic_t pending_temp_set = 0;
void (*sync_hook)() = nullptr;

// Holds back signals for the few steps in which the files on disk and the note of them
// must change together; a signal that came meanwhile acts when they are done.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, sig);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// A write past the file-size limit must fail with EFBIG, not kill the program.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &previous_);
    }
    ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &previous_, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction previous_ {};
};

// A directory held open for the save. Every step names files relative to it, so the
// length of its path never matters (a temporary name that would not fit beside a path
// near PATH_MAX) and the folder checked is the folder written.
class Folder {
public:
    Folder() = default;
    // `follow`: the kernel may follow a link by that name (only in /proc, whose links are no paths).
    Folder(int base, const std::string& path, bool follow = false)
        : fd_(::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW))) {}
    ~Folder() { reset(); }
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int fd() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The folder part of a path ("." for none, "/" for the root) and the last name in it.
struct PathParts {
    std::string folder, name;
};

PathParts split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(1, '.'), path};
    return {slash == 0 ? std::string(1, '/') : path.substr(0, slash), path.substr(slash + 1)};
}

// What a path finally names: an open folder and a name in it that is no symbolic link,
// with what is there (nothing, when `exists` is false). A link of /proc (/dev/stderr ends
// in /proc/self/fd/2) names an open file, not a path: the kernel follows it (`kernel_link`,
// `st` is then what it leads to).
struct SaveTarget {
    Folder folder;
    std::string name;
    bool exists = false;
    bool kernel_link = false;
    struct stat st {};
};

// A folder where anyone may add names but only their owner remove them: /tmp.
bool shared_folder(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

bool in_proc(int folder) {
    struct statfs fs {};
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

enum PathProblem { PATH_FOUND, PATH_NOT_THERE, PATH_PLANTED_LINK, PATH_CHAIN_CREATES, PATH_BAD_LINK };

// Resolves a path one name at a time, following every symbolic link itself, in the folders
// on the way as in the last name. In a shared folder a link is followed only when the user
// or the folder's owner made it, the rule of the kernel's protected_symlinks, which never
// sees these links (they are read here, and not every system turns the rule on); and a
// chain that went through such a folder creates no new file.
class PathWalk {
public:
    PathProblem problem = PATH_FOUND;
    int error = 0;
    std::string where;  // the name the problem is about, as walked

    bool find(const char* path, SaveTarget& t) {
        const PathParts parts = split_path(path);
        t.folder = Folder(AT_FDCWD, ".");
        std::string text;
        if (!walk_folders(t.folder, text, parts.folder)) return false;
        t.name = parts.name;
        for (;;) {
            if (t.name.empty()) return fail(PATH_NOT_THERE, EISDIR, path);
            if (::fstatat(t.folder.fd(), t.name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return fail(PATH_NOT_THERE, errno, joined(text, t.name));
                t.exists = false;
                return !through_shared_ || fail(PATH_CHAIN_CREATES, 0, path);
            }
            t.exists = true;
            if (!S_ISLNK(t.st.st_mode)) return true;
            if (in_proc(t.folder.fd())) {
                t.kernel_link = true;
                return ::fstatat(t.folder.fd(), t.name.c_str(), &t.st, 0) == 0 ||
                       fail(PATH_NOT_THERE, errno, joined(text, t.name));
            }
            std::string target;
            if (!follow(t.folder, text, t.name, t.st, target)) return false;
            const PathParts next = split_path(target);
            if (!walk_folders(t.folder, text, next.folder)) return false;
            t.name = next.name;
        }
    }

    // The reason, in the operator's words, for a path that `find` refused.
    std::string why() const {
        switch (problem) {
        case PATH_FOUND: return "";
        case PATH_NOT_THERE:
            if (error == ENOENT || error == ENOTDIR)
                return trf("no folder %s (%s)", where.c_str(), std::strerror(error));
            return std::strerror(error);
        case PATH_PLANTED_LINK:
            return trf("%s is another user's link in a folder open to all; it is not followed", where.c_str());
        case PATH_CHAIN_CREATES:
            return trf("%s: its links pass a folder open to all and lead to no file; none is made there", where.c_str());
        case PATH_BAD_LINK: return where + ": " + std::strerror(error);
        }
        return "";
    }

private:
    int hops_ = 0;
    bool through_shared_ = false;

    bool fail(PathProblem p, int e, const std::string& name) {
        problem = p;
        error = e;
        where = name;
        return false;
    }

    // The target of the link NAME in HERE (shown as TEXT), if the rule lets it be followed.
    bool follow(const Folder& here, const std::string& text, const std::string& name, const struct stat& link,
                std::string& target) {
        if (++hops_ > MAX_LINK_HOPS) return fail(PATH_BAD_LINK, ELOOP, joined(text, name));
        struct stat holder {};
        if (::fstat(here.fd(), &holder) != 0) return fail(PATH_BAD_LINK, errno, joined(text, name));
        if (shared_folder(holder)) {
            if (link.st_uid != ::geteuid() && link.st_uid != holder.st_uid)
                return fail(PATH_PLANTED_LINK, 0, joined(text, name));
            through_shared_ = true;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(here.fd(), name.c_str(), buf, sizeof buf);
        if (n <= 0 || size_t(n) >= sizeof buf) return fail(PATH_BAD_LINK, n < 0 ? errno : ENAMETOOLONG, joined(text, name));
        target.assign(buf, size_t(n));
        return true;
    }

    // Goes down the folders of PATH from HERE (from the root for an absolute one); TEXT
    // follows as the path walked, for messages.
    bool walk_folders(Folder& here, std::string& text, const std::string& path) {
        if (!path.empty() && path.front() == '/') {
            here = Folder(AT_FDCWD, "/");
            text = "/";
        }
        for (size_t at = 0; at < path.size();) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            const std::string name = path.substr(at, end - at);
            at = end + 1;
            if (name.empty() || name == ".") continue;
            bool kernel_follows = false;
            if (name != "..") {
                struct stat st {};
                if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return fail(PATH_NOT_THERE, errno, joined(text, name));
                if (S_ISLNK(st.st_mode) && in_proc(here.fd())) {
                    kernel_follows = true;
                } else if (S_ISLNK(st.st_mode)) {
                    std::string target;
                    if (!follow(here, text, name, st, target) || !walk_folders(here, text, target)) return false;
                    continue;
                } else if (!S_ISDIR(st.st_mode)) {
                    return fail(PATH_NOT_THERE, ENOTDIR, joined(text, name));
                }
            }
            here = Folder(here.fd(), name, kernel_follows);
            text = joined(text, name);
            if (here.fd() < 0) return fail(PATH_NOT_THERE, errno, text);
        }
        return true;
    }
};

// What a file that is not a regular one is, for a message.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return tr("is a directory");
    if (S_ISFIFO(mode)) return tr("is a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return tr("is a device");
    return tr("is not a regular file");
}

// Another user's file in a shared folder: it may have been put there for us to trust or
// append to (the kernel's protected_regular, which acts only on some opens).
bool planted_file(const SaveTarget& t) {
    if (!t.exists || t.kernel_link) return false;
    struct stat holder {};
    if (::fstat(t.folder.fd(), &holder) != 0) return true;
    return shared_folder(holder) && t.st.st_uid != ::geteuid() && t.st.st_uid != holder.st_uid;
}

std::string planted_file_why(const char* path) {
    return trf("%s is another user's file in a folder open to all", path);
}

// The whole of the data from the file's start, wherever an earlier write left off.
bool write_all(int fd, const void* data, size_t size) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && fd_write_all(fd, data, size);
}

// The data on disk: a full disk may only show when they reach it.
bool sync_file(int fd) {
    if (sync_hook) sync_hook();
    return ::fsync(fd) == 0;
}

bool sync_and_close(int fd) {
    bool ok = sync_file(fd);
    if (::close(fd) != 0) ok = false;
    return ok;
}

// A name no file in the folder is likely to have, as mkstemp makes one.
void random_temp_name(char (&name)[sizeof TEMP_NAME], uint64_t& seed) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(name, TEMP_NAME, sizeof TEMP_NAME);
    seed += 0x9E3779B97F4A7C15u;  // splitmix64
    uint64_t bits = seed;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
    bits ^= bits >> 31;
    for (size_t i = sizeof TEMP_NAME - 1 - TEMP_RANDOM; i < sizeof TEMP_NAME - 1; ++i) {
        name[i] = letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
}

// Creates the temporary file in the folder and notes it for the signal path; -1 when the
// folder takes no new file.
int create_temp(int folder) {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        seed = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 32) ^ uint64_t(::getpid());
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[sizeof TEMP_NAME];
        random_temp_name(name, seed);
        SignalsHeld held;
        const int fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::memcpy(pending_name, name, sizeof name);
            pending_dir = folder;
            pending_temp_set = 1;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void forget_temp() {
    SignalsHeld held;
    ::unlinkat(pending_dir, pending_name, 0);
    pending_temp_set = 0;
}

enum TempOutcome { TEMP_RENAMED, TEMP_FAILED, TEMP_UNFIT };

// Writes the data to a temporary file beside the target and renames it over the target.
// TEMP_UNFIT: no temporary file could be made, or it could not take the old owner and mode
// (another user's file, which a sticky directory would not even let us replace); nothing
// has changed.
TempOutcome save_through_temp(const SaveTarget& t, const void* data, size_t size) {
    const int folder = t.folder.fd();
    const int fd = create_temp(folder);
    if (fd < 0) return TEMP_UNFIT;
    if (t.exists) {
        // The owner first: a change of owner clears the set-id bits the mode then restores.
        if (fchown(fd, t.st.st_uid, t.st.st_gid) != 0) {
            int ignored = fchown(fd, uid_t(-1), t.st.st_gid);
            (void)ignored;
        }
        fchmod(fd, t.st.st_mode & 07777);
        struct stat now {};
        if (fstat(fd, &now) != 0 || now.st_uid != t.st.st_uid || now.st_gid != t.st.st_gid ||
            (now.st_mode & 07777) != (t.st.st_mode & 07777)) {
            ::close(fd);
            forget_temp();
            return TEMP_UNFIT;
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    const bool written = write_all(fd, data, size);
    if (!sync_and_close(fd) || !written) {
        forget_temp();
        return TEMP_FAILED;
    }
    int renamed;
    {
        SignalsHeld held;
        renamed = ::renameat(folder, pending_name, folder, t.name.c_str());
        if (renamed == 0) pending_temp_set = 0;
    }
    if (renamed != 0) {
        forget_temp();
        return TEMP_FAILED;
    }
    // The rename itself must reach the disk too.
    const int dfd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return TEMP_RENAMED;
}

// The file's bytes as they are, to be put back if the rewrite fails; false when they
// cannot be had (a file the user may write but not read, or a huge one).
bool read_old_bytes(int fd, off_t size, std::string& old) {
    if (size > KEPT_OLD_LIMIT) return false;
    old.resize(size_t(size));
    size_t got = 0;
    while (got < old.size()) {
        const ssize_t n = ::pread(fd, old.data() + got, old.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// Takes the disk space the new data need before any old byte is overwritten, so a full
// disk fails the save while the file is still whole. A file system that cannot reserve
// space lets the save go on; the old bytes are then put back if a write fails.
bool reserve_space(int fd, size_t size) {
    if (size == 0) return true;
    int r;
    do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
    while (r != 0 && errno == EINTR);
    return r == 0 || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
}

// The whole file becomes these bytes. The old bytes are overwritten before the file is cut
// to length, so a shorter save needs no new space.
bool overwrite(int fd, const void* data, size_t size) {
    return write_all(fd, data, size) && ::ftruncate(fd, off_t(size)) == 0;
}

// Rewrites the file through its open descriptor, which it closes. A save that fails leaves
// the old bytes: the space is taken first, and what was written is undone if a write or
// the sync fails all the same.
bool rewrite_in_place(int fd, bool readable, off_t old_size, const void* data, size_t size) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string old;
    const bool can_undo = readable && read_old_bytes(fd, old_size, old);
    if (!reserve_space(fd, size)) {
        ::close(fd);
        return false;
    }
    bool written;
    {
        // No signal ends the program with the file half old, half new.
        SignalsHeld held;
        written = overwrite(fd, data, size);
        if (!written && can_undo) overwrite(fd, old.data(), old.size());
    }
    bool synced = sync_file(fd);
    if (written && !synced && can_undo) {
        SignalsHeld held;
        if (overwrite(fd, old.data(), old.size())) ::fsync(fd);
    }
    if (::close(fd) != 0) synced = false;
    return written && synced;
}

// Opens the existing target for writing, and for reading too where the user may, so that
// a rewrite in place can be undone. -1 when it cannot be written (or it is no longer the
// regular file that was found).
int open_existing(SaveTarget& t, bool& readable) {
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (t.kernel_link ? 0 : O_NOFOLLOW);
    int fd = ::openat(t.folder.fd(), t.name.c_str(), O_RDWR | flags);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::openat(t.folder.fd(), t.name.c_str(), O_WRONLY | flags);
    if (fd < 0) return -1;
    if (fstat(fd, &t.st) != 0 || !S_ISREG(t.st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool file_replace(const char* path, const void* data, size_t size) {
    return file_replace_checked(path, data, size) == FILE_REPLACED;
}

FileReplaceResult file_replace_checked(const char* path, const void* data, size_t size) {
    SaveTarget t;
    if (!PathWalk().find(path, t)) return FILE_CANNOT_CREATE;
    // The file itself open for writing: the proof that the user may change it, and the way
    // to rewrite it where it cannot be replaced.
    int fd = -1;
    bool readable = false;
    if (t.exists) {
        // What DOS could not open for writing: a directory, a device, a read-only file.
        if (!S_ISREG(t.st.st_mode) || (t.st.st_mode & 0222) == 0) return FILE_CANNOT_CREATE;
        fd = open_existing(t, readable);
        if (fd < 0) return FILE_CANNOT_CREATE;
    }
    FileSizeSignalIgnored no_size_signal;
    // Another name of the same file would keep the old data if this one were replaced.
    if (!t.exists || t.st.st_nlink == 1) {
        const TempOutcome outcome = save_through_temp(t, data, size);
        if (outcome != TEMP_UNFIT || !t.exists) {
            if (fd >= 0) ::close(fd);
            if (outcome == TEMP_UNFIT) return FILE_CANNOT_CREATE;
            return outcome == TEMP_RENAMED ? FILE_REPLACED : FILE_WRITE_FAILED;
        }
    }
    return rewrite_in_place(fd, readable, t.st.st_size, data, size) ? FILE_REPLACED : FILE_WRITE_FAILED;
}

void file_save_abandon_from_signal() {
    if (!pending_temp_set) return;
    const int saved_errno = errno;
    ::unlinkat(pending_dir, pending_name, 0);
    pending_temp_set = 0;
    errno = saved_errno;
}

void file_save_set_sync_hook(void (*hook)()) { sync_hook = hook; }

int file_open_output(const char* path, bool read_too, bool regular_only, std::string& why) {
    const int access = (read_too ? O_RDWR : O_WRONLY) | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // Twice at most: a file made or changed between the look and the open is looked at again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SaveTarget t;
        PathWalk walk;
        if (!walk.find(path, t)) {
            why = walk.why();
            errno = walk.error ? walk.error : EACCES;
            return -1;
        }
        if (!t.exists) {
            // A new file only: an open that could also take an existing one would let a file
            // planted meanwhile in a shared folder through.
            const int fd = ::openat(t.folder.fd(), t.name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd >= 0) return fd;
            if (errno == EEXIST) continue;
            why = std::strerror(errno);
            return -1;
        }
        if (S_ISDIR(t.st.st_mode) || (regular_only && !S_ISREG(t.st.st_mode))) {
            why = kind_of(t.st.st_mode);
            errno = EINVAL;
            return -1;
        }
        if (planted_file(t)) {
            why = planted_file_why(path);
            errno = EACCES;
            return -1;
        }
        // No O_CREAT: the file is there, and so the kernel's protected_regular never decides
        // in place of the rule above.
        const int fd = ::openat(t.folder.fd(), t.name.c_str(), access | (t.kernel_link ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOENT) continue;  // replaced meanwhile
            why = std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || (!t.kernel_link && (st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino)) ||
            (regular_only && !S_ISREG(st.st_mode))) {
            ::close(fd);
            continue;
        }
        return fd;
    }
    why = tr("the file changed while it was opened");
    errno = EAGAIN;
    return -1;
}

FileOpenResult file_open_trusted(const char* path, int& fd, std::string& why) {
    fd = -1;
    SaveTarget t;
    PathWalk walk;
    if (!walk.find(path, t)) {
        if (walk.problem == PATH_NOT_THERE && (walk.error == ENOENT || walk.error == ENOTDIR)) return FILE_OPEN_MISSING;
        if (walk.problem == PATH_PLANTED_LINK) why = walk.why();
        return FILE_OPEN_FAILED;
    }
    if (!t.exists) return FILE_OPEN_MISSING;
    if (planted_file(t)) {
        why = planted_file_why(path);
        return FILE_OPEN_FAILED;
    }
    // The rest as for any file read, on the file the walk found.
    if (!S_ISREG(t.st.st_mode)) return FILE_OPEN_MISSING;
    return open_as_seen(t.folder.fd(), t.name.c_str(), t.kernel_link ? 0 : O_NOFOLLOW, t.st, fd);
}

namespace {

// Linux's /dev/full: it takes every open and refuses every write.
constexpr unsigned FULL_DEVICE_MAJOR = 1, FULL_DEVICE_MINOR = 7;
// Room asked of the file system for the log's next lines.
constexpr off_t LOG_RESERVE = 4096;

int held_fifo = -1;  // the log FIFO, kept open for its reader

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file to be created where the walk ended: its folder must take new files.
bool folder_takes_new_file(const SaveTarget& t, const char* path, std::string& why) {
    if (::faccessat(t.folder.fd(), ".", W_OK | X_OK, 0) != 0) {
        why = trf("the folder %s takes no new file (%s)", folder_of(path).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The path with its folder's links resolved, for a file that need not exist.
std::string resolved(const char* path) {
    char buf[PATH_MAX];
    if (::realpath(path, buf)) return buf;
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!::realpath(folder_of(p).c_str(), buf)) return p;
    return std::string(buf) + "/" + name;
}

// What a path stands for, to tell two names of one file apart: a device by its number, any
// other file by its inode, a file not there yet by its folder's inode and its name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t device = 0;
    std::string name;
    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && device == o.device && name == o.name;
    }
};

bool identity_of(const char* path, FileIdentity& id) {
    SaveTarget t;
    if (!PathWalk().find(path, t)) return false;
    if (t.exists && (S_ISCHR(t.st.st_mode) || S_ISBLK(t.st.st_mode))) {
        id.device = t.st.st_rdev;
        id.dev = S_ISCHR(t.st.st_mode) ? 1 : 2;
        return true;
    }
    struct stat st = t.st;
    if (!t.exists) {
        if (::fstat(t.folder.fd(), &st) != 0) return false;
        id.name = t.name;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
}

// PATH looked up by the walk's rule; false with the reason when it cannot be.
bool find_target(const char* path, SaveTarget& t, std::string& why) {
    PathWalk walk;
    if (walk.find(path, t)) return true;
    why = walk.why();
    return false;
}

}  // namespace

bool file_check_not_planted(const char* path, std::string& why) {
    SaveTarget t;
    PathWalk walk;
    if (!walk.find(path, t) && walk.problem != PATH_NOT_THERE) {
        why = walk.why();
        return false;
    }
    if (planted_file(t)) {
        why = planted_file_why(path);
        return false;
    }
    return true;
}

bool file_check_appendable(const char* path, std::string& why) {
    SaveTarget t;
    if (!find_target(path, t, why)) return false;
    if (!t.exists) return folder_takes_new_file(t, path, why);
    const struct stat& st = t.st;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == FULL_DEVICE_MAJOR && minor(st.st_rdev) == FULL_DEVICE_MINOR) {
        why = tr("a device that refuses every write");
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        why = kind_of(st.st_mode);
        return false;
    }
    // The log's own open: a FIFO with a reader is held open for it, one without is refused.
    const int fd = file_open_output(path, false, false, why);
    if (fd < 0) {
        if (S_ISFIFO(st.st_mode) && errno == ENXIO) why = tr("a FIFO that nothing reads");
        return false;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (held_fifo >= 0) ::close(held_fifo);
        held_fifo = fd;
        return true;
    }
    bool ok = true;
    // A full file system would take no line: reserve room past the end, the size unchanged.
    if (S_ISREG(st.st_mode) && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, LOG_RESERVE) != 0 && errno == ENOSPC) {
        why = std::strerror(ENOSPC);
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool file_check_creatable(const char* path, std::string& why) {
    SaveTarget t;
    if (!find_target(path, t, why)) return false;
    if (!t.exists) return folder_takes_new_file(t, path, why);
    if (!S_ISREG(t.st.st_mode)) {
        why = kind_of(t.st.st_mode);
        return false;
    }
    // The save's own rule: a file without any write bit is read-only, for root too.
    if ((t.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        why = "is read-only (no write bit)";
        return false;
    }
    if (::faccessat(t.folder.fd(), t.name.c_str(), W_OK, 0) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool file_same(const char* a, const char* b) {
    FileIdentity ia, ib;
    if (identity_of(a, ia) && identity_of(b, ib)) return ia == ib;
    struct stat sa {}, sb {};
    if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved(a) == resolved(b);
}

bool file_is_stream(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string file_full_path(const char* path) { return resolved(path); }

void file_save_reset_for_tests() { sync_hook = nullptr; }
