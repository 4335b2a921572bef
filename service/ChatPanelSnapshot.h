// A diagnostic hook for the scripted demo: while TARVIX_DIAGNOSTIC_CHAT_PANEL_PNG names a file, each
// SIGUSR1 renders the shown chat panel's window (its strip and its page) into that file. The file is
// written under a sibling name and renamed, so a reader never sees half of it. Without the variable
// SIGUSR1 keeps its default action and nothing here runs.
#pragma once

namespace tarvix {

/// Blocks SIGUSR1 in this thread and in every thread made later, and returns a descriptor that reads
/// it; -1 while the variable is unset. Call before any thread starts.
int blockChatPanelSnapshotSignal();

/// From the main loop on, each SIGUSR1 read from `descriptor` writes the snapshot. Needs the
/// application object; does nothing for -1.
void installChatPanelSnapshots(int descriptor);

}  // namespace tarvix
