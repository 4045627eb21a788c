/*
 * Checks a text against strict JSON by recursive descent and, on request, builds a JsonValue on
 * the way. Both public functions run the same Reader, one with a value to fill and one with
 * nullptr, so what is accepted does not depend on which is called. The reading methods share one
 * cursor, which moves forward and is never set back: the first character of a value decides how it
 * is read. A failure is passed up as false through all levels and ends the reading, so the cursor
 * and a half-filled value mean nothing after it.
 */
#include "support/json_value.h"

#include <cstdlib>
#include <utility>

namespace {

// Reads one JSON text strictly into a value, or only checks it when there
// is no value to fill: then it takes no memory for what it reads (the fuzz
// targets check every line they make).
class Reader {
  public:
    // Keeps a view, not a copy: the text must outlive the Reader. Both callers use it up within
    // one expression.
    explicit Reader(std::string_view text) : text_(text) {}

    // `out` may be nullptr.
    bool whole(JsonValue *out) {
        const bool read = read_value(0, out);
        space();
        // Text left over after the value is refused, so `1 2` fails although `1` was read.
        return read && at_ == text_.size();
    }

  private:
    // Bounds the recursion, and with it the stack that hostile nesting could use. The outermost
    // value has depth 0, so 65 arrays inside one another are read and a 66th is refused.
    static constexpr int kDeepest = 64;

