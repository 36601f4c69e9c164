// Whole-file reading and the one save routine that TORVEK.CFG and code files go through.
#pragma once
#include <csignal>
#include <cstddef>
#include <string>

// The one way a file is opened for reading: only a regular file, never a device, FIFO or
// directory (they count as missing and are not opened, since opening one acts or blocks),
// and the file opened is the one looked at. Reads on `fd` block as usual.
enum FileOpenResult { FILE_OPENED, FILE_OPEN_MISSING, FILE_OPEN_FAILED };
FileOpenResult file_open_regular(const char* path, int& fd);

// The one write loop: all `size` bytes, going on after an interrupted or partial write;
// false (errno set) on an error. With `sent`, each write's count is added to it as it
// goes, for a writer the signal path may resume. Async-signal-safe.
bool fd_write_all(int fd, const void* data, size_t size, volatile sig_atomic_t* sent = nullptr);

// Reads the whole file; false when it cannot be opened or read.
bool file_read_all(const char* path, std::string& out);
// Reads at most `limit` bytes from the start of a regular file. Never blocks: a FIFO, a
// directory or a device counts as missing and is not opened for reading.
enum FileReadResult { FILE_READ, FILE_MISSING, FILE_UNREADABLE };
// With `refused`, the file is looked up by the rule of file_open_trusted, and one refused
// there is FILE_UNREADABLE with the reason.
FileReadResult file_read_head(const char* path, size_t limit, std::string& out, std::string* refused = nullptr);

// The rule for every file the program writes, appends to or trusts: symbolic links are
// resolved here, one name at a time (in the folders on the way too). In a sticky folder
// open to all (/tmp) a link is followed only when its owner is the user or the folder's
// owner (the kernel's protected_symlinks, which not every system turns on and which never
// sees links read here), and a chain through such a folder creates no new file.
//
// Opens `path` to append to it (O_RDWR with `read_too`), creating it 0666 less the umask,
// by that rule; an existing file of another user in such a folder is refused too (it may
// have been put there for us). With `regular_only`, anything but a regular file is
// refused before it is opened. Never blocks: the descriptor is non-blocking (a FIFO without
// a reader fails, errno ENXIO). -1 with the reason (errno set) when refused or failed.
int file_open_output(const char* path, bool read_too, bool regular_only, std::string& why);
// Opens an existing regular file to read and trust it (TORVEK.CFG in the batch mode): by
// the same rule, and refusing another user's file in a shared sticky folder.
// FILE_OPEN_FAILED, with the reason when the rule refused it (else `why` is left empty);
// what is not there, or no regular file, is missing.
FileOpenResult file_open_trusted(const char* path, int& fd, std::string& why);

// Saves data as the file `path` the way a careful editor does. Links are followed by the
// rule above (a dangling one creates its target, but not through a shared folder). A file
// that could not be opened for writing, or has no write bit at all (DOS's read-only
// attribute, which binds root too), is left alone, as is anything that is not a regular
// file. Otherwise the data go to a temporary file beside the target, which takes the old
// file's owner and mode and is renamed over it once every byte is on disk, so a failed save
// leaves the old file as it was. Where that cannot keep what the user had (the directory
// takes no new file, the file has several links, its owner cannot be kept) the file itself
// is rewritten instead, with its space taken first and its old bytes put back if a write
// fails, so that too leaves the old file whole. Paths of any length up to PATH_MAX work.
enum FileReplaceResult { FILE_REPLACED, FILE_CANNOT_CREATE, FILE_WRITE_FAILED };
FileReplaceResult file_replace_checked(const char* path, const void* data, size_t size);
bool file_replace(const char* path, const void* data, size_t size);

// For the handler of a signal that ends the program: removes the temporary file of a save
// under way. Async-signal-safe.
void file_save_abandon_from_signal();

// The batch mode's checks before a run, each false with the reason (the system's words).
// Whether the rule for files written (file_open_output) lets `path` through: no link
// another user planted in a shared folder, no chain through one to a file not there, no
// other user's file there. What is missing or cannot be looked at is not refused here.
bool file_check_not_planted(const char* path, std::string& why);
// Whether a line could be appended to `path` (by the same rule). Never blocks: a FIFO with no reader is
// refused; one with a reader is kept open for writing until the program ends, so the reader
// does not see the end of its input between two lines. Creates nothing.
bool file_check_appendable(const char* path, std::string& why);
// Whether a save could create or replace `path`: its folder exists and takes new files, or it
// is a regular file the user may write; never a directory, FIFO or device. Creates nothing.
bool file_check_creatable(const char* path, std::string& why);
// Whether two paths name one file: the same device and inode when both exist (for a
// device node: the same device, whatever node names it), else the same folder and name
// once the links are resolved.
bool file_same(const char* a, const char* b);
// The path names a FIFO, a socket or a device: what is written there is not kept in a file.
bool file_is_stream(const char* path);
// The path made absolute, its links resolved (as far as it exists).
std::string file_full_path(const char* path);
