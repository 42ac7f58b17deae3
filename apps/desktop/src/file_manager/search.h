// Name matching of the file search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvenor::file_manager::search {

// Unicode lower case of UTF-8 text (invalid input is taken lossily).
std::string lowercase(std::string_view text);

class NameMatcher {
 public:
  // The query as received: with '*' or '?' a glob, otherwise a substring.
  static NameMatcher from_query(std::string_view query);
  bool matches(std::string_view name) const;
  bool is_glob() const { return glob_; }

 private:
  bool glob_ = false;
  std::string needle_;
  std::u32string pattern_;
};

bool glob_match(const std::u32string& pattern, const std::u32string& name);

}  // namespace talvenor::file_manager::search
