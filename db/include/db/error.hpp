// Error object of the database layer. A default-constructed Error is success;
// any other carries the text the operator sees.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace db {

class Error {
 public:
  enum class Kind {
    kOther,          // every failure that is reported as it stands
    kBadConnection,  // the connection is unusable; the access layer may retry elsewhere
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther);

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;
  Kind kind() const;
  bool is_bad_connection() const { return kind() == Kind::kBadConnection; }

 private:
  struct State {
    std::string message;
    Kind kind;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace db
