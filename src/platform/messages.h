// The batch mode's own texts in the operator's language: Russian when the messages language
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as gettext reads them) is Russian, else the English
// they are written in. The full screen never asks: it is Russian always.
#pragma once
#include <string>

// Chooses the language and finds the catalog: beside the executable (the build tree's
// locale/, or ../share/locale of a relocated install), else the installed one.
// Until it is called, tr() gives every text as written.
void messages_init();
// `english` in the chosen language. Every text of the catalog goes through here, so the
// catalog's texts are found by the tr( before them.
const char* tr(const char* english);

// Marks a text for the catalog where it is defined (a table); tr() translates it where it
// is shown.
constexpr const char* tr_mark(const char* english) { return english; }

// tr(format) where the catalog's text takes the very arguments the English does (the same
// conversions, in order or numbered as %2$s), else the English: a catalog whose text has a
// %n or a directive of its own can neither crash the run nor print what it should not.
// Each format is checked once. Every printf-style use of a translation goes through here.
const char* tr_format(const char* english_format);

// tr_format(format), then printf-formatted: trf("--chip %s: not Z86E02 ...", value.c_str()).
std::string trf(const char* english_format, ...) __attribute__((format(printf, 1, 2)));
