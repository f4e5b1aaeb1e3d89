// Just enough JSON to read sway's IPC replies (swaymsg -r -t get_tree): objects, arrays,
// strings, numbers, true, false and null.
#pragma once

#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VelmoraTest {
    // Turns JSON text into a tree of values and searches that tree. ParseJson hands the text to a
    // JsonParser, a recursive descent parser whose methods share one read position, and gets back
    // either the complete tree or nullopt. Each value keeps its children by value in `items`, so
    // the root owns the whole tree, and pointers returned by Get and FindNode point into it: they
    // hold only while the tree lives and is not changed. An Object's `keys` and `items` run in
    // parallel, the name at index i belonging to the value at index i.
    struct Json {
        enum class Kind { Null, Boolean, Number, String, Array, Object };
        Kind kind = Kind::Null;
        bool boolean = false;
        double number = 0;
        std::string text;
        std::vector<Json> items;       // Array elements, or the values of an Object
        std::vector<std::string> keys; // Object: member names, and their values in `items`

        // Searches the names in order, so the first of duplicate names wins. A value that is not
        // an Object gives nullptr, just like a missing name, so callers need not check the kind
        // first.
        const Json* Get(std::string_view key) const {
            for (std::size_t i = 0; i < keys.size() && kind == Kind::Object; i++) {
                if (keys[i] == key) {
                    return &items[i];
                }
            }
            return nullptr;
        }
        // A missing member and one of another kind both give an empty string; use Get where that
        // must be told apart from a member that is really empty.
        std::string String(std::string_view key) const {
            const Json* value = Get(key);
            return value && value->kind == Kind::String ? value->text : std::string();
        }
        // Falls back to 0 in the same way for a missing member or one that is not a Number.
        double Number(std::string_view key) const {
            const Json* value = Get(key);
            return value && value->kind == Kind::Number ? value->number : 0;
        }
    };

    // Holds a view, not a copy, so the characters must outlive the parser. One parser reads one
    // text, since the position is not reset.
    class JsonParser {
    public:
        explicit JsonParser(std::string_view text) : text(text) {}

        std::optional<Json> Parse() {
            std::optional<Json> value = Value();
            Skip();
            // Anything but white space after the value rejects the whole text: "1 2" stops at
            // position 2 of 3 and gives nullopt.
            if (!value || at != text.size()) {
                return std::nullopt;
            }
            return value;
        }

    private:
        std::string_view text;
        std::size_t at = 0;

        void Skip() {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
                at++;
            }
        }

        // Moves the position only on a match, so several words can be tried in turn from the same
        // place. Near the end of the text substr returns a shorter piece, which then compares
        // unequal.
        bool Literal(std::string_view word) {
            if (text.substr(at, word.size()) != word) {
                return false;
            }
            at += word.size();
            return true;
        }

        // Expects the position on the opening quote and leaves it just past the closing one.
        // Member names and string values both come through here; a text that ends before the
        // closing quote gives nullopt.
        std::optional<std::string> StringBody() {
            if (at >= text.size() || text[at] != '"') {
                return std::nullopt;
            }
            std::string out;
            for (at++; at < text.size(); at++) {
                const char c = text[at];
                if (c == '"') {
                    at++;
                    return out;
                }
                if (c != '\\') {
                    out += c;
                    continue;
                }
                if (++at >= text.size()) {
                    return std::nullopt;
                }
                switch (text[at]) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    // Code points below 0x80 are all sway escapes; others become UTF-8.
                    if (at + 4 >= text.size()) {
                        return std::nullopt;
                    }
                    const unsigned long code =
                        std::strtoul(std::string(text.substr(at + 1, 4)).c_str(), nullptr, 16);
                    // Stops on the last digit, because the loop's own at++ steps past it.
                    at += 4;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                // A quote, backslash or slash stands for itself after the backslash.
                default:
                    out += text[at];
                }
            }
            return std::nullopt;
        }

        // Reads one value of any kind from the current position and leaves the position just after
        // it. Objects and arrays call it again for their members, so nesting in the text becomes
        // depth on the call stack. A failure inside a member is passed up at once and no partial
        // tree is returned.
        std::optional<Json> Value() {
            Skip();
            if (at >= text.size()) {
                return std::nullopt;
            }
            Json value;
            const char c = text[at];
            if (c == '{') {
                value.kind = Json::Kind::Object;
                at++;
                Skip();
                // The empty object is handled before the loop, which demands a name on every pass;
                // a comma directly before the closing brace therefore fails.
                if (at < text.size() && text[at] == '}') {
                    at++;
                    return value;
                }
                while (true) {
                    Skip();
                    std::optional<std::string> key = StringBody();
                    Skip();
                    if (!key || at >= text.size() || text[at] != ':') {
                        return std::nullopt;
                    }
                    at++;
                    std::optional<Json> member = Value();
                    if (!member) {
                        return std::nullopt;
                    }
                    // Name and value are added together, and only once both have been read, which
                    // keeps the two vectors the same length.
                    value.keys.push_back(std::move(*key));
                    value.items.push_back(std::move(*member));
                    Skip();
                    if (at < text.size() && text[at] == ',') {
                        at++;
                        continue;
                    }
                    if (at < text.size() && text[at] == '}') {
                        at++;
                        return value;
                    }
                    return std::nullopt;
                }
            }
            if (c == '[') {
                value.kind = Json::Kind::Array;
                at++;
                Skip();
                // As with objects, only an empty array may close here; after a comma the loop
                // requires another item.
                if (at < text.size() && text[at] == ']') {
                    at++;
                    return value;
                }
                while (true) {
                    std::optional<Json> item = Value();
                    if (!item) {
                        return std::nullopt;
                    }
                    value.items.push_back(std::move(*item));
                    Skip();
                    if (at < text.size() && text[at] == ',') {
                        at++;
                        continue;
                    }
                    if (at < text.size() && text[at] == ']') {
                        at++;
                        return value;
                    }
                    return std::nullopt;
                }
            }
            if (c == '"') {
                std::optional<std::string> body = StringBody();
                if (!body) {
                    return std::nullopt;
                }
                value.kind = Json::Kind::String;
                value.text = std::move(*body);
                return value;
            }
            if (Literal("true") || Literal("false")) {
                value.kind = Json::Kind::Boolean;
                // Both words end in 'e', so the letter before it decides: 'u' in "true", 's' in
                // "false".
                value.boolean = text[at - 1] == 'e' && text[at - 2] == 'u'; // "true"
                return value;
            }
            if (Literal("null")) {
                // The kind is already Null by default.
                return value;
            }
            // Sway's numbers are short; strtod reads one from a bounded copy.
            const std::string number(text.substr(at, 32));
            char* end = nullptr;
            value.number = std::strtod(number.c_str(), &end);
            const std::size_t used = static_cast<std::size_t>(end - number.c_str());
            // Nothing consumed means no number starts here, so this also rejects every character
            // that begins no known value, such as a stray ']'.
            if (used == 0) {
                return std::nullopt;
            }
            value.kind = Json::Kind::Number;
            at += used;
            return value;
        }
    };

    // The result holds its own copies of all strings, so the text may be discarded afterwards.
    inline std::optional<Json> ParseJson(std::string_view text) {
        return JsonParser(text).Parse();
    }

    // The first node of sway's tree, depth first through "nodes" and "floating_nodes", that
    // satisfies the predicate.
    inline const Json* FindNode(const Json& node, const std::function<bool(const Json&)>& match) {
        if (match(node)) {
            return &node;
        }
        for (const char* children : {"nodes", "floating_nodes"}) {
            if (const Json* list = node.Get(children)) {
                for (const Json& child : list->items) {
                    if (const Json* found = FindNode(child, match)) {
                        return found;
                    }
                }
            }
        }
        return nullptr;
    }
} // namespace VelmoraTest
