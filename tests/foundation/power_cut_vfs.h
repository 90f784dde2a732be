// A power cut for the store's process. SQLite's default file system is wrapped so that every write
// to a file since that file's last sync is remembered; at the chosen write, truncation or sync the
// process puts back what those writes replaced, as a disk that lost power would, prints "cut" and
// ends at once. What survives is what the store had synced; files made or removed are taken as
// they were left, since the store's journal syncs its folder when it makes it.
#pragma once

// Call before any database is opened. `cutAt` counts writes, truncations and syncs from 1; 0 never cuts.
void installPowerCut(long cutAt);

// The syncs made since installPowerCut.
long powerCutSyncs();
