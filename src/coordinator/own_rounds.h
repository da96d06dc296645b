// The multi-rank rounds this process created and has not yet finalized or settled. A writer that
// opens the store settles every other round left open (recovery.h): a round of this process may
// still be finalized by it, through this manager or one it opens later in the same run.
#pragma once

#include "formats/uuid.h"

namespace tarnwick {

void note_own_round(const Uuid& id);
void forget_own_round(const Uuid& id);
// Whether this process created round `id` and may still finalize it. A forked child owns none of
// its parent's rounds.
bool is_own_round(const Uuid& id);

}  // namespace tarnwick
