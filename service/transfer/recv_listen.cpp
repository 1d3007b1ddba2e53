// The single-file transfer's listener, the start condition of a file
// received over the network: the sweep of what a killed receiver left in
// the receiving folder.
#include "core/block_stream.h"
#include "core/service_records.h"
#include "qm_fd.h"
#include "transfer/file_transfer.h"

// A leftover temporary file of a receiving process that is gone (or of this
// one, which has no transfer running yet) is deleted; one of another live
// receiver is not. The folder is read through its descriptor, and an entry
// is removed only while it is the regular file looked at.
void QmFileTransfer::DelRecvTempFiles() {
    QmDirFd folder;
    if (!folder.TryOpenQuiet(m_ctx.config->recv_catalog)) return;
    folder.SweepDeadTemps(qm_recv_temp_pid, RecordSweepFailure);
}
