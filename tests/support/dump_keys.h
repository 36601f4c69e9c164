// Scripting keys for the key loops: plain codes, extended keys, typed answers.
#pragma once
#include <string>
#include <vector>

#include "platform/headless_console.h"

struct Key {
    int code;
    bool extended;
};
constexpr Key ext(int scan) { return {scan, true}; }
constexpr Key ch(int c) { return {c, false}; }

inline void push(const std::vector<Key>& keys) {
    for (const Key& k : keys) {
        if (k.extended) {
            headless_push_extended(k.code);
        } else {
            headless_push_code(k.code);
        }
    }
}

// A typed answer ended with Enter.
inline void push_answer(const std::string& text) {
    headless_push_text(text);
    headless_push_code(13);
}
