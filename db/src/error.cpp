#include "db/error.hpp"

#include <utility>

namespace db {

Error::Error(std::string message, Kind kind)
    : state_(std::make_shared<const State>(State{std::move(message), kind})) {}

const std::string& Error::message() const {
  static const std::string kNone;
  return state_ ? state_->message : kNone;
}

Error::Kind Error::kind() const { return state_ ? state_->kind : Kind::kOther; }

}  // namespace db
