#include "json/read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrun::json {
namespace {

// Objects up to this size look for repeated names pairwise; larger ones hash.
constexpr std::size_t kPairwiseDuplicateLimit = 16;

// Handler for boost::json::basic_parser that builds a value like
// boost::json::parser does, except for the placement of repeated member names
// (see Parse). Finished values wait on one flat stack; an object's members
// lie there as name, value, name, value ...
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value Release() {
    boost::json::value v = std::move(stack_.back());
    stack_.clear();
    return v;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }

  bool on_array_end(std::size_t n, boost::system::error_code&) {
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    boost::json::array array;
    array.reserve(n);
    for (auto it = first; it != stack_.end(); ++it) array.emplace_back(std::move(*it));
    stack_.erase(first, stack_.end());
    stack_.emplace_back(std::move(array));
    return true;
  }

  bool on_object_end(std::size_t n, boost::system::error_code&) {
    const std::size_t first = stack_.size() - 2 * n;
    markRepeated(first, n);
    boost::json::object object(n - repeatedCount_);
    for (std::size_t i = 0; i < n; ++i) {
      if (repeated_[i]) continue;
      const auto& name = stack_[first + 2 * i].get_string();
      object.emplace(name, std::move(stack_[first + 2 * i + 1]));
    }
    stack_.resize(first);
    stack_.emplace_back(std::move(object));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pushString(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pushString(s);
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    numberPart_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, boost::json::string_view, boost::system::error_code&) {
    numberPart_.clear();
    stack_.emplace_back(v);
    return true;
  }
  bool on_uint64(uint64_t v, boost::json::string_view, boost::system::error_code&) {
    numberPart_.clear();
    stack_.emplace_back(v);
    return true;
  }
  bool on_double(double v, boost::json::string_view last, boost::system::error_code&) {
    stack_.emplace_back(exactDouble(v, last));
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    stack_.emplace_back(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  void pushString(boost::json::string_view last) {
    if (part_.empty()) {
      stack_.emplace_back(boost::json::string(last));
      return;
    }
    part_.append(last);
    stack_.emplace_back(std::move(part_));
    part_ = boost::json::string();
  }

  // The double nearest to the number's text. Boost.JSON 1.81 is off by a
  // unit in the last place for many texts of 16 or more digits, so the text
  // is read again; parsed is kept where the text is beyond the range of a
  // double. Boost.JSON also reads a zero with a large exponent ("0e400") as
  // NaN, which JSON cannot hold: that is a zero.
  double exactDouble(double parsed, boost::json::string_view last) {
    std::string_view text(last.data(), last.size());
    if (!numberPart_.empty()) {
      numberPart_.append(last.data(), last.size());
      text = numberPart_;
    }
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    numberPart_.clear();
    if (ec == std::errc() && end == text.data() + text.size()) return exact;
    return std::isnan(parsed) ? 0.0 : parsed;
  }

  std::string_view nameAt(std::size_t index) const {
    const auto& s = stack_[index].get_string();
    return {s.data(), s.size()};
  }

  // Sets repeated_[i] for each of the n members from stack_[first] on whose
  // name occurs again later in the object.
  void markRepeated(std::size_t first, std::size_t n) {
    repeated_.assign(n, false);
    repeatedCount_ = 0;
    if (n <= kPairwiseDuplicateLimit) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          if (nameAt(first + 2 * i) == nameAt(first + 2 * j)) {
            repeated_[i] = true;
            ++repeatedCount_;
            break;
          }
        }
      }
      return;
    }
    std::unordered_set<std::string_view> later;
    later.reserve(n);
    for (std::size_t i = n; i-- > 0;) {
      if (!later.insert(nameAt(first + 2 * i)).second) {
        repeated_[i] = true;
        ++repeatedCount_;
      }
    }
  }

  std::vector<boost::json::value> stack_;
  boost::json::string part_;  // a string or name that arrives in pieces
  std::string numberPart_;    // the start of a number that arrives in pieces
  std::vector<bool> repeated_;
  std::size_t repeatedCount_ = 0;
};

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  try {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = kMaxDepth;
    boost::json::basic_parser<ValueBuilder> parser(options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) return std::unexpected(Error(ec.message()));
    return parser.handler().Release();
  } catch (const std::exception& e) {  // allocation or size limits inside Boost.JSON
    return std::unexpected(Error(e.what()));
  }
}

const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o) {
    const auto key = kv.key();
    if (equalAsciiFold({key.data(), key.size()}, name)) found = &kv.value();
  }
  return found;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "null";  // every kind is named above
}

}  // namespace kestrun::json
