#pragma once
// Delivery of a received file out of a work folder into a folder that others
// read (incoming, outgoing and receipt folders): the file is written under a
// unique name ending ".tmp", created exclusively and never through a link,
// synced, and only then renamed to its name, so a reader never sees it half
// written and the same-name mode ("REPLACE", "ERROR", "ADD_NUM") holds at the
// rename itself. After the rename the name must hold the file delivered:
// someone who may write the folder can swap entries at any moment, and a
// delivery is reported only for the file that is really there.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qm_fd.h"
#include "qm_file.h"

struct QmDelivered {
    std::string folder;  // ends with "/"
    std::string name;    // the name written
    bool with_sign = false;
    // The folder as it was opened, and the files placed in it: a delivery
    // taken back removes only these, never what the names hold by then.
    std::shared_ptr<QmDirFd> dir;
    struct stat data_st {};
    struct stat sign_st {};

    std::string Path() const { return folder + name; }
};

// Puts src (a work file the caller removes afterwards) into folder under name
// as the mode says: as a second link to it where folder lies on the same file
// system, else as a copy; with sign_src not empty its content goes beside it
// as the name written + ".p7d", both names claimed together (qm_place_pair:
// neither takes the name of a file that is not the pair's). With check_size
// the file's size must equal size. A failure leaves nothing of the delivery
// in the folder, and removes nothing it did not write.
QmDelivered fg_deliver_file(const std::string& src, const std::string& folder, const std::string& name,
                            const std::string& mode, const std::string& sign_src, bool check_size, uint64_t size);

// Takes a delivery back (both files, each only while its name still holds
// it); never throws.
void fg_undeliver(const QmDelivered& delivered);
