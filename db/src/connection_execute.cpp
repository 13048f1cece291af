// Connection: executing a prepared statement, long data included.
#include <algorithm>

#include "connection.hpp"
#include "execute_packet.hpp"
#include "protocol.hpp"
#include "server_refusals.hpp"

namespace db {

std::pair<ExecResult, Error> Connection::Execute(const PreparedStatement& stmt,
                                                 std::span<const Value> args) {
  if (Error err = SendExecute(stmt, args)) return {{}, err};
  return ReadExecuteAnswer();
}

Error Connection::SendExecute(const PreparedStatement& stmt, std::span<const Value> args) {
  if (Error err = BeginCommand()) return err;
  long_args_.clear();
  EncodeExecute(out_, stmt.id, args, packet_limit_, settings_.location, &long_args_);
  if (out_.payload_size() > packet_limit_) return WriteCommand(out_);

  const size_t piece_limit = packet_limit_ > 8 ? packet_limit_ - 8 : 1;
  for (uint16_t index : long_args_) {
    std::string_view value = args[index].bytes();
    do {
      const size_t piece = std::min(value.size(), piece_limit);
      sequence_ = 0;  // each piece is a command of its own, never answered
      long_data_out_.Reset();
      protocol::PutLongData(long_data_out_, stmt.id, index, value.substr(0, piece));
      if (Error err = WritePacket(long_data_out_)) return err;
      value.remove_prefix(piece);
    } while (!value.empty());
  }
  sequence_ = 0;
  return WritePacket(out_);
}

std::pair<ExecResult, Error> Connection::ReadExecuteAnswer() {
  // From here the server may have carried the statement out: a lost answer is
  // this execute's own failure, never a reason to run it again elsewhere.
  ExecResult result;
  uint16_t warnings = 0;
  Error err = ReadOne(&result, &warnings, nullptr);
  if (!err) err = DiscardMoreResults();
  if (err) {
    // A refusal leaves the connection open. A connection given up on the way
    // (read failed, answer malformed or out of sequence) leaves nobody knowing
    // whether the statement ran; nor does a refusal at or after commit. The
    // session of such a refusal is left to the settling, which may end it, so
    // the connection is not kept.
    if (!closed() && LeavesOutcomeOpen(err)) Close();
    if (closed()) return {{}, Error::AnswerLost(err, session_id_, opened_)};
    return {{}, err};
  }
  if (settings_.strict && warnings > 0) {
    // The statement ran with warnings: a known outcome, even when the warnings
    // themselves cannot be fetched.
    Error list = ShowWarnings();
    return {{}, list.WithKind(Error::Kind::kOther)};
  }
  return {result, Error()};
}

}  // namespace db
