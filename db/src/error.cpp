#include "db/error.hpp"

#include <utility>

namespace db {

Error::Error(std::string message, Kind kind)
    : state_(std::make_shared<const State>(State{std::move(message), kind})) {}

Error Error::AnswerLost(std::string message, uint32_t session_id,
                        std::chrono::steady_clock::time_point session_opened) {
  Error err;
  err.state_ = std::make_shared<const State>(
      State{std::move(message), Kind::kAnswerLost, session_id, session_opened});
  return err;
}

const std::string& Error::message() const {
  static const std::string kNone;
  return state_ ? state_->message : kNone;
}

Error::Kind Error::kind() const { return state_ ? state_->kind : Kind::kOther; }

uint32_t Error::session_id() const { return state_ ? state_->session_id : 0; }

std::chrono::steady_clock::time_point Error::session_opened() const {
  return state_ ? state_->session_opened : std::chrono::steady_clock::time_point{};
}

}  // namespace db
