// A small text file that a run holds for itself and only appends to, each line written in
// one write and synced to the disk before the call returns (the serial number journal).
#pragma once
#include <string>

struct JournalFile {
    int fd = -1;
};

// Opens (creating it 0666 less the umask) and locks PATH for this run. False with the
// reason: it cannot be opened, is not a regular file, or another run holds it.
bool journal_open(const char* path, JournalFile& file, std::string& why);
// The whole text as it stands on the disk.
bool journal_read(const JournalFile& file, std::string& text);
// Cuts the file to its first LENGTH bytes and syncs it: a torn last line is dropped
// before anything is appended after it.
bool journal_cut(const JournalFile& file, size_t length);
// Appends LINE (with its newline) in one write and syncs it; false if any part failed.
bool journal_append(const JournalFile& file, const std::string& line);
void journal_close(JournalFile& file);
// The user's state folder for torvek ($XDG_STATE_HOME/torvek, else ~/.local/state/torvek),
// made (0700) if it is not there. False with the reason.
bool user_state_folder(std::string& folder, std::string& why);
// Whether PATH names something (a journal or spool to be read before it is made).
bool journal_present(const char* path);
