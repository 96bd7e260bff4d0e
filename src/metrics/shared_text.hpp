#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace metrics {

// An immutable text that rows showing the same thing share: a process and each of its threads
// show one command line, so a refresh copies a pointer instead of the whole text. It keeps its
// text alive for as long as any row holds it, so a snapshot still owns everything it shows.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    // A text that lives as long as the program (a state's name, a uid's): rows point at it
    // without counting references, two atomic operations fewer for each of tens of thousands of
    // rows a refresh.
    static SharedText lasting(const std::string& text) {
        return SharedText(std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &text));
    }

    const std::string& str() const { return text_ ? *text_ : empty_text(); }
    operator std::string_view() const { return str(); }
    bool empty() const { return str().empty(); }
    std::size_t size() const { return str().size(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

private:
    friend class OptionalText;
    static const std::string& empty_text() {
        static const std::string EMPTY;
        return EMPTY;
    }
    std::shared_ptr<const std::string> text_;  // null for the empty text
};

// A shared text that may be absent, in the room of one: no pointer at all means absent, while a
// present text always has one (an empty one too). As an optional it would be half as large
// again, once for each of tens of thousands of rows.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(SharedText text) : text_(std::move(text)) {
        if (!text_.text_) text_.text_ = std::make_shared<const std::string>();
    }
    OptionalText(std::string text) : OptionalText(SharedText(std::move(text))) {}
    OptionalText(const char* text) : OptionalText(SharedText(text)) {}

    bool has_value() const { return text_.text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const SharedText& operator*() const { return text_; }
    const SharedText* operator->() const { return &text_; }
    const SharedText& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return text_;
    }
    std::string value_or(std::string_view other) const { return std::string(has_value() ? text_.str() : other); }
    void reset() { text_ = SharedText(); }

    friend bool operator==(const OptionalText& a, const OptionalText& b) {
        return a.has_value() == b.has_value() && a.text_ == b.text_;
    }
    friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const OptionalText& a, std::string_view b) { return a.has_value() && a.text_ == b; }
    friend bool operator==(const OptionalText& a, const std::string& b) { return a.has_value() && a.text_ == b; }
    friend bool operator==(const OptionalText& a, const char* b) { return a.has_value() && a.text_ == b; }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
        return b ? a == *b : !a.has_value();
    }
    friend std::ostream& operator<<(std::ostream& os, const OptionalText& t) {
        return t.has_value() ? os << t.text_ : os << "(nullopt)";
    }

private:
    SharedText text_;
};

}  // namespace metrics
