#include "kit/json.hpp"

#include <algorithm>

#include "kit/text.hpp"

namespace kit::json {
std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

namespace {

// Builds the value in one pass over the text, as the library's own reader does
// (an object that repeats a key keeps the first position and the later value),
// while it checks the depth and notes each object that repeats a key. The
// pointers are only written out for an object that does.
class Builder final {
public:
    using number_integer_t = Ordered::number_integer_t;
    using number_unsigned_t = Ordered::number_unsigned_t;
    using number_float_t = Ordered::number_float_t;
    using string_t = Ordered::string_t;
    using binary_t = Ordered::binary_t;

    explicit Builder(Ordered& root) : root_(root) {}

    std::vector<std::string> duplicates;
    std::vector<std::string> duplicate_members;
    bool too_deep = false;
    std::string error;

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool v) { return add(v) != nullptr; }
    bool number_integer(number_integer_t v) { return add(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return add(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return add(v) != nullptr; }
    bool string(string_t& v) { return add(v) != nullptr; }
    bool binary(binary_t& v) { return add(std::move(v)) != nullptr; }

    bool start_object(std::size_t) { return open(Ordered::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Ordered::value_t::array); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& f = frames_.back();
        const std::size_t before = f.value->size();
        member_ = &(*f.value)[k];
        if (f.value->size() == before && !f.duplicate_noted) {
            std::string pointer = pointer_of(frames_.size());
            duplicate_members.push_back(pointer + "/" + pointer_token(k));
            duplicates.push_back(std::move(pointer));
            f.duplicate_noted = true;
        }
        key_ = k;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        error = ex.what();
        return false;
    }

private:
    struct Frame {
        Ordered* value;
        std::string token;  // its member name or index in its parent, as a pointer token
        bool duplicate_noted = false;
    };

    // The pointer of the value the first `depth` frames lead to.
    std::string pointer_of(std::size_t depth) const {
        std::string p;
        for (std::size_t i = 1; i < depth; ++i) p += "/" + frames_[i].token;
        return p;
    }

    template <typename V>
    Ordered* add(V&& v) {
        if (frames_.empty()) {
            root_ = Ordered(std::forward<V>(v));
            return &root_;
        }
        Ordered& parent = *frames_.back().value;
        if (parent.is_array()) {
            parent.push_back(Ordered(std::forward<V>(v)));
            return &parent.back();
        }
        *member_ = Ordered(std::forward<V>(v));
        return member_;
    }

    bool open(Ordered::value_t kind) {
        if (frames_.size() >= kMaxDepth) {
            too_deep = true;
            return false;
        }
        std::string token;
        if (!frames_.empty())
            token = frames_.back().value->is_object() ? pointer_token(key_)
                                                      : std::to_string(frames_.back().value->size());
        Ordered* value = add(kind);
        frames_.push_back(Frame{value, std::move(token), false});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Ordered& root_;
    std::vector<Frame> frames_;
    Ordered* member_ = nullptr;  // the member the next value of the innermost object goes to
    std::string key_;            // that member's name
};

// The value of the four hex digits at `at`, or -1 when there are not four.
int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

bool is_high_surrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

// A text cut inside an emoji by a writer that counts UTF-16 units (a browser's
// JSON.stringify among them) carries half a surrogate pair as an escape. That
// is well-formed JSON whose character is undefined, and the library refuses
// the whole text for it; like an invalid byte, it is read as U+FFFD instead.
// Every unpaired escape is rewritten to "\ufffd", which has the same length,
// so positions in later error messages stay those of the input. A backslash
// outside a string is malformed anyway, so escapes are found without tracking
// strings: each backslash starts a two-character escape, or a six-character
// one after "\u". Malformed escapes are left for the parser to refuse. The
// copy is made only when something is rewritten.
std::optional<std::string> replace_unpaired_surrogates(std::string_view text) {
    std::optional<std::string> out;
    std::size_t i = text.find('\\');
    while (i != std::string_view::npos && i + 1 < text.size()) {
        std::size_t next = i + 2;
        if (text[i + 1] == 'u') {
            const int v = hex4(text, i + 2);
            if (v >= 0) {
                next = i + 6;
                bool unpaired = is_low_surrogate(v);
                if (is_high_surrogate(v)) {
                    const bool paired = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
                                        is_low_surrogate(hex4(text, next + 2));
                    if (paired) next += 6;
                    unpaired = !paired;
                }
                if (unpaired) {
                    if (!out) out.emplace(text);
                    out->replace(i, 6, "\\ufffd");
                }
            }
        }
        i = text.find('\\', next);
    }
    return out;
}

bool Document::duplicate_in(std::string_view pointer) const {
    return std::find(duplicate_key_objects.begin(), duplicate_key_objects.end(), pointer) !=
           duplicate_key_objects.end();
}

std::vector<std::string> Document::duplicate_keys_under(std::string_view pointer) const {
    std::vector<std::string> out;
    for (const std::string& member : duplicate_keys)
        if (member.size() > pointer.size() && member.starts_with(pointer) && member[pointer.size()] == '/')
            out.push_back(member.substr(pointer.size()));
    return out;
}

std::expected<Document, std::string> parse(std::string_view raw) {
    // A raw NUL byte is never valid JSON (inside strings it must be escaped), and
    // the parser would take it for the end of input and ignore whatever follows.
    if (raw.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid JSON: NUL byte"));
    std::string repaired;
    if (!kit::text::is_valid_utf8(raw)) {
        repaired = kit::text::to_valid_utf8(raw);
        raw = repaired;
    }
    if (auto fixed = replace_unpaired_surrogates(raw)) {
        repaired = std::move(*fixed);
        raw = repaired;
    }
    Document doc;
    Builder builder(doc.value);
    bool ok = false;
    try {
        ok = Ordered::sax_parse(raw, &builder, nlohmann::detail::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string("invalid JSON: ") + ex.what());
    }
    if (!ok) {
        if (builder.too_deep) return std::unexpected(std::string("invalid JSON: nesting is too deep"));
        return std::unexpected("invalid JSON: " + (builder.error.empty() ? std::string("malformed") : builder.error));
    }
    doc.duplicate_key_objects = std::move(builder.duplicates);
    doc.duplicate_keys = std::move(builder.duplicate_members);
    return doc;
}

std::expected<Ordered, std::string> parse_strict(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (doc->has_duplicate_keys()) return std::unexpected(std::string("invalid JSON: duplicate key"));
    return std::move(doc->value);
}

std::optional<Ordered> parse_lenient(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return std::nullopt;
    return std::move(doc->value);
}

std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }
std::string dump(const Value& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }
std::string dump_pretty(const Ordered& value) {
    return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string dump_pretty(const Value& value) {
    return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string dump_sorted(const Ordered& value) { return dump(to_sorted(value)); }

Frozen::Frozen(Value value) {
    if (value.is_null()) return;
    std::string text = dump(value);
    data_ = std::make_shared<const Data>(Data{std::move(value), std::move(text)});
}

const Value& Frozen::value() const {
    static const Value null_value;
    return data_ ? data_->value : null_value;
}

const std::string& Frozen::text() const {
    static const std::string null_text = "null";
    return data_ ? data_->text : null_text;
}

namespace {
// Iterative conversion: values may be nested up to kMaxDepth and beyond
// (values built in code), so avoid unbounded recursion.
template <typename From, typename To>
To convert(const From& root) {
    struct Item {
        const From* src;
        To* dst;
    };
    To out;
    std::vector<Item> work{{&root, &out}};
    while (!work.empty()) {
        Item it = work.back();
        work.pop_back();
        const From& s = *it.src;
        if (s.is_object()) {
            // Insert every key first: an ordered object is a vector, so pointers
            // into it are only stable once it has stopped growing.
            *it.dst = To::object();
            for (auto el = s.begin(); el != s.end(); ++el) (*it.dst)[el.key()] = nullptr;
            for (auto el = s.begin(); el != s.end(); ++el) work.push_back({&el.value(), &(*it.dst)[el.key()]});
        } else if (s.is_array()) {
            *it.dst = To::array();
            for (std::size_t i = 0; i < s.size(); ++i) it.dst->push_back(nullptr);
            for (std::size_t i = 0; i < s.size(); ++i) work.push_back({&s[i], &(*it.dst)[i]});
        } else if (s.is_string()) {
            *it.dst = s.template get<std::string>();
        } else if (s.is_boolean()) {
            *it.dst = s.template get<bool>();
        } else if (s.is_number_unsigned()) {
            *it.dst = s.template get<std::uint64_t>();
        } else if (s.is_number_integer()) {
            *it.dst = s.template get<std::int64_t>();
        } else if (s.is_number_float()) {
            *it.dst = s.template get<double>();
        } else {
            *it.dst = nullptr;
        }
    }
    return out;
}
}  // namespace

Value to_sorted(const Ordered& value) { return convert<Ordered, Value>(value); }
Ordered to_ordered(const Value& value) { return convert<Value, Ordered>(value); }

std::optional<std::uint64_t> as_u64(const Ordered& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Ordered& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::string describe(const Ordered& v) {
    switch (v.type()) {
        case Ordered::value_t::null: return "null";
        case Ordered::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Ordered::value_t::number_integer:
        case Ordered::value_t::number_unsigned: return "integer `" + dump(v) + "`";
        case Ordered::value_t::number_float: return "floating point `" + dump(v) + "`";
        case Ordered::value_t::string: return "string " + dump(v);
        case Ordered::value_t::array: return "sequence";
        case Ordered::value_t::object: return "map";
        default: return "value";
    }
}

const Ordered* member(const Ordered& obj, std::string_view camel, std::string_view snake) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(camel));
    if (it != obj.end()) return &*it;
    if (!snake.empty()) {
        it = obj.find(std::string(snake));
        if (it != obj.end()) return &*it;
    }
    return nullptr;
}

std::optional<std::string> string_member(const Ordered& obj, std::string_view camel, std::string_view snake) {
    const Ordered* v = member(obj, camel, snake);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<bool> bool_member(const Ordered& obj, std::string_view camel, std::string_view snake) {
    const Ordered* v = member(obj, camel, snake);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

std::optional<std::uint64_t> u64_member(const Ordered& obj, std::string_view camel, std::string_view snake) {
    const Ordered* v = member(obj, camel, snake);
    if (v) return as_u64(*v);
    return std::nullopt;
}

}  // namespace kit::json
