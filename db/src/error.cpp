/*
 * Builds errors as state that is never changed once made and is held through a shared pointer. The
 * functions that alter an error copy its state, edit the copy and wrap it in a new Error, so other
 * holders of the old one see no change. An Error without state answers each accessor with a
 * default.
 */
#include "db/error.hpp"

#include <utility>

namespace db {
namespace {
// message() and sql_state() return references, so their empty default must outlive the call.
const std::string kNone;
}

Error::Error(std::string message, Kind kind) {
  State s;
  s.message = std::move(message);
  s.kind = kind;
  state_ = std::make_shared<const State>(std::move(s));
}

Error Error::Server(uint16_t server_errno, std::string sql_state, std::string message) {
  State s;
  s.message = std::move(message);
  s.server_errno = server_errno;
  s.sql_state = std::move(sql_state);
  return Error(std::move(s));
}

Error Error::AnswerLost(std::string message, uint32_t session_id,
                        std::chrono::steady_clock::time_point session_opened) {
  return AnswerLost(Error(std::move(message)), session_id, session_opened);
}

Error Error::AnswerLost(const Error& cause, uint32_t session_id,
                        std::chrono::steady_clock::time_point session_opened) {
  // Message, server errno and SQL state carry over from the cause; a cause without state still
  // yields an error of kind kAnswerLost.
  State s = cause.state_ ? *cause.state_ : State{};
  s.kind = Kind::kAnswerLost;
  s.session_id = session_id;
  s.session_opened = session_opened;
  return Error(std::move(s));
}

Error Error::WithKind(Kind kind) const {
  // An error without state stays that way whatever kind is asked for.
  if (!state_ || state_->kind == kind) return *this;
  State s = *state_;
  s.kind = kind;
  return Error(std::move(s));
}

const std::string& Error::message() const { return state_ ? state_->message : kNone; }

Error::Kind Error::kind() const { return state_ ? state_->kind : Kind::kOther; }

uint16_t Error::server_errno() const { return state_ ? state_->server_errno : 0; }

const std::string& Error::sql_state() const { return state_ ? state_->sql_state : kNone; }

uint32_t Error::session_id() const { return state_ ? state_->session_id : 0; }

std::chrono::steady_clock::time_point Error::session_opened() const {
  return state_ ? state_->session_opened : std::chrono::steady_clock::time_point{};
}

}  // namespace db
