#pragma once
// Saving a file whole: the bytes go into a temporary file beside it, every
// write checked and flushed to the disk, and that file then takes the name in
// one step, after which the directory is flushed too. A reader finds the
// earlier file or the new one, never a part of it; a failure (a full disk, a
// name that cannot be taken) leaves the earlier file as it was, and a save
// reported done survives a power cut. The one way the program replaces a
// file it keeps.
//
// A save that was cut short (the program killed, the machine off) leaves
// its temporary file (".saving-<hex>.tmp") behind; the next save into the
// same directory removes every such file of this user that no save is
// writing any more, and nothing else. A save holds a lock on its temporary
// file from before the file takes that name until it is renamed into place,
// so that one still being written, by this or another process, is never
// taken away. No save waits for a lock. Where the file system refuses locks
// (a network home whose lock service is down), saves go on without them and
// sweep nothing; what a save cut short left there stays until a save can
// lock.

#include <QString>

#include <string_view>

namespace spotwarden::core {

/// Writes `bytes` to the file `path` names, replacing it as a whole. A
/// symbolic link stays in place and the file it leads to gets the bytes (a
/// relative link is followed from its own directory, link after link); an
/// existing file keeps its read, write and execute bits (never the
/// set-user-ID, set-group-ID or sticky bit), a new one gets the usual ones
/// (0666 less the umask). The directory must exist.
///
/// Running as root for another user, in that user's directory or the
/// temporary one (see core/user_files), no link is followed: a link at the
/// name is replaced by the file itself (logged once), and the file it led to
/// is left alone; a link on the way to the directory fails the save.
///
/// On any failure the temporary file is removed, the earlier file stays as it
/// was, and std::filesystem::filesystem_error is thrown carrying the system's
/// own error and the text "Cannot create the <what>", "Cannot write the
/// <what>" or "Cannot save the <what>" (`what` names the file for a person,
/// e.g. "fixture file"). When only the flush of the directory after the
/// rename fails, the new file is in place but may not survive a power cut:
/// that too is thrown ("Cannot save the <what>").
void write_file_atomically(const QString& path, std::string_view bytes, std::string_view what);

} // namespace spotwarden::core
