#pragma once

// The shell's hooks into the one shared reader: what the shell asks of reading aloud (is it active, which
// file it reads, is its audio playing), how the shell stops it (a PDF toolbar action, a tab being read that
// closes), how the repair of the speech model shuts the speech service down before its files go, and who
// starts the speech model's download when a reading finds it missing (the shell's model actions). The
// reader's changes reach the tab strip's speaker marks.
//
// Main thread only. Both objects must outlive the link: the hooks hold plain references.
namespace tessaril {

class AppShellState;
class ReadingFacet;

void linkReadingAloud(AppShellState& shell, ReadingFacet& reading);

}  // namespace tessaril
