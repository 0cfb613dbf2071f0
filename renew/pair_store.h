// The key directory: the pairs of key and certificate, the one in service,
// and the small files beside them.
//
//   pair-N/drav-private.key, pair-N/device.pem   each pair in a folder of its own
//   current -> pair-N                             the pair in service
//   drav-private.key -> current/drav-private.key  the names that TLS clients
//   device.pem -> current/device.pem              and idstat read
//
// A new pair goes into service when "current" is replaced by a new link,
// with one rename: after a power cut at any point both names lead to the
// earlier pair or both to the new one.
#pragma once

#include <string>

extern const char key_name[];     // "drav-private.key"
extern const char cert_name[];    // "device.pem"
extern const char request_name[]; // "drav-csr.req"

// Opens the key directory and takes its lock, which later runs wait for.
// Returns the descriptor, or -1 with errno set (EINTR: a signal came while
// waiting).
int lock_key_directory(const char *path);

// Reads the regular file at name in dir, followed if a link unless follow
// is false; false with errno if it cannot: EINVAL for anything but a
// regular file (a FIFO is not waited on), EFBIG above 1 MiB.
bool read_file_at(int dir, const char *name, std::string *contents, bool follow = true);

// Removes name in dir, and all it holds if it is a folder; links are
// removed, never followed.
void remove_tree_at(int dir, const char *name);

// Makes name in dir a folder of its own, 0700, removing what else stands
// there (a link, a file); false if it cannot.
bool real_folder_at(int dir, const char *name);

// Writes contents to name in dir under a hidden temporary, flushes it and
// renames it into place, then flushes dir.  Returns "" or what failed.
std::string write_file_atomic_at(int dir, const char *name, const std::string &contents,
                                 mode_t mode);

// Puts the key and the certificate into service together, as a new pair.
// A key directory still in the flat layout (the two names regular files) is
// first moved to the linked one, its pair kept.  Returns "" once the switch
// is on disk, or the step that failed; the pair in service is then the
// earlier one.
std::string switch_pair(int dir, const std::string &key, const std::string &certificate);

// Removes the pairs that are not in service, once the directory's state is
// on disk.  Their keys are of no more use.  True when the state is on disk
// and no pair but the one in service is left (or there is none in service:
// the flat layout, or no pair yet).
bool remove_old_pairs(int dir);
