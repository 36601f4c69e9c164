#include "platform/terminal_probe.h"

#include <cstdlib>

#include "platform/key_decoder.h"

// term.h turns every capability name into a macro; it stays in this file alone.
#include <curses.h>
#include <term.h>

namespace {

std::string capability(const char* name) {
    const char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

// "$<5>" asks tputs for a delay; written raw it would show as text.
std::string without_padding(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
            const size_t end = s.find('>', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

bool terminal_probe(TerminalDescription& out, std::string& why) {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        why = "TERM is not set: no terminal description to work with";
        return false;
    }
    int err = 0;
    if (setupterm(term, 1, &err) != OK) {
        why = err == 0 ? "unknown terminal type '" + std::string(term) + "' (no terminfo entry)"
                       : "no terminfo database found for terminal type '" + std::string(term) + "'";
        return false;
    }
    bool usable = !capability("cup").empty();
    if (usable) {
        out.key_strings.clear();
        for (const auto& [name, scan] : key_terminfo_capabilities()) {
            const std::string seq = capability(name.c_str());
            // Plain bytes (Backspace as ^H, say) are the decoder's own business.
            if (seq.size() > 2 && seq[0] == '\033') out.key_strings.emplace_back(seq, scan);
        }
        const std::string rmcup = capability("rmcup");
        out.reset = without_padding(capability("sgr0") + capability("cnorm") + rmcup);
        if (rmcup.empty()) out.reset += "\r\n";
    }
    del_curterm(cur_term);
    if (!usable) {
        why = "terminal type '" + std::string(term) + "' cannot position the cursor";
        return false;
    }
    return true;
}
