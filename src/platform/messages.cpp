#include "platform/messages.h"

#include "platform/printable_text.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef TORVEK_LOCALEDIR
#define TORVEK_LOCALEDIR "/usr/share/locale"
#endif

namespace {

constexpr const char* DOMAIN = "torvek";
bool chosen = false;

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder holding ru/LC_MESSAGES/torvek.mo for this very executable.
std::string catalog_folder() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string folder(self, size_t(n));
        folder.erase(folder.rfind('/') + 1);
        for (const char* beside : {"locale", "../share/locale"})
            if (is_directory(folder + beside + "/ru/LC_MESSAGES")) return folder + beside;
    }
    return TORVEK_LOCALEDIR;
}

// What one printf directive takes from the arguments: its length modifier and its kind
// ("d" for every integer conversion, "f" for every floating one, "s", "c", "p", "*" for a
// width or precision given as an argument). %n is no argument the program ever passes.
struct Taken {
    int position = 0;  // 1-based, 0 when the directive names none
    std::string kind;
};

// The arguments a format takes, in order of position; false when it is no format printf
// takes safely (an unknown or unfinished directive, %n, numbered and plain ones mixed,
// a position left out).
bool arguments_of(const char* format, std::vector<std::string>& kinds) {
    std::vector<Taken> taken;
    auto number = [](const char*& p) {
        int n = 0;
        while (*p >= '0' && *p <= '9' && n < 1000) n = n * 10 + (*p++ - '0');
        return n;
    };
    // "N$" after a number: a numbered argument.
    auto position = [&](const char*& p) {
        const char* start = p;
        const int n = number(p);
        if (n > 0 && *p == '$') {
            ++p;
            return n;
        }
        p = start;
        return 0;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        if (*++p == '%') continue;
        const int at = position(p);
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        if (*p == '*') {
            ++p;
            taken.push_back({position(p), "*"});
        } else {
            number(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                taken.push_back({position(p), "*"});
            } else {
                number(p);
            }
        }
        std::string length;
        while (*p && std::strchr("hlLqjzZt", *p)) length += *p++;
        const char c = *p;
        std::string kind;
        if (c && std::strchr("diouxX", c)) kind = "d";
        else if (c && std::strchr("eEfFgGaA", c)) kind = "f";
        else if (c == 's' || c == 'c' || c == 'p') kind = std::string(1, c);
        else return false;  // %n, or no conversion at all
        taken.push_back({at, length + kind});
        if (!*p) break;
    }
    kinds.clear();
    bool numbered = false, plain = false;
    for (const Taken& t : taken) (t.position ? numbered : plain) = true;
    if (numbered && plain) return false;
    if (plain) {
        for (const Taken& t : taken) kinds.push_back(t.kind);
        return true;
    }
    for (const Taken& t : taken) {
        if (size_t(t.position) > kinds.size()) kinds.resize(size_t(t.position));
        std::string& k = kinds[size_t(t.position) - 1];
        if (!k.empty() && k != t.kind) return false;  // one argument taken as two kinds
        k = t.kind;
    }
    for (const std::string& k : kinds)
        if (k.empty()) return false;  // printf cannot step over an argument it is not told of
    return true;
}

// The messages language asked for is one this program has a catalog of (Russian): by
// LANGUAGE's list, which gettext reads first unless the locale is C, else by the locale.
bool russian_asked(const char* locale) {
    const char* language = std::getenv("LANGUAGE");
    if (language && *language && std::strcmp(locale, "C") != 0 && std::strcmp(locale, "POSIX") != 0) {
        for (const char* entry = language; entry; entry = std::strchr(entry, ':'), entry = entry ? entry + 1 : nullptr)
            if (std::strncmp(entry, "ru", 2) == 0) return true;
        return false;
    }
    return std::strncmp(locale, "ru", 2) == 0;
}

// Whether each English format's translation takes its arguments, once looked at.
std::mutex checked_mutex;
std::unordered_map<std::string, bool> checked;

}  // namespace

const char* tr_format(const char* english_format) {
    const char* translated = tr(english_format);
    if (translated == english_format) return translated;
    std::lock_guard<std::mutex> hold(checked_mutex);
    auto known = checked.find(english_format);
    if (known == checked.end()) {
        std::vector<std::string> wanted, given;
        const bool same = arguments_of(english_format, wanted) && arguments_of(translated, given) && wanted == given;
        known = checked.emplace(english_format, same).first;
    }
    return known->second ? translated : english_format;
}

void messages_init() {
    // Only the messages category: numbers, times and the character handling stay "C", so
    // the log and the progress line read the same in every language.
    if (!std::setlocale(LC_MESSAGES, "")) return;  // a locale not installed here: English
    const std::string folder = catalog_folder();
    bindtextdomain(DOMAIN, folder.c_str());
    // The program writes UTF-8 whatever LC_CTYPE says; so do the system's own texts
    // (strerror), which would otherwise come transliterated into ASCII.
    bind_textdomain_codeset(DOMAIN, "UTF-8");
    bind_textdomain_codeset("libc", "UTF-8");
    chosen = true;
    // A loaded catalog gives its header for ""; a copied executable with no catalog near it
    // would speak English without a word why.
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    if (locale && russian_asked(locale) && *dgettext(DOMAIN, "") == 0)
        std::fprintf(stderr,
                     "torvek: no Russian message catalog (ru/LC_MESSAGES/torvek.mo) beside the executable (locale/, "
                     "../share/locale) nor in %s: the messages are in English / каталог сообщений на русском не "
                     "найден: сообщения на английском\n",
                     printable_text(folder).c_str());
}

const char* tr(const char* english) { return chosen && *english ? dgettext(DOMAIN, english) : english; }

std::string trf(const char* english_format, ...) {
    const char* format = tr_format(english_format);
    va_list args, again;
    va_start(args, english_format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), size_t(n) + 1, format, again);
    va_end(again);
    return text;
}
