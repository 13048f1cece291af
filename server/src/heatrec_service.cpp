// The HEATREC service: one reading in, one row out.
#include "heatrec_service.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "atmi/typed_ubf.hpp"
#include "heatrec.fd.h"
#include "journal.hpp"
#include "metrics.hpp"
#include "posix/escape_controls.hpp"
#include "settle_reading.hpp"

namespace {

// Prints "tag = %s, fmt = %f\n" with the tag and the temperature. A finite
// temperature is formatted by to_chars, which writes fixed notation with a
// precision as printf does in the C locale, for a fraction of what the print
// costs on every call; infinities and NaNs still go through printf.
void PrintTagLine(const std::string& tag, double temp) {
  // The longest fixed text of a double: 309 digits, a sign, a point, 6 decimals.
  char number[328];
  const auto [end, ec] =
      std::to_chars(number, number + sizeof number, temp, std::chars_format::fixed, 6);
  if (!std::isfinite(temp) || ec != std::errc()) {
    std::printf("tag = %s, fmt = %f\n", tag.c_str(), temp);
    return;
  }
  // In pieces under one lock, so that the output's flusher never sees half a line.
  flockfile(stdout);
  fputs_unlocked("tag = ", stdout);
  fwrite_unlocked(tag.data(), 1, tag.size(), stdout);
  fputs_unlocked(", fmt = ", stdout);
  fwrite_unlocked(number, 1, static_cast<size_t>(end - number), stdout);
  putc_unlocked('\n', stdout);
  funlockfile(stdout);
}

// "Incoming request:" and the buffer; a failure of the print is ignored.
void PrintRequest(atmi::TypedUBF& ub) {
  std::printf("Incoming request:\n");
  (void)ub.BPrint();
}

}  // namespace

Reply ReplyFor(Settled settled) {
  switch (settled) {
    case Settled::kStored: return {TPSUCCESS, 0};
    case Settled::kAbsent: return {TPFAIL, 0};
    case Settled::kUnknown: return {TPFAIL, kOutcomeUnknown};
  }
  return {TPFAIL, kOutcomeUnknown};
}

Reply HeatrecService::Serve(atmi::TypedUBF& ub) {
  ++metrics::Count().calls;
  auto [tag, tag_err] = ub.BGetString(F_TAG, 0);
  if (tag_err) {
    PrintRequest(ub);
    std::printf("%sFailed to get F_TAG: %d:[%s]\n", journal::Prefix(journal::Priority::kWarning),
                tag_err.Code(), tag_err.Message().c_str());
    metrics::Failed(metrics::Failure::kBadRequest);
    return {TPFAIL, 0};
  }
  auto [temp, temp_err] = ub.BGetFloat64(F_TEMP, 0);
  if (temp_err) {
    PrintRequest(ub);
    std::printf("%sFailed to get F_TEMP: %d:[%s]\n", journal::Prefix(journal::Priority::kWarning),
                temp_err.Code(), temp_err.Message().c_str());
    metrics::Failed(metrics::Failure::kBadRequest);
    return {TPFAIL, 0};
  }

  // The execute goes out before the request is printed, so that the printing
  // is done while the database works; only on a connection that is open with
  // the insert prepared, so that the lines never wait behind a dial. Standard
  // output is fully buffered; the middleware writes it out within a few
  // milliseconds, also while this call waits on the database.
  const auto now = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  const db::Value args[] = {now, now, tag, temp};
  const metrics::InsertTimer insert_timer;
  auto [pending, exec_err] = insert_.Send(args, true);
  PrintRequest(ub);
  PrintTagLine(posix::EscapeControls(tag), temp);
  if (!exec_err) exec_err = pending.Finish().second;
  insert_timer.Done();
  if (!exec_err) {
    ++metrics::Count().stored;
    return {TPSUCCESS, 0};
  }
  Settled settled = Settled::kAbsent;
  if (exec_err.is_answer_lost()) {
    settled = SettleLostReading(database_, exec_err, now, tag, temp);
  } else {
    std::printf("%s%s\n", journal::Prefix(journal::Priority::kErr),
                posix::EscapeControls(exec_err.message()).c_str());
    metrics::Failed(metrics::InsertFailure(exec_err));
  }
  if (settled == Settled::kStored) ++metrics::Count().stored;
  if (settled != Settled::kStored) failover_.AfterFailedStore(exec_err, started);
  return ReplyFor(settled);
}
