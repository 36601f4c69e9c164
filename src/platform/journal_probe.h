// A look at a serial journal from outside its run: whether a run holds it now.
#pragma once

// A run has PATH open as its journal now (it holds the journal's lock). The look takes a
// shared lock for an instant and writes nothing; a file that cannot be opened is not held.
bool journal_held_by_run(const char* path);
