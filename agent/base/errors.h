#pragma once
// The two faults the user is told about, each with its finished Spanish message in what(): the
// HTTP layer answers PayloadError with 400 and PrinterError with 502.

#include <stdexcept>

namespace agent {

// The request or its content can't be used; what() is the Spanish message for the user (HTTP 400).
struct PayloadError : std::runtime_error {
  using runtime_error::runtime_error;
};

// No printer can be chosen, or a job can't be handed to the printer; what() is the Spanish
// message naming the printer or destination (HTTP 502).
struct PrinterError : std::runtime_error {
  using runtime_error::runtime_error;
};

}  // namespace agent
