#pragma once

#include "base/result.h"
#include "live/incoming_session.h"

namespace pelmar::core {

// One sweep of the receiver: the job's one package, or every package of the account's
// incoming list (all pages, read before the first visit), visited in order. A package
// recorded closed costs no request; every other one is read again, given its folder
// (the saved one, or a new one with a free name, made by the checkpoint's next write)
// and received.
// The first failure ends the pass; in the all-packages mode a package the service
// answers 404 or 410 for is skipped instead.
Status mirror_incoming_pass(IncomingSession& session);

}  // namespace pelmar::core
