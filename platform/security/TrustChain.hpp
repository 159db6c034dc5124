#pragma once
#include "platform/security/ServerTrust.hpp"

#include <vector>

namespace platform {

// The server's chain as a verifier sees it: the path from the leaf up through
// the presented certificates and the issuers found among `anchors`, the
// trust's own anchors and the system's roots, as far as one can be found
// and each certificate on it carries the signature of the next. Presented
// certificates that take no part in that path are left out. A server usually leaves its root out, so
// this is where a pinned root is found.
std::vector<Certificate> completedChain(const ServerTrust& trust, const std::vector<Certificate>& anchors);

// The outcome of checking a certificate against an empty host name: a
// mismatch. (The verifier itself reads an empty name as "nothing to check".)
ServerTrust::Evaluation emptyHostEvaluation();

} // namespace platform
