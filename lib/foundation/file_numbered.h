#pragma once
// Inside the library: the numbered copies stem~N.ext of a folder.
#include <string>
#include <vector>

class QmDirFd;
class QmFile;
struct QmFileNumExt;

// The files stem~N.ext of folder (which ends with "/") as records with their
// numbers, in the folder's order, through the object's folder handle. Stem
// and extension are compared literally: a "*" or "?" in a file name is no
// wildcard here, so rotation and pruning never touch unrelated files.
void qm_list_numbered_records(QmFile& file, const std::string& folder, const std::string& stem,
                              const std::string& ext, std::vector<QmFileNumExt>& records);

// The numbered copies stem~N.ext of dir that count as versions, with their
// numbers, in the folder's order: files (links followed); in a folder that
// others may write only the service's own (root's or its account's) with no
// other name. 0 or errno when the folder cannot be read.
int qm_list_versions(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                     std::vector<QmFileNumExt>& records);
