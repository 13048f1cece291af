// Connection: reading the server's answer to a statement: OK, error, local-file
// request, result sets (read and discarded), further results, and the warnings
// of strict mode.
#include "connection.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace db {

// The result and its warning count come from the first answer; later ones are read to leave the
// connection ready for another command.
std::pair<ExecResult, Error> Connection::ReadResult() {
  ExecResult result;
  uint16_t warnings = 0;
  if (Error err = ReadOne(&result, &warnings, nullptr)) return {{}, err};
  if (Error err = DiscardMoreResults()) return {{}, err};
  if (settings_.strict && warnings > 0) return {{}, ShowWarnings()};
  return {result, Error()};
}

Error Connection::DiscardMoreResults() {
  // Each ReadOne refreshes status_ from an OK or end-of-data packet, so the loop ends at the first
  // result without the flag. An error packet ends it early.
  while (status_ & protocol::kServerMoreResultsExist) {
    ExecResult ignored;
    uint16_t warnings = 0;
    if (Error err = ReadOne(&ignored, &warnings, nullptr)) return err;
  }
  return Error();
}

// The first payload byte selects the kind of answer. Whatever is not OK, error or a local-file
// request is taken as a column count, followed by the column descriptions and then the rows.
Error Connection::ReadOne(ExecResult* result, uint16_t* warnings, std::string* first_value) {
  auto [payload, err] = ReadPacket();
  if (err) return err;
  switch (static_cast<uint8_t>(payload[0])) {
    case protocol::kOk: {
      auto [ok, ok_err] = protocol::ParseOk(payload);
      if (ok_err) return Malformed();
      status_ = ok.status;
      result->affected_rows = ok.affected_rows;
      result->last_insert_id = ok.last_insert_id;
      *warnings = ok.warnings;
      return Error();
    }
    case protocol::kErr: return protocol::ServerError(payload);
    case protocol::kLocalFile: return HandleLocalFile(payload.substr(1), result, warnings);
    default: break;
  }
  // The count is checked but not used, because the descriptions are read up to their end-of-data
  // packet.
  if (protocol::ParseColumnCount(payload).second) return Malformed();
  if (Error e = ReadUntilEof(nullptr)) return e;
  return ReadUntilEof(first_value, &result->rows);
}

Error Connection::HandleOk(std::string_view payload, ExecResult* result) {
  auto [ok, err] = protocol::ParseOk(payload);
  if (err) return Malformed();
  // Must be set before DiscardMoreResults, which decides by this field whether more results
  // follow.
  status_ = ok.status;
  result->affected_rows = ok.affected_rows;
  result->last_insert_id = ok.last_insert_id;
  if (Error e = DiscardMoreResults()) return e;
  if (settings_.strict && ok.warnings > 0) return ShowWarnings();
  return Error();
}

// An error packet may come in place of the end of data and is returned as the server's error.
// Without a row, `first_value` is left untouched.
Error Connection::ReadUntilEof(std::string* first_value, uint64_t* rows) {
  bool first = true;
  for (;;) {
    auto [payload, err] = ReadPacket();
    if (err) return err;
    if (protocol::IsEof(payload)) {
      NoteEof(payload);
      return Error();
    }
    if (static_cast<uint8_t>(payload[0]) == protocol::kErr) return protocol::ServerError(payload);
    if (first && first_value) {
      auto [value, value_err] = protocol::ParseFirstColumn(payload);
      if (value_err) return Malformed();
      *first_value = std::string(value);
    }
    first = false;
    if (rows) ++*rows;
  }
}

void Connection::NoteEof(std::string_view payload) {
  auto [status, err] = protocol::ParseEofStatus(payload);
  // When the status cannot be parsed the previous one stays in force.
  if (!err) status_ = status;
}

// No rows and a NULL both give an empty string without an error. Warnings are not looked at, even
// in strict mode.
std::pair<std::string, Error> Connection::QueryValue(std::string_view text) {
  if (Error err = BeginCommand()) return {{}, err};
  protocol::PutQuery(out_, text);
  if (Error err = WriteCommand(out_)) return {{}, err};
  ExecResult ignored;
  uint16_t warnings = 0;
  std::string value;
  if (Error err = ReadOne(&ignored, &warnings, &value)) return {{}, err};
  if (Error err = DiscardMoreResults()) return {{}, err};
  return {value, Error()};
}

// Sends a command of its own, so the answer before it must have been read to the end, or
// BeginCommand gives the connection up. ReadResult and HandleOk therefore discard further results
// first.
Error Connection::ShowWarnings() {
  if (Error err = BeginCommand()) return err;
  protocol::PutQuery(out_, "SHOW WARNINGS");
  if (Error err = WriteCommand(out_)) return err;

  auto [head, err] = ReadPacket();
  if (err) return err;
  if (static_cast<uint8_t>(head[0]) == protocol::kErr) return protocol::ServerError(head);
  // This query has to be answered with rows, so a plain OK counts as malformed.
  if (static_cast<uint8_t>(head[0]) == protocol::kOk || protocol::ParseColumnCount(head).second) {
    return Malformed();
  }
  if (Error e = ReadUntilEof(nullptr)) return e;
  std::string list;
  for (;;) {
    auto [row, row_err] = ReadPacket();
    if (row_err) return row_err;
    if (protocol::IsEof(row)) {
      NoteEof(row);
      break;
    }
    if (static_cast<uint8_t>(row[0]) == protocol::kErr) return protocol::ServerError(row);
    auto [warning, warning_err] = protocol::ParseWarning(row);
    if (warning_err) return Malformed();
    // The separator goes between entries: two warnings a and b become a, a line break, b.
    if (!list.empty()) list += "\r\n";
    list += warning;
  }
  if (Error e = DiscardMoreResults()) return e;
  return Error(list);
}

}  // namespace db
