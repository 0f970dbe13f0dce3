// An event: signalled by Set until Reset (manual reset), or until one wait takes it (auto reset).
#pragma once

#include "platform/sync/sync_object.h"

class CEvent : public CSyncHandle {
 public:
  CEvent() = default;

  // Creates the event, not signalled. FALSE when it already exists or cannot be allocated.
  BOOL Create(BOOL manualReset);
  BOOL Set();
  BOOL Reset();
  // Releases the waits in progress at this moment (all of them for a manual-reset event, one for
  // an auto-reset event) and leaves the event not signalled; a wait that begins later is not
  // released by this pulse.
  BOOL Pulse();
};
