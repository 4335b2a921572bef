// A diagnostic hook for the scripted demo: while TARVIX_DIAGNOSTIC_CHAT_PANEL_PNG names a file, each
// SIGUSR1 renders the shown chat panel's window (its strip and its page) into that file. While
// TARVIX_DIAGNOSTIC_WINDOWS_DIR names a folder, each SIGUSR1 also renders every panel window on the
// screen into it, one PNG each, named "<place from the bottom>@<x>,<y>.png" after its top-left corner
// on the screen, so that a picture of the whole screen can be composed offscreen. Files and the
// folder are written under a sibling name and renamed, so a reader never sees half of them. Without
// either variable SIGUSR1 keeps its default action and nothing here runs.
#pragma once

namespace tarvix {

/// Blocks SIGUSR1 in this thread and in every thread made later, and returns a descriptor that reads
/// it; -1 while neither variable is set. Call before any thread starts.
int blockChatPanelSnapshotSignal();

/// From the main loop on, each SIGUSR1 read from `descriptor` writes the snapshot. Needs the
/// application object; does nothing for -1.
void installChatPanelSnapshots(int descriptor);

}  // namespace tarvix
