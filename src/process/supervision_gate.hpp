#pragma once
// Used inside backend supervision only: the gate through which detached
// supervision threads and tasks touch the application, the log and the
// diagnostics, so that `silence_supervision_threads` can close it for good
// before the process exits (see backend_process.hpp).

#include "loopback_http/cancellation.hpp"

namespace zelvo::process::supervision_gate {

// Held while a thread reports; `open()` is false once the gate is closed,
// and then the thread must not report at all.
class Voice {
 public:
  Voice();
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;
  bool open() const { return open_; }
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

// Whether the gate is closed (a cheap check between reports).
bool closed();

// Cancelled when the gate closes; probes of port validation hang off it.
const loopback_http::CancellationToken& token();

}  // namespace zelvo::process::supervision_gate
