// Error object of the database layer. A default-constructed Error is success;
// any other carries the text the operator sees and, when the server refused
// something, the server's error number and SQLSTATE from its error packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace db {

class Error {
 public:
  enum class Kind {
    kOther,          // every failure that is reported as it stands
    kBadConnection,  // the connection is unusable; the access layer may retry elsewhere
    // An execute went out and its answer never arrived whole, or the server
    // answered with an error that leaves open whether it committed: the server
    // may or may not have carried it out. It is never sent again;
    // Database::Settle finds out what became of it.
    kAnswerLost,
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther);
  // A refusal by the server: its error number, its SQLSTATE (five characters,
  // empty when the packet carries none) and the text the operator sees.
  static Error Server(uint16_t server_errno, std::string sql_state, std::string message);
  // A kAnswerLost error with what settling it needs: the server's id of the
  // session that ran the execute (from its greeting) and when that session was
  // opened.
  static Error AnswerLost(std::string message, uint32_t session_id,
                          std::chrono::steady_clock::time_point session_opened);
  // The same, with the text, number and SQLSTATE of `cause`.
  static Error AnswerLost(const Error& cause, uint32_t session_id,
                          std::chrono::steady_clock::time_point session_opened);
  // The same error, of another kind.
  Error WithKind(Kind kind) const;

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;
  Kind kind() const;
  bool is_bad_connection() const { return kind() == Kind::kBadConnection; }
  bool is_answer_lost() const { return kind() == Kind::kAnswerLost; }
  // Of an error the server sent; 0 and "" for every other error.
  uint16_t server_errno() const;
  const std::string& sql_state() const;
  // Of a kAnswerLost error; 0 and the epoch otherwise.
  uint32_t session_id() const;
  std::chrono::steady_clock::time_point session_opened() const;

 private:
  struct State {
    std::string message;
    Kind kind = Kind::kOther;
    uint16_t server_errno = 0;
    std::string sql_state;
    uint32_t session_id = 0;
    std::chrono::steady_clock::time_point session_opened{};
  };
  explicit Error(State state) : state_(std::make_shared<const State>(std::move(state))) {}
  std::shared_ptr<const State> state_;
};

}  // namespace db
