// HeaderMap: the regular (non-pseudo) fields of a HEADERS frame as a multimap from a lower-case header name to one
// or more values. Names keep the order in which they were first added; the values of one name keep the order in
// which they were added. Names and values are byte strings held in std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vask::common::h3 {

class HeaderMap {
public:
    // The most fields (values) a map holds; a field section with more is refused by the decoder.
    static constexpr std::size_t max_fields = 32768;

    struct Entry {
        std::string name;
        std::vector<std::string> values;
    };

    // Appends a value under the name, keeping every earlier value of the same name.
    void append(std::string name, std::string value) {
        auto found = index_.find(name);
        if (found != index_.end()) {
            entries_[found->second].values.push_back(std::move(value));
        } else {
            index_.emplace(name, entries_.size());
            entries_.push_back(Entry{std::move(name), {std::move(value)}});
        }
        ++size_;
    }

    // The first value of the name, or nullptr.
    const std::string* get(std::string_view name) const {
        auto found = index_.find(std::string(name));
        return found == index_.end() ? nullptr : &entries_[found->second].values.front();
    }
    // Every value of the name, in order (empty when absent).
    std::vector<std::string> get_all(std::string_view name) const {
        auto found = index_.find(std::string(name));
        return found == index_.end() ? std::vector<std::string>{} : entries_[found->second].values;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return size_; }  // number of values
    bool empty() const { return size_ == 0; }

    friend bool operator==(const HeaderMap& a, const HeaderMap& b) {
        if (a.entries_.size() != b.entries_.size()) return false;
        for (std::size_t i = 0; i < a.entries_.size(); ++i) {
            if (a.entries_[i].name != b.entries_[i].name || a.entries_[i].values != b.entries_[i].values) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t size_ = 0;
};

// Checks a header name as the HTTP field-name token rule allows it (RFC 9110 tchar), and lower-cases it.
// Returns false for an empty name, a name too long or a byte outside the token set.
bool normalize_header_name(std::string& name);

}  // namespace vask::common::h3
