#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "base/clock.h"
#include "command_answer.h"
#include "task_registry.h"

namespace pelmar::app {

// How long a sign-out or a server change waits for running transfers to stop.
inline constexpr core::Duration kStopTransfersLimit = std::chrono::seconds(15);

inline constexpr std::string_view kTransfersStillStopping =
    "Transfers are still stopping. Wait for them to finish before changing accounts or servers.";

// Asks every registered task to stop, then waits until the registry is empty, looking
// every 20 ms. Answers nothing once it is empty, or kTransfersStillStopping when tasks
// are still registered at `limit`. The caller holds the account-change gate, so no task
// can join meanwhile.
std::optional<std::string> stop_transfers_and_wait(TaskRegistry& tasks, const core::Clock& clock,
                                                   core::Duration limit);

// The common start of a sign-out and a server change: takes the account-change gate,
// stops the transfers and forgets a pending device link. Answers the guard to hold for
// the rest of the change, or the refusal (the gate then stays open).
Refusable<AccountChangeGuard> begin_account_switch(AppState& state);

// Signs in with e-mail and password (`email`, `password`); refused while transfers run.
CommandAnswer login(AppState& state, std::string_view args_json);
// Stops the transfers, signs out on the service and forgets the sign-in.
CommandAnswer logout(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
