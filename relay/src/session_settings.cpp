// Client session settings: start-up parameters, `options` and the diff.
#include "relay/session_settings.hpp"

#include <algorithm>

namespace relay {

namespace {

// Keeps session settings as a list of name and value pairs sorted by name, an order that both the
// binary search of put_setting and the parallel walk of settings_diff depend on. Start-up
// parameters enter through StartupSettings::add, which takes `options` apart into assignments and
// holds them separately from settings sent under their own names; settings() then lays the two
// over each other. settings_diff turns two such lists into the changes that lead from the first to
// the second. The last two functions judge by a command tag or a statement's text whether a client
// may have changed settings itself.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of an `options` value: apart at white space, a backslash
// keeps the next character (white space or backslash) in the word.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) ++at;
        if (at >= text.size()) break;
        std::string word;
        while (at < text.size() && !is_space(text[at])) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            word.push_back(text[at]);
            ++at;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// "name=value" as a setting; a `-` in the name reads as `_`.
void put_assignment(SessionSettings& settings, std::string_view assignment) {
    const std::size_t equals = assignment.find('=');
    // Without a `=` or a name before it the word is ignored. Only the first `=` divides, so
    // `a=b=c` sets `a` to `b=c`, and `a=` sets an empty value.
    if (equals == std::string_view::npos || equals == 0) return;
    std::string name(assignment.substr(0, equals));
    // Only the name is changed: `search-path=a-b` is stored as `search_path` with the value `a-b`.
    std::ranges::replace(name, '-', '_');
    put_setting(settings, std::move(name), std::string(assignment.substr(equals + 1)));
}

}  // namespace

// Keeps the list sorted and each name in it once: a known name gets the new value, a new one is
// inserted where lower_bound says it belongs. Names are compared byte by byte.
void put_setting(SessionSettings& settings, std::string name, std::string value) {
    auto at = std::ranges::lower_bound(settings, name, {},
                                       [](const auto& pair) -> const std::string& { return pair.first; });
    if (at != settings.end() && at->first == name) {
        at->second = std::move(value);
        return;
    }
    settings.emplace(at, std::move(name), std::move(value));
}

SessionSettings parse_options(std::string_view options) {
    SessionSettings settings;
    const std::vector<std::string> words = split_words(options);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "-c") {
            // Stepping `i` here consumes the assignment, so the loop does not read it again as a
            // switch. A `-c` with no word after it is ignored.
            if (i + 1 < words.size()) put_assignment(settings, words[++i]);
        } else if (word.starts_with("--")) {
            put_assignment(settings, word.substr(2));
        } else if (word.starts_with("-c")) {
            put_assignment(settings, word.substr(2));
        }
    }
    return settings;
}

void StartupSettings::add(std::string_view name, std::string_view value) {
    // These describe the connection or the protocol and are not settings that could be set on a
    // backend later.
    if (name == "user" || name == "database" || name == "replication" || name.starts_with("_pq_.")) {
        return;
    }
    if (name == "options") {
        for (auto& [option, option_value] : parse_options(value)) {
            put_setting(from_options_, std::move(option), std::move(option_value));
        }
        return;
    }
    put_setting(named_, std::string(name), std::string(value));
}

SessionSettings StartupSettings::settings() const {
    // Named settings are laid over those from `options`, so they win whichever came first: `-c
    // application_name=a` in `options` and a parameter application_name=b give b.
    SessionSettings all = from_options_;
    for (const auto& [name, value] : named_) put_setting(all, name, value);
    return all;
}

// Walks both sorted lists at once and always advances the smaller name. From {a=1, b=2} to {b=3,
// c=4} it yields a without a value, b=3 and c=4; equal pairs yield nothing.
std::vector<SettingChange> settings_diff(const SessionSettings& current, const SessionSettings& wanted) {
    std::vector<SettingChange> changes;
    auto have = current.begin();
    auto want = wanted.begin();
    while (have != current.end() || want != wanted.end()) {
        // The end checks come first, since neither iterator may be read once its list is used up.
        if (want == wanted.end() || (have != current.end() && have->first < want->first)) {
            changes.push_back(SettingChange{have->first, std::nullopt});
            ++have;
        } else if (have == current.end() || want->first < have->first) {
            changes.push_back(SettingChange{want->first, want->second});
            ++want;
        } else {
            if (have->second != want->second) changes.push_back(SettingChange{want->first, want->second});
            ++have;
            ++want;
        }
    }
    return changes;
}

bool tag_changes_settings(std::string_view tag) noexcept {
    // The tag of a DISCARD also names what was discarded, as in `DISCARD ALL`, hence the prefix
    // test.
    return tag == "SET" || tag == "RESET" || tag.starts_with("DISCARD");
}

namespace {

// Whether `text` starts with the lower-case `word`, in any letter case.
bool starts_folded(std::string_view text, std::string_view word) noexcept {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Looks at the bare text without parsing it, so the name inside a string or a comment counts too.
bool text_calls_set_config(std::string_view text) noexcept {
    // Each '_' is found with memchr's speed; most statements have none.
    for (std::size_t at = text.find('_'); at != std::string_view::npos; at = text.find('_', at + 1)) {
        // The '_' is the fourth character of the name, so a match begins three before it: in
        // `SELECT set_config(` it is found at 10 and compared from 7. The check on `at` keeps the
        // subtraction from wrapping.
        if (at >= 3 && starts_folded(text.substr(at - 3), "set_config")) {
            return true;
        }
    }
    return false;
}

}  // namespace relay
