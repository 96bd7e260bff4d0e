#pragma once
#include <memory>
#include <ostream>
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
    static const std::string& empty_text() {
        static const std::string EMPTY;
        return EMPTY;
    }
    std::shared_ptr<const std::string> text_;
};

}  // namespace metrics
