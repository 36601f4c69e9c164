#include "platform/messages.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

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
                     folder.c_str());
}

const char* tr(const char* english) { return chosen && *english ? dgettext(DOMAIN, english) : english; }

std::string trf(const char* english_format, ...) {
    const char* format = tr(english_format);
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