    // Skips the four characters JSON counts as white space; isspace() would let through vertical
    // tabs and form feeds too.
    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Skips white space first, and that stays skipped even when the character is not there. This
    // is harmless, as white space may stand wherever take() is called.
    bool take(char c) {
        space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool word(std::string_view w) {
        // The cursor never passes the end, so this subtraction cannot wrap. The cursor moves only
        // once the whole word has matched, which lets read_value() try one word after another.
        if (text_.size() - at_ < w.size()) {
            return false;
        }
        for (size_t i = 0; i < w.size(); ++i) {
            if (text_[at_ + i] != w[i]) {
                return false;
            }
        }
        at_ += w.size();
        return true;
    }

    static void set_type(JsonValue *out, JsonValue::Type type) {
        if (out != nullptr) {
            out->type = type;
        }
    }

    bool read_value(int depth, JsonValue *out) {
        if (depth > kDeepest) {
            return false;
        }
        space();
        if (at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_];
        if (c == '{') {
            set_type(out, JsonValue::Type::kObject);
            return read_object(depth, out);
        }
        if (c == '[') {
            set_type(out, JsonValue::Type::kArray);
            return read_array(depth, out);
        }
        if (c == '"') {
            set_type(out, JsonValue::Type::kString);
            return read_string(out != nullptr ? &out->text : nullptr);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            set_type(out, JsonValue::Type::kNumber);
            return read_number(out);
        }
        // Sets no type: the callers pass a fresh JsonValue, which is kNull already.
        if (word("null")) {
            return true;
        }
        if (word("true") || word("false")) {
            set_type(out, JsonValue::Type::kBool);
            if (out != nullptr) {
                // The cursor stands just behind the word. Both words end in `e`, and the letter
                // before it tells them apart: `u` in true, `s` in false.
                out->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            }
            return true;
        }
        return false;
    }

    bool read_object(int depth, JsonValue *out) {
        ++at_;
        if (take('}')) {
            return true;
        }
        // A comma always calls for another member, so `{"a":1,}` fails: the next character is not
        // a quote.
        do {
            space();
            std::string key;
            // read_string() steps over the opening quote without looking at it, so the quote must
            // be checked first.
            if (at_ >= text_.size() || text_[at_] != '"' ||
                !read_string(out != nullptr ? &key : nullptr) || !take(':')) {
                return false;
            }
            JsonValue member;
            if (!read_value(depth + 1, out != nullptr ? &member : nullptr)) {
                return false;
            }
            // Key and value are added together, so the same index in both lists is one member. A
            // repeated key is not refused: both members are kept.
            if (out != nullptr) {
                out->keys_in_order.push_back(std::move(key));
                out->values_in_order.push_back(std::move(member));
            }
        } while (take(','));
        return take('}');
    }

    bool read_array(int depth, JsonValue *out) {
        ++at_;
        if (take(']')) {
            return true;
        }
        // As in an object, a comma needs a value after it: in `[1,]` read_value() meets the
        // bracket and refuses.
        do {
            JsonValue item;
            if (!read_value(depth + 1, out != nullptr ? &item : nullptr)) {
                return false;
            }
            if (out != nullptr) {
                out->items.push_back(std::move(item));
            }
        } while (take(','));
        return take(']');
    }

    bool read_number(JsonValue *out) {
        const size_t start = at_;
        // Steps over a run of digits and tells whether there was at least one, which JSON demands
        // in the whole part, after a point and in an exponent.
        auto digits = [this] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ > from;
        };
        if (at_ < text_.size() && text_[at_] == '-') {
            ++at_;
        }
        // A leading zero stands alone: of `012` only the `0` is read, and the `12` left over makes
        // the caller fail.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        // The comma operator steps over the point before digits are asked for, so `1.` is refused.
        if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits())) {
            return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                ++at_;
            }
            if (!digits()) {
                return false;
            }
        }
        // strtod() needs a terminated string, which a view does not promise, hence the copy. A
        // check without a value skips it.
        if (out != nullptr) {
            out->number =
                std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
        }
        return true;
    }

    // Four hex digits after "\u".
    bool hex4(unsigned *out) {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        *out = 0;
        // Each digit shifts the earlier ones up by four bits: `00e9` gives 14 * 16 + 9 = 233.
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) {
                return false;
            }
            *out = *out * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    // The lead byte holds the top bits and each following byte six more: 0xE9 becomes 0xC3 0xA9.
    // Surrogates must be kept out by the caller.
    static void put_utf8(unsigned code, std::string *out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | code >> 6);
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | code >> 12);
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | code >> 18);
            *out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // The rest of a UTF-8 sequence whose lead byte was read: decoded, then
    // refused when overlong, a surrogate or beyond U+10FFFF.
    bool utf8_rest(unsigned char lead, std::string *out) {
        // The lead byte tells how many bytes follow. ASCII does not come here, and a continuation
        // byte in the lead's place yields -1.
        const int extra = (lead & 0xE0) == 0xC0   ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        if (extra < 0 || at_ + static_cast<size_t>(extra) > text_.size()) {
            return false;
        }
        // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for one, two or three
        // bytes to follow.
        unsigned code = lead & (0x3Fu >> extra);
        for (int i = 0; i < extra; ++i) {
            const auto next = static_cast<unsigned char>(text_[at_ + static_cast<size_t>(i)]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3Fu);
        }
        // The smallest code that needs this many extra bytes. 0xC0 0x80 decodes to 0, below 0x80,
        // and is refused as overlong.
        static constexpr unsigned kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        // The code was needed for the checks alone; the bytes are copied as they stand. The cursor
        // is one past the lead, hence the -1, and must not move before this copy.
        put(out, text_.substr(at_ - 1, static_cast<size_t>(extra) + 1));
        at_ += static_cast<size_t>(extra);
        return true;
    }

    // `out` may be nullptr: the string is only checked.
    static void put(std::string *out, std::string_view part) {
        if (out != nullptr) {
            out->append(part);
        }
    }

    bool read_string(std::string *out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            // Printable ASCII without escapes, most of any string, at once.
            const char *const end = text_.data() + text_.size();
            const char *next = text_.data() + at_;
            // Where char is signed, bytes from 0x80 up are negative and stop at the first test;
            // where it is unsigned, the second stops them.
            while (next != end && *next >= 0x20 && *next < 0x7F && *next != '"' && *next != '\\') {
                ++next;
            }
            const auto plain = static_cast<size_t>(next - text_.data());
            if (plain != at_) {
                put(out, text_.substr(at_, plain - at_));
                at_ = plain;
                continue;
            }
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                if (!utf8_rest(c, out)) {
                    return false;
                }
                continue;
            }
            // The run above and the tests before this leave one character besides the backslash:
            // 0x7F, which JSON allows unescaped.
            if (c != '\\') {
                put(out, std::string_view(&text_[at_ - 1], 1));
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            const char e = text_[at_++];
            static constexpr std::string_view kSimple = "\"\\/bfnrt";
            static constexpr std::string_view kMeans = "\"\\/\b\f\n\r\t";
            // The two strings run in parallel: `n` is at index 5 in the first, and the newline is
            // at index 5 in the second.
            if (const size_t i = kSimple.find(e); i != std::string_view::npos) {
                put(out, kMeans.substr(i, 1));
            } else if (e == 'u') {
                unsigned code = 0;
                if (!hex4(&code) || (code >= 0xD800 && code <= 0xDFFF)) {
                    return false;  // the tools never write surrogate pairs
                }
                if (out != nullptr) {
                    put_utf8(code, out);
                }
            } else {
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

// Searches from the front, so the first of repeated keys wins. A value that is no object has no
// keys and gives nullptr. The pointer leads into this value and must not outlive it.
const JsonValue *JsonValue::get(const std::string &key) const {
    for (size_t i = 0; i < keys_in_order.size(); ++i) {
        if (keys_in_order[i] == key) {
            return &values_in_order[i];
        }
    }
    return nullptr;
}

std::vector<std::string> JsonValue::keys() const { return keys_in_order; }

// The text `null` gives a filled optional holding a kNull value, which is not the same as the
// nullopt of a refused text.
std::optional<JsonValue> parse_json(std::string_view text) {
    JsonValue value;
    if (!Reader(text).whole(&value)) {
        return std::nullopt;
    }
    return value;
}

bool is_json(std::string_view text) { return Reader(text).whole(nullptr); }
