/*
 * Renders a recorded event or an entry's ending as one line of text, without touching shared
 * state.
 */
#include "job_trace.h"

#include <cstdio>

namespace gridmesh::reliability {

std::string Describe(const Event& event) {
  // Indexed by the kind's numeric value, so the order must match EventKind.
  static constexpr const char* kNames[] = {"head",      "request",    "patch",
                                           "checkRead", "checkWrite", "abort"};
  // The longest line is 92 characters, with both integers at 11 and both hex values at 18.
  char text[160];
  std::snprintf(text, sizeof text, "%s a=%d b=%d p=%#llx q=%#llx%s",
                kNames[static_cast<int>(event.kind)], event.a, event.b,
                static_cast<unsigned long long>(event.p), static_cast<unsigned long long>(event.q),
                event.frameOk ? "" : " FRAME-WRONG");
  return text;
}

std::string Describe(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::kReturned:
      return "returned";
    case Outcome::kAborted:
      return "abort(" + outcome.typeName + ", \"" + outcome.message + "\")";
    // Only kRefused lands here.
    default:
      return std::string("refused ") + (outcome.refusedWrite ? "write" : "read") + " of handle " +
             std::to_string(outcome.refusedHandleId);
  }
}

}  // namespace gridmesh::reliability
